#pragma once

#include "common/uvw2/uvw/handle.h"

namespace uvw {

struct wake_event {};

// Wakes its loop from any thread through an eventfd the loop polls: a wake-up costs the sender
// one write and the loop one read, and neither side ever waits for the other (libuv's own async
// handle makes a loop that wakes while the sender is still inside its write spin until the write
// returns). Wake-ups sent before the loop gets to them merge into one wake_event.
class wake_handle final : public handle<wake_handle, uv_poll_t> {
public:
    using handle::handle;
    ~wake_handle() override;

    int init();
    // The only member that may be called from another thread, and only until close().
    int send() noexcept;

private:
    static void poll_callback(uv_poll_t* h, int status, int events);

    int fd_ = -1;
};

}  // namespace uvw
