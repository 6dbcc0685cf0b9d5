#pragma once

#include <chrono>
#include <cstdint>

#include "common/uvw2/uvw/handle.h"

namespace uvw {

struct timer_event {};

class timer_handle final : public handle<timer_handle, uv_timer_t> {
public:
    using time = std::chrono::duration<uint64_t, std::milli>;
    using handle::handle;

    int init();
    // timer_event after timeout, then every repeat (0: once), counted from this call (not from the
    // start of the loop's turn). Restarting replaces the schedule.
    int start(time timeout, time repeat);
    int stop() noexcept;
    int again() noexcept;
    void repeat(time repeat) noexcept;
    time repeat() const noexcept;
    time due_in() const noexcept;

private:
    static void start_callback(uv_timer_t* h);
};

}  // namespace uvw
