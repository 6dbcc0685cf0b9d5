/*
 * Joins steady_clock time and Qt timers in one DeviceWindowClock. now() reads the clock directly,
 * while scheduling and cancelling go to the timer source this object owns, so cancel an id on the
 * same clock that returned it.
 */
#include "DeviceWindowClock.h"

namespace {

class SteadyClock : public DeviceWindowClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    Id scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> fire) override
    {
        return timers_->scheduleRepeating(interval, std::move(fire));
    }
    Id scheduleOnce(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        return timers_->scheduleOnce(delay, std::move(fire));
    }
    void cancel(Id id) override { timers_->cancel(id); }

private:
    std::unique_ptr<KeyMappingTimerSource> timers_ = makeQtKeyMappingTimerSource();
};

}  // namespace

std::shared_ptr<DeviceWindowClock> makeSteadyDeviceWindowClock() { return std::make_shared<SteadyClock>(); }
