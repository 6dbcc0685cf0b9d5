#pragma once

#include "common/uvw2/uvw/handle.h"

namespace uvw {

struct async_event {};

// Wakes its loop from any thread. libuv merges sends made before the loop gets to them into one
// async_event.
class async_handle final : public handle<async_handle, uv_async_t> {
public:
    using handle::handle;

    int init();
    // The only member that may be called from another thread.
    int send() noexcept;

private:
    static void send_callback(uv_async_t* h);
};

}  // namespace uvw
