#pragma once

#include <cstdint>

namespace orrin::uvw2 {

class Time {
public:
    // Milliseconds since the steady clock's epoch, or since the Unix epoch when wall is true.
    static uint64_t Now(bool wall);
    // Milliseconds on the steady clock as of the kernel's last tick: at most one tick (1-10 ms)
    // behind Now(false), and a few nanoseconds to read where the precise clock costs ~100 under
    // a hypervisor. For measuring whole milliseconds many times a second.
    static uint64_t NowCoarse();
};

// Millisecond stopwatch on the steady clock.
class Tick {
public:
    Tick();
    uint64_t Elapse(bool reset = false);
    void Reset();

private:
    uint64_t start_;
};

// Clocks of the KCP engine and the device link. They run on the steady clock: the peer only
// echoes the times back, and a wall-clock step must not look like a huge round trip.
uint64_t iclock64();
uint32_t iclock();

}  // namespace orrin::uvw2
