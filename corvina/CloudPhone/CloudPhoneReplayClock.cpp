#include "CloudPhoneReplayClock.h"

#include <QTimer>

#include <algorithm>

namespace {

class MainThreadReplayClock : public CloudPhoneReplayClock {
public:
    MainThreadReplayClock()
    {
        // Coarse timers may fire 5 % early or late; a replay 1000 s out would drift by a minute.
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this] { onTimeout(); });
    }

    TimePoint now() const override { return std::chrono::steady_clock::now(); }

    void arm(TimePoint when, std::function<void()> fire) override
    {
        due_ = when;
        fire_ = std::move(fire);
        start();
    }

    void disarm() override
    {
        timer_.stop();
        fire_ = nullptr;
    }

private:
    void start()
    {
        using namespace std::chrono;
        const auto left = ceil<milliseconds>(due_ - now()).count();
        timer_.start(static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000)));
    }

    void onTimeout()
    {
        // The timer counts whole milliseconds: never run a replay before its time.
        if (now() < due_) {
            start();
            return;
        }
        if (auto fire = std::move(fire_)) {
            fire_ = nullptr;
            fire();
        }
    }

    QTimer timer_;
    TimePoint due_{};
    std::function<void()> fire_;
};

}  // namespace

std::shared_ptr<CloudPhoneReplayClock> CloudPhoneReplayClock::makeMainThreadClock()
{
    return std::make_shared<MainThreadReplayClock>();
}
