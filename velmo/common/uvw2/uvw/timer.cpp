#include "common/uvw2/uvw/timer.h"

namespace uvw {

int timer_handle::init()
{
    return init_handle([this] { return uv_timer_init(parent().raw(), raw()); });
}

// libuv counts a timer from the loop's idea of now, read when the turn began: a turn that ran long,
// or a thread the machine held up, would have the timer fire that much before its time. Read the
// clock again first, so that a time-out is never shorter than asked.
int timer_handle::start(time timeout, time repeat)
{
    uv_update_time(parent().raw());
    return uv_timer_start(raw(), &timer_handle::start_callback, timeout.count(), repeat.count());
}

int timer_handle::stop() noexcept { return uv_timer_stop(raw()); }

int timer_handle::again() noexcept
{
    uv_update_time(parent().raw());
    return uv_timer_again(raw());
}

void timer_handle::repeat(time repeat) noexcept { uv_timer_set_repeat(raw(), repeat.count()); }

timer_handle::time timer_handle::repeat() const noexcept { return time{uv_timer_get_repeat(raw())}; }

timer_handle::time timer_handle::due_in() const noexcept { return time{uv_timer_get_due_in(raw())}; }

void timer_handle::start_callback(uv_timer_t* h) { from_raw(h).publish(timer_event{}); }

}  // namespace uvw
