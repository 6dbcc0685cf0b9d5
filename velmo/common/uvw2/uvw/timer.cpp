#include "common/uvw2/uvw/timer.h"

#include <algorithm>
#include <cstdint>

namespace uvw {

int timer_handle::init()
{
    return init_handle([this] { return uv_timer_init(parent().raw(), raw()); });
}

namespace {

// The monotonic clock the loop's time is read from, in milliseconds, read now. Never behind the
// loop's time, which may come from the clock's coarse variant (a kernel tick behind at most).
uint64_t clock_now(const uv_loop_t* loop) noexcept { return std::max<uint64_t>(uv_hrtime() / 1000000u, uv_now(loop)); }

}  // namespace

// libuv counts a timer from the loop's time, read when the turn began: a turn that ran long, or a
// thread the machine held up, would have the timer fire that much before its time. The loop's
// clock is not moved on for it: libuv runs due timers until the earliest lies ahead of that clock,
// so a timer re-armed from its callback after its period's worth of work would be due again at
// once, and the loop would never leave its timers for its sockets and tasks. Nor is the time the
// loop is behind added to the time-out: the loop would then sleep that much past it. The timer is
// armed as libuv counts, and a firing that comes before the time-out has passed since the arming
// waits for the rest instead of being handed out.
int timer_handle::start(time timeout, time repeat)
{
    const uv_loop_t* loop = parent().raw();
    const uint64_t now = clock_now(loop);
    due_at_ = 0;
    if (now > uv_now(loop)) {
        due_at_ = timeout.count() > UINT64_MAX - now ? UINT64_MAX : now + timeout.count();
    }
    return uv_timer_start(raw(), &timer_handle::start_callback, timeout.count(), repeat.count());
}

int timer_handle::stop() noexcept
{
    due_at_ = 0;
    return uv_timer_stop(raw());
}

void timer_handle::repeat(time repeat) noexcept { uv_timer_set_repeat(raw(), repeat.count()); }

timer_handle::time timer_handle::repeat() const noexcept { return time{uv_timer_get_repeat(raw())}; }

timer_handle::time timer_handle::due_in() const noexcept { return time{uv_timer_get_due_in(raw())}; }

void timer_handle::start_callback(uv_timer_t* h)
{
    timer_handle& self = from_raw(h);
    if (self.due_at_ != 0) {
        const uint64_t now = clock_now(h->loop);
        if (now < self.due_at_) {
            // Armed again for the rest, counted from this turn's time, which cannot make it due
            // again before the loop has polled.
            uv_timer_start(h, &timer_handle::start_callback, self.due_at_ - now, uv_timer_get_repeat(h));
            return;
        }
        self.due_at_ = 0;
    }
    self.publish(timer_event{});
}

}  // namespace uvw
