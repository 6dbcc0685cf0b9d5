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
    // timer_event after timeout, counted from this call (not from the start of the loop's turn),
    // then every repeat (0: once) counted from each firing. Restarting replaces the schedule.
    int start(time timeout, time repeat);
    int stop() noexcept;
    void repeat(time repeat) noexcept;
    time repeat() const noexcept;
    // Until libuv's deadline for the timer, on the loop's clock: the time-out asked in the turn
    // that armed it.
    time due_in() const noexcept;

private:
    static void start_callback(uv_timer_t* h);

    // When the first firing is due, on the clock the loop's time comes from (its milliseconds),
    // while libuv, counting from the loop's older time, may fire it earlier; 0 otherwise.
    uint64_t due_at_ = 0;
};

}  // namespace uvw
