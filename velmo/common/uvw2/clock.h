#pragma once

#include <cstdint>

namespace orrin::uvw2 {

class Time {
public:
    // Milliseconds since the steady clock's epoch, or since the Unix epoch when wall is true.
    static uint64_t Now(bool wall);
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
