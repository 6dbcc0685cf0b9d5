/*
 * Turns the connection events of one link into statistic events sent over HTTP. OnBegin opens a
 * period and decides whether it records; OnConnecting and OnReady lead to OnReport, which copies
 * the state under the lock and leaves building and sending the JSON to the task thread. OnLost and
 * OnSwitch send nothing themselves and only mark state that later reports reflect. After OnEnd,
 * OnReport drops its calls until OnBegin clears ended_. The mutex has to stay recursive, because
 * OnConnecting holds it while calling OnReport and OnEnd.
 */
#include "source/statistic/connection_statistic.h"

#include <nlohmann/json.hpp>

#include "common/uvw2/logger.h"
#include "common/uvw2/source_location.h"
#include "common/uvw2/uvthread_pool.h"
#include "source/client_core_sdk/thread_names.h"
#include "source/statistic/http_statistic_report.h"
#include "source/utils/host_flags.h"
#include "source/utils/observer_key.h"

namespace orrin::core {

ConnectionStatistic::ConnectionStatistic(bool is_oversea, const std::string& device_id, Type type)
    : is_oversea_(is_oversea), device_id_(device_id), type_(type), observer_key_(NextObserverKey())
{
}

// Covers an owner that never called OnEnd; after OnEnd, registered_ is already false and this does
// nothing.
ConnectionStatistic::~ConnectionStatistic() { Unregister(); }

void ConnectionStatistic::OnBegin(bool enable)
{
    std::lock_guard lock(mutex_);
    connection_id_ = uuid_().str(false, true);
    enabled_ = enable;
    if (enable) {
        retry_count_ = 0;
        host_flags_.Follow(observer_key_);
        registered_ = true;
    }
    ended_ = false;
}

void ConnectionStatistic::OnConnecting(TransType trans_type)
{
    if (!enabled_) {
        return;
    }
    std::lock_guard lock(mutex_);
    // 0 is no TransType value, so it marks that no attempt was seen yet.
    if (trans_type_ == 0) {
        trans_type_ = trans_type;
        OnReport(kFirstAttempt);
        // Over WebSocket the media link rides on the business link's connection: its first
        // attempt is all there is to say about it.
        if (type_ == kMedia && trans_type == kWebSocket) {
            // Must follow OnReport, which drops everything once ended_ is set; a later OnReady
            // then reports nothing.
            OnEnd();
        }
        return;
    }
    if (trans_type != trans_type_) {
        is_switch_ = true;
    }
    trans_type_ = trans_type;
    // Only attempts after a loss count as retries. KCP first, then OnLost, then a WebSocket
    // attempt gives retry_count 1 and is_switch true, which the next kReady report carries.
    if (lost_) {
        ++retry_count_;
    }
}

void ConnectionStatistic::OnReady()
{
    if (enabled_) {
        OnReport(kReady);
    }
}

void ConnectionStatistic::OnLost()
{
    if (enabled_) {
        std::lock_guard lock(mutex_);
        lost_ = true;
    }
}

void ConnectionStatistic::OnSwitch(TransType)
{
    if (enabled_) {
        std::lock_guard lock(mutex_);
        is_switch_ = true;
    }
}

void ConnectionStatistic::OnEnd()
{
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return;
        }
        ended_ = true;
    }
    Unregister();
}

void ConnectionStatistic::Unregister()
{
    std::lock_guard lock(mutex_);
    if (!registered_) {
        return;
    }
    registered_ = false;
    host_flags_.Unfollow(observer_key_);
}

void ConnectionStatistic::OnReport(Status status)
{
    Snapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return;
        }
        snapshot.status = status;
        snapshot.trans_type = trans_type_;
        snapshot.is_switch = is_switch_;
        snapshot.retry_count = static_cast<uint32_t>(retry_count_.load());
    }
    auto thread = uvw2::GetUVThreadPool()->Get(sdk::kTaskThread);
    if (!thread) {
        LOG_WARN << "|" << device_id_ << "| connection report dropped: no task thread";
        return;
    }
    // A weak pointer, so a queued report does not prolong the object's life; if the object goes
    // first, the report is dropped.
    std::weak_ptr<ConnectionStatistic> weak = weak_from_this();
    thread->AddTask(
        UV_FROM_HERE,
        [weak, snapshot]() mutable {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            {
                std::lock_guard lock(self->mutex_);
                snapshot.connection_id = self->connection_id_;
            }
            snapshot.device_id = self->device_id_;
            // Host flags are read when the task runs, while status, transport and retry count date
            // from the event itself.
            snapshot.is_background = self->host_flags_.background();
            snapshot.is_network_available = self->host_flags_.network_available();
            snapshot.type = self->type_;
            const StatisticEvent event(kEventName, DataJson(snapshot));
            // Has to be owned by a shared_ptr, as Report calls shared_from_this to stay alive
            // until the request ends.
            std::make_shared<HttpStatisticReport>(self->is_oversea_)->Report(event);
        },
        false);
}

// Flags travel as 0 or 1. Any transport other than kKcp is written as "ws", also the initial 0.
std::string ConnectionStatistic::DataJson(const Snapshot& s)
{
    const nlohmann::json data = {
        {"device_id", s.device_id},
        {"is_background", s.is_background ? 1 : 0},
        {"is_network_available", s.is_network_available ? 1 : 0},
        {"connection_id", s.connection_id},
        {"connection_type", s.type == kBusiness ? "bs" : "av"},
        {"connection_status", static_cast<int32_t>(s.status)},
        {"connection_trans_type", s.trans_type == kKcp ? "kcp" : "ws"},
        {"retry_count", s.retry_count},
        {"is_switch", s.is_switch ? 1 : 0},
    };
    return data.dump();
}

}  // namespace orrin::core
