#pragma once

#include <chrono>
#include <memory>

#include "KeyMappingRuntime.h"

// Time and timers of a device window. Idle time is measured on the steady clock, so a step of
// the wall clock or a resume from sleep can neither force nor hold off an idle disconnect. Tests
// replace it with a clock they move by hand.
class DeviceWindowClock : public KeyMappingTimerSource {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual TimePoint now() const = 0;
};

// The steady clock and Qt timers on the calling (main) thread.
std::shared_ptr<DeviceWindowClock> makeSteadyDeviceWindowClock();
