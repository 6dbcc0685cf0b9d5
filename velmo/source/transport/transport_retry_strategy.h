#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/uvw2/uvcontext.h"

namespace orrin::core {

// When a link is lost, waits a back-off delay and runs the retry action (the transport's
// RetryOpen). The background stretches the delay; a return to the foreground or a network that
// comes back retries at once. All counting and the timer live on the transport's loop.
class TransportRetryStrategy : public std::enable_shared_from_this<TransportRetryStrategy> {
public:
    static constexpr std::array<uint32_t, 7> kBackoffMs{0, 0, 0, 1000, 2000, 4000, 8000};
    static constexpr uint32_t kBackgroundDelayMs = 30000;

    TransportRetryStrategy(std::string name, std::shared_ptr<uvw2::UVContext> uv_context);

    // Registers with the process and network observers; does not read their current values.
    void Init();
    void Destroy();

    // Posts the scheduling of the next retry; while one is armed, that one stays and nothing
    // more is counted.
    void NeedRetry();
    // An empty action disables retrying: an armed timer then fires into nothing.
    void SetRetryAction(std::function<void()> action);
    void ResetRetryCount();

    // Fires an armed retry now instead of after its delay (tests walk the back-off with it
    // without sleeping through it). Posted; nothing happens when no retry is armed.
    void ExpireArmedRetry();
    // How long the last retry armed was to wait, as its timer held it on the loop when armed: what
    // the back-off decided, whatever a busy machine makes of when the attempt is seen.
    uint64_t LastArmedDueInMs() const { return last_armed_due_in_ms_.load(std::memory_order_relaxed); }

private:
    void ScheduleRetry();
    // Drops an armed timer without running the action; true when one was armed.
    bool CancelArmed();
    void OnRetryTimer();
    void OnBackground(bool background);
    void OnNetwork(bool available);
    void Post(std::function<void(TransportRetryStrategy&)> work);
    uint64_t Key() const { return reinterpret_cast<uint64_t>(this); }

    const std::string name_;
    const std::shared_ptr<uvw2::UVContext> uv_context_;
    std::shared_ptr<uvw::timer_handle> retry_open_timer_;
    uint32_t delay_ms_ = 1000;
    // Reset from state-change callbacks, which the owner may run off the loop.
    std::atomic<uint32_t> retry_count_{0};
    std::atomic<uint64_t> last_armed_due_in_ms_{0};
    bool in_background_ = false;
    std::mutex action_mutex_;
    std::function<void()> retry_action_;
};

}  // namespace orrin::core
