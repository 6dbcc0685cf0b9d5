#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/uvw2/uuid.h"
#include "source/utils/host_flags.h"

namespace orrin::core {

// How one link of a device came up under the automatic transport choice: the first attempt,
// the link becoming ready, reconnection attempts after a loss and a change of transport kind.
// The transport manager feeds it from its open and close operations and its state handlers;
// each report leaves as an event from "taskthread".
class ConnectionStatistic : public std::enable_shared_from_this<ConnectionStatistic> {
public:
    enum Type : int32_t { kBusiness = 0, kMedia = 1 };
    enum TransType : int32_t { kKcp = 1, kWebSocket = 2 };
    enum Status : int32_t { kFirstAttempt = 0, kReady = 1 };

    static constexpr const char* kEventName = "sdk_report_connection_auto_switch_statistic";

    ConnectionStatistic(bool is_oversea, const std::string& device_id, Type type);
    virtual ~ConnectionStatistic();

    // Starts a period; with enable false nothing is recorded or reported until the next OnBegin.
    void OnBegin(bool enable);
    void OnConnecting(TransType trans_type);
    void OnReady();
    void OnLost();
    void OnSwitch(TransType trans_type);
    // Ends the period once; later reports are dropped.
    void OnEnd();

    // The event's data object as JSON text (compact, keys in order).
    struct Snapshot {
        std::string device_id;
        bool is_background = false;
        bool is_network_available = true;
        std::string connection_id;
        Type type = kBusiness;
        Status status = kFirstAttempt;
        int32_t trans_type = 0;
        uint32_t retry_count = 0;
        bool is_switch = false;
    };
    static std::string DataJson(const Snapshot& snapshot);

private:
    void OnReport(Status status);
    void Unregister();

    const bool is_oversea_;
    const std::string device_id_;
    const Type type_;
    const uint64_t observer_key_;
    HostFlags host_flags_;
    std::atomic<int32_t> retry_count_{0};
    std::atomic<bool> enabled_{false};

    // The rest is written by OnBegin on the opening thread and by the state handlers, which after
    // a switch run on another link's thread: all of it under the lock.
    std::recursive_mutex mutex_;
    uvw2::uuid uuid_;
    std::string connection_id_;
    bool is_switch_ = false;
    bool lost_ = false;
    int32_t trans_type_ = 0;
    bool ended_ = false;
    bool registered_ = false;
};

}  // namespace orrin::core
