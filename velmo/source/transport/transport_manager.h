#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "source/transport/notify_center.h"
#include "source/transport/transport.h"
#include "source/utils/host_flags.h"

namespace orrin::core {

class BraskVersion;
class ConnectionStatistic;

// Makes the transports of the two kinds. The manager only knows PBTransport; the factory decides
// the concrete class and, through it, the loop thread (KCP business "bsthread", KCP media
// "avthread", WebSocket "tcpthread").
struct TransportFactory {
    std::function<std::shared_ptr<PBTransport>(bool is_oversea, const std::string& device_id, bool is_av)> kcp;
    std::function<std::shared_ptr<PBTransport>(bool is_oversea, const std::string& device_id)> ws;
};
// KCPTransport and WSTransport on the library's thread pool.
TransportFactory DefaultTransportFactory();

// The link layer of one device: a business link (login, commands, notifications) and a media
// link (stream control, raw media), over KCP (a transport each) or one shared WebSocket
// transport. Feeds the connection statistics, switches an automatic device from KCP to
// WebSocket when KCP keeps failing to start, and forwards each link's states to the owner.
//
// Lock order: main, then business, then media. Callbacks the owner set are called with none of
// them held.
class TransportManager : public std::enable_shared_from_this<TransportManager> {
public:
    using State = TransportState::State;
    using StateCallback = std::function<void(State old_state, State new_state)>;
    using NetStatCallback = PBTransport::NetStatCallback;
    using AuthFunc = PBTransport::AuthFunc;

    // QorTransportType: what the device asked for and what is in use.
    static constexpr int32_t kTypeAuto = 0;
    static constexpr int32_t kTypeWebSocket = 1;
    static constexpr int32_t kTypeKcp = 2;
    static constexpr int32_t kSwitchThreshold = 2;

    TransportManager(bool is_oversea, const std::string& device_id, int32_t requested_type, const std::string& host,
                     uint16_t port, TransportFactory factory = DefaultTransportFactory());
    ~TransportManager();

    // Follows the process and network observers from now on (and reads them now).
    void Init();
    void Destroy();

    void SetBraskVersion(std::shared_ptr<BraskVersion> version);
    void SetBSStateChangeCallback(StateCallback callback);
    void SetAVStateChangeCallback(StateCallback callback);
    void SetAVNetworkStatistic(NetStatCallback callback);
    // Called, under the main lock, when a switch starts, before any link is closed.
    void SetTransportSwitchCallback(std::function<void()> callback);

    // Opening an open link, or closing a closed one, does nothing.
    void OpenBSTransport(AuthFunc auth);
    void OpenAVTransport(AuthFunc auth);
    // With wait, returns once the link's close task has run; never call it so on that link's own
    // loop thread. The wait happens with no lock held, so the link's state handlers (which take
    // the main lock) can finish meanwhile.
    void CloseBSTransport(bool wait);
    void CloseAVTransport(bool wait);

    // No transport for the request's link: the callback gets 10009 at once, on this thread.
    void SendRequest(const transport::Request& request, PBTransport::ResponseCallback callback);
    // 10009 when there is no transport for the link, else 0 (also when the link drops it).
    int32_t SendNotify(uint32_t link, uint64_t sub_type, std::shared_ptr<std::string> payload,
                       std::shared_ptr<std::string> media);

    std::shared_ptr<NotifyCenter> GetNotifyCenter() const { return notify_center_; }
    // 1 WebSocket, 2 KCP.
    int32_t GetCurrentTransportType();

    std::shared_ptr<PBTransport> SelectReadyTransport(uint32_t link);

private:
    void HandleBSTransportState(const PBTransport* transport, State old_state, State new_state);
    void HandleAVTransportState(const PBTransport* transport, State old_state, State new_state);
    void HandleTransportState(bool is_bs, const PBTransport* transport, State old_state, State new_state);
    // The switch check of a link that went Lost; under the main lock. True when it switched.
    bool CheckSwitch(bool is_bs, State old_state);
    void SwitchToWebSocket(bool from_bs);

    // Under the main lock (and taking the link's lock): create, configure and open.
    void CreateBS();
    void CreateAV();
    void ConfigureBS(const std::shared_ptr<PBTransport>& transport);
    void ConfigureAV(const std::shared_ptr<PBTransport>& transport, bool shared);
    AuthFunc AuthWrapper(bool is_bs, const PBTransport* transport);
    // Under the link's lock: unhooks the link and takes it out. Returns the transport to close
    // (null over WebSocket for the media link, which stays open for the business side).
    std::shared_ptr<PBTransport> TakeBS();
    std::shared_ptr<PBTransport> TakeAV();
    static void CloseTaken(const std::shared_ptr<PBTransport>& transport, bool wait);

    StateCallback OwnerCallback(bool is_bs);

    const bool is_oversea_;
    const std::string device_id_;
    const std::string log_prefix_;
    const int32_t requested_type_;
    const std::string host_;
    const uint16_t port_;
    const TransportFactory factory_;
    // Observers and the business state hook use key_, the media hook on a shared WebSocket
    // transport key_ + 1.
    const uint64_t key_;

    std::recursive_mutex main_mutex_;
    std::atomic<int32_t> current_type_;
    int32_t bs_fail_count_ = 0;  // main lock
    int32_t av_fail_count_ = 0;  // main lock
    std::function<void()> switch_callback_;  // main lock

    std::recursive_mutex bs_mutex_;
    std::shared_ptr<PBTransport> bs_transport_;
    AuthFunc bs_auth_;

    std::recursive_mutex av_mutex_;
    std::shared_ptr<PBTransport> av_transport_;
    bool av_shared_ = false;  // the business link's WebSocket transport
    AuthFunc av_auth_;

    HostFlags host_flags_;

    std::mutex callback_mutex_;
    StateCallback bs_state_callback_;
    StateCallback av_state_callback_;
    NetStatCallback av_net_stat_callback_;
    std::shared_ptr<BraskVersion> peer_version_;

    const std::shared_ptr<NotifyCenter> notify_center_;
    const std::shared_ptr<ConnectionStatistic> bs_statistic_;
    const std::shared_ptr<ConnectionStatistic> av_statistic_;
};

}  // namespace orrin::core
