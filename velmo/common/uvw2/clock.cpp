/*
 * Reads millisecond time from the wall, steady and coarse monotonic clocks, and builds a stopwatch
 * and the KCP clocks on the steady one.
 */
#include "common/uvw2/clock.h"

#include <chrono>

#include <time.h>

namespace orrin::uvw2 {

uint64_t Time::Now(bool wall)
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    if (wall) {
        return static_cast<uint64_t>(
            duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    }
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

uint64_t Time::NowCoarse()
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) {
        return Now(false);
    }
    // For example, 12 s and 345678901 ns give 12345.
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

Tick::Tick() : start_(Time::Now(false)) {}

uint64_t Tick::Elapse(bool reset)
{
    // One reading serves both the result and the new start, so no time is lost between laps.
    const uint64_t now = Time::Now(false);
    const uint64_t elapsed = now - start_;
    if (reset) {
        start_ = now;
    }
    return elapsed;
}

void Tick::Reset() { start_ = Time::Now(false); }

uint64_t iclock64() { return Time::Now(false); }

// Wraps to 0 after 2^32 ms, about 49.7 days.
uint32_t iclock() { return static_cast<uint32_t>(iclock64() & 0xFFFFFFFFu); }

}  // namespace orrin::uvw2
