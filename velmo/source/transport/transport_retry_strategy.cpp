#include "source/transport/transport_retry_strategy.h"

#include <utility>

#include "common/uvw2/logger.h"
#include "source/utils/network_observer.h"
#include "source/utils/process_observer.h"

namespace orrin::core {

TransportRetryStrategy::TransportRetryStrategy(std::string name, std::shared_ptr<uvw2::UVContext> uv_context)
    : name_(std::move(name)), uv_context_(std::move(uv_context))
{
}

void TransportRetryStrategy::Init()
{
    // Weak: an observer walk works on a copy, so it may call a strategy that is being destroyed.
    std::weak_ptr<TransportRetryStrategy> weak = weak_from_this();
    GetProcessObserver()->AddOnProcessPriorityCallback(Key(), [weak](bool background) {
        if (auto self = weak.lock()) {
            self->Post([background](TransportRetryStrategy& s) { s.OnBackground(background); });
        }
    });
    GetNetworkObserver()->AddNetworkChangeCallback(Key(), [weak](bool available) {
        if (auto self = weak.lock()) {
            self->Post([available](TransportRetryStrategy& s) { s.OnNetwork(available); });
        }
    });
}

void TransportRetryStrategy::Destroy()
{
    GetProcessObserver()->RemoveOnProcessPriorityCallback(Key());
    GetNetworkObserver()->RemoveNetworkChangeCallback(Key());
}

void TransportRetryStrategy::Post(std::function<void(TransportRetryStrategy&)> work)
{
    std::weak_ptr<TransportRetryStrategy> weak = weak_from_this();
    uv_context_->AddTask(
        UV_FROM_HERE,
        [weak, work = std::move(work)] {
            if (auto self = weak.lock()) {
                work(*self);
            }
        },
        false);
}

void TransportRetryStrategy::NeedRetry()
{
    Post([](TransportRetryStrategy& s) { s.ScheduleRetry(); });
}

void TransportRetryStrategy::SetRetryAction(std::function<void()> action)
{
    std::lock_guard lock(action_mutex_);
    retry_action_ = std::move(action);
}

void TransportRetryStrategy::ResetRetryCount() { retry_count_.store(0, std::memory_order_relaxed); }

void TransportRetryStrategy::ExpireArmedRetry()
{
    Post([](TransportRetryStrategy& s) {
        if (s.CancelArmed()) {
            s.OnRetryTimer();
        }
    });
}

void TransportRetryStrategy::ScheduleRetry()
{
    CHECK(uv_context_->IsOwn());
    const uint32_t count = retry_count_.load(std::memory_order_relaxed);
    if (retry_open_timer_) {
        // A second loss before the armed retry ran: an attempt started outside the back-off (Open
        // or RetryOpen on a lost link) failed too. The armed retry covers both; a second timer
        // would mean two attempts, and aborting here would take the process down.
        LOG_INFO << name_ << "retry already armed, count:" << count;
        return;
    }
    if (!in_background_) {
        delay_ms_ = count < kBackoffMs.size() ? kBackoffMs[count] : kBackoffMs.back();
    }
    retry_count_.store(count + 1, std::memory_order_relaxed);
    LOG_INFO << name_ << "retry, count:" << count + 1 << ", delay:" << delay_ms_ << " ms";

    retry_open_timer_ = uv_context_->GetResource<uvw::timer_handle>();
    if (!retry_open_timer_) {
        LOG_ERROR << name_ << "retry timer create failed, no retry scheduled";
        return;
    }
    std::weak_ptr<TransportRetryStrategy> weak = weak_from_this();
    retry_open_timer_->on<uvw::timer_event>([weak](const uvw::timer_event&, uvw::timer_handle& timer) {
        timer.close();
        if (auto self = weak.lock()) {
            self->retry_open_timer_.reset();
            self->OnRetryTimer();
        }
    });
    retry_open_timer_->start(uvw::timer_handle::time{delay_ms_}, uvw::timer_handle::time{0});
    last_armed_due_in_ms_.store(retry_open_timer_->due_in().count(), std::memory_order_relaxed);
}

void TransportRetryStrategy::OnRetryTimer()
{
    std::function<void()> action;
    {
        std::lock_guard lock(action_mutex_);
        action = retry_action_;
    }
    if (action) {
        action();
    }
}

bool TransportRetryStrategy::CancelArmed()
{
    if (!retry_open_timer_) {
        return false;
    }
    retry_open_timer_->reset();
    retry_open_timer_->stop();
    retry_open_timer_->close();
    retry_open_timer_.reset();
    return true;
}

void TransportRetryStrategy::OnBackground(bool background)
{
    in_background_ = background;
    if (background) {
        delay_ms_ = kBackgroundDelayMs;
    }
    retry_count_.store(0, std::memory_order_relaxed);
    // Re-armed here rather than through NeedRetry: a posted schedule would leave a gap in which
    // nothing is armed and a second schedule could be asked for.
    if (CancelArmed()) {
        ScheduleRetry();
    }
}

void TransportRetryStrategy::OnNetwork(bool available)
{
    if (!available) {
        return;
    }
    retry_count_.store(0, std::memory_order_relaxed);
    if (CancelArmed()) {
        ScheduleRetry();
    }
}

}  // namespace orrin::core
