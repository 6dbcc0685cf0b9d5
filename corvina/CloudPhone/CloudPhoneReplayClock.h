#pragma once

#include <chrono>
#include <functional>
#include <memory>

// The time source and the one timer of input sync's delayed replays. The application's clock is
// the steady clock with a precise Qt timer on the main thread; tests drive a manual one.
class CloudPhoneReplayClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~CloudPhoneReplayClock() = default;
    virtual TimePoint now() const = 0;
    // Runs `fire` once on the main thread when `when` has come, never earlier; arming again
    // replaces what was armed.
    virtual void arm(TimePoint when, std::function<void()> fire) = 0;
    virtual void disarm() = 0;

    // Must be made on the main thread.
    static std::shared_ptr<CloudPhoneReplayClock> makeMainThreadClock();
};
