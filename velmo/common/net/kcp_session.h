#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/net/tlv.h"

struct IKCPCB;

namespace uvw {
class timer_handle;
}

namespace orrin::uvw2 {
class UVContext;
class SourceLocation;
}  // namespace orrin::uvw2

namespace orrin::core {
class BraskVersion;
}

namespace orrin::net {

class KcpHandle;
class UdpSession;

// The only status the session hands to its disconnect callback.
enum class DisconnectStatus : int32_t {
    kDead = -1,
};

// First argument of the notify callback.
enum class NotifyID : uint32_t {
    kWaitSend = 0,       // u32 wait-send count, 4 bytes: after each frame handed to KCP
    kNetworkReport = 1,  // the NetworkReport, 36 bytes: after each received KCP datagram
};

// The link's figures as the owners read them, passed as raw little-endian bytes.
struct NetworkReport {
    float loss_rate = 0;       // upstream loss measured by the peer, 0..1
    float peer_loss_rate = 0;  // downstream loss measured here, 0..1
    uint32_t srtt = 0;         // KCP smoothed RTT, ms
    uint32_t rttval = 0;       // KCP RTT variation, ms
    uint32_t wait_send = 0;    // KCP segments queued or in flight
    uint32_t reserved = 0;
    uint32_t send_kbps = 0;  // averaged since connect
    uint32_t recv_kbps = 0;
    uint32_t send_estimate = 0;  // segments per ms the windows and loss allow
};
static_assert(sizeof(NetworkReport) == 36, "the report travels as 36 raw bytes");

// System message types inside kind-0 datagrams.
enum class SystemMessageType : uint16_t {
    kSentCount = 1,     // u32: sender's sent count including this datagram
    kLossReport = 2,    // f32: loss the sender measured on what it received
    kKeepAlive = 3,     // no payload
    kPeriodReport = 4,  // u32 sent count, u32 period
};

// A reliable link to one device endpoint over one UDP socket. The socket multiplexes system
// messages (kind 0), KCP datagrams carrying a stream of TLV frames (kind 1) and MTU probes
// (kind 3). Lives on one loop thread: public operations may be called from any thread and post
// themselves there; all callbacks run there.
class KcpSession : public std::enable_shared_from_this<KcpSession> {
public:
    enum Status : int32_t {
        kDead = -1,     // not connected, disconnected, or the peer silent for more than 8000 ms
        kAlive = 0,     // the peer heard from within 4000 ms
        kUnstable = 1,  // the peer silent for more than 4000 ms, or KCP reports a dead link
    };

    using DisconnectCallback = std::function<void(DisconnectStatus)>;
    using NotifyCallback = std::function<void(NotifyID, const uint8_t* data, uint32_t length)>;
    // The payload points into the session's buffer and is valid only during the call.
    using ReadCallback = std::function<void(const tlv& header, const uint8_t* payload)>;
    // Steady-clock milliseconds; replaceable so that liveness can be tested without waiting.
    using Clock = std::function<uint64_t()>;

    static constexpr uint32_t kMaxFrameLength = 16u << 20;

    KcpSession(uint32_t conv, const std::shared_ptr<uvw2::UVContext>& context, const std::string& ip, uint16_t port,
               Clock clock = nullptr);
    virtual ~KcpSession();
    KcpSession(const KcpSession&) = delete;
    KcpSession& operator=(const KcpSession&) = delete;

    void Connect();
    // The status reads -1 at once; the teardown runs on the loop and keeps the session alive
    // until it has.
    void Disconnect();
    // Mode 0: one datagram exactly as given (kind byte included); modes 1 and 2: whole TLV frames
    // into the KCP stream. Dropped before connect and after disconnect.
    void Send(const std::shared_ptr<std::string>& data, uint32_t mode);

    void SetOnDisconnect(DisconnectCallback callback);
    void SetOnNotify(NotifyCallback callback);
    void SetOnRead(ReadCallback callback);

    Status GetStatus() const
    {
        const int32_t status = status_.load();
        return status == kClosed ? kDead : static_cast<Status>(status);
    }
    uint32_t GetConv() const { return conv_; }
    // The wait the session's tick was last armed with, in ms: when it meant to tick next, apart
    // from when a busy machine got round to it.
    uint64_t LastTickArmedMs() const { return last_tick_armed_ms_.load(); }
    // Owner's thread, before Connect.
    void SetBraskVersion(const std::shared_ptr<core::BraskVersion>& version) { brask_version_ = version; }
    // The local address the socket binds to; owner's thread, before Connect.
    void SetLocalAddress(const std::string& address) { local_address_ = address; }
    // Transmissions of one segment after which the KCP engine reports the link dead (20 unless
    // set); owner's thread, before Connect.
    void SetDeadLink(uint32_t transmissions) { dead_link_ = transmissions; }

protected:
    // Hooks for a derived session: every received frame, before the session handles it, and
    // every frame about to enter the stream.
    virtual void on_user_protocol(const tlv& header, const uint8_t* payload);
    virtual void send_user_protocol(const tlv& header);

private:
    template <typename Callback>
    using Slot = std::shared_ptr<const Callback>;

    // Disconnect's mark in the status word: reads as kDead, and no later store replaces it, so a
    // tick or a connect already under way on the loop cannot bring a closed session back alive.
    static constexpr int32_t kClosed = -2;

    // Runs f(*this) on the loop, unless the session is gone by then. False when the loop has closed
    // for good and will never run it.
    bool Post(const std::shared_ptr<const uvw2::SourceLocation>& location, std::function<void(KcpSession&)> f);
    template <typename Callback>
    void SetCallback(Slot<Callback> KcpSession::*slot, Callback callback);
    void FireDisconnect();
    void Notify(NotifyID id, const void* data, uint32_t length);
    uint64_t Now() const;

    // Datagram layer.
    void UdpSend(const std::shared_ptr<std::string>& datagram);
    // A datagram of size bytes to fill, reusing one that has left when there is one.
    std::shared_ptr<std::string> NewDatagram(size_t size);
    void Pack(uint8_t kind, const void* data, size_t length);
    void PackNormalPacket(SystemMessageType type, const void* data, size_t length);
    static int OnKcpOutput(const char* data, int length, IKCPCB* kcp, void* user);
    // Modes 1 and 2 both feed the one stream.
    void KcpSend(const std::string& frames);
    void SendFrame(uint16_t type, const std::string& payload);
    void OnSended(std::shared_ptr<std::string> datagram);
    void HandleReceive(const uint8_t* bytes, size_t size);
    void HandleSended(size_t bytes);
    bool OnSystemPacket(const tlv& header, const uint8_t* payload);
    void OnKcpPacket(const uint8_t* data, size_t length);
    // The socket has nothing more waiting: the read's acknowledgements leave.
    void OnReadEnd();
    bool InternalHandleProtocol(const tlv& header, const uint8_t* payload);
    void OnHeart(const tlv& header, const uint8_t* payload);
    void SendLoss(float loss);
    void RefreshReport();

    // MTU probing.
    void StartMtuDetect();
    void MtuDetect(uint32_t size);
    void StopMtuDetect();
    void UpdateMtu(uint32_t mtu);

    // Lifecycle and liveness.
    void SafeConnect();
    bool InitUdpSession();
    void SafeDisconnect();
    void DestroyUdpSession();
    void OnUdpInvalid();
    void StartTimer();
    void EndTimer();
    void OnTimer();
    // Arms the next tick: in 10 ms while the engine is busy or the session dead (or on a replaced
    // clock), else at the next instant a tick would change something (status, keepalive), at
    // most kIdleTickMs away.
    void ScheduleTick(uint64_t now);
    // After the engine took input or data: a busy engine gets its tick within 10 ms.
    void TickSoonIfBusy();
    Status CheckStatus();
    void SafeUpdate();
    // Stores status unless Disconnect has marked the session closed.
    void StoreStatus(Status status);
    bool Closing() const { return status_.load() == kClosed; }
    bool PeerAtGate() const;
    void OldUpdateLiveTime();
    void NewUpdateLiveTime();

    const uint32_t conv_;
    const std::shared_ptr<uvw2::UVContext> uv_context_;
    std::shared_ptr<UdpSession> udp_session_;
    std::shared_ptr<uvw::timer_handle> timer_;
    std::shared_ptr<KcpHandle> kcp_handle_;
    const std::string ip_;
    const uint16_t port_;
    std::string local_address_ = "0.0.0.0";
    // On the steady clock, the one the loop's timers run on, an idle session knows when its next
    // tick matters; a replaced clock may step at any time, so it is read every 10 ms.
    const bool idle_ticks_ = false;
    const Clock clock_;

    // Held by shared pointer so that a callback may replace itself while it runs.
    Slot<DisconnectCallback> on_disconnect_;
    Slot<NotifyCallback> on_notify_;
    Slot<ReadCallback> on_read_;

    NetworkReport report_;
    uint64_t live_time_;
    uint64_t start_time_;
    uint64_t keepalive_time_;
    // 64-bit inside so that the rates stay right past 4 GiB; the wire fields keep 32 bits.
    uint64_t sent_count_ = 0;
    uint64_t sent_bytes_ = 0;
    uint64_t received_count_ = 0;
    uint64_t received_bytes_ = 0;
    bool peer_sends_period_reports_ = false;
    uint64_t received_since_period_report_ = 0;
    uint32_t last_period_report_count_ = 0;
    bool stream_data_received_ = false;
    std::string stream_buffer_;
    // Datagrams that have left, nobody else holding them, kept for the next ones to send.
    std::vector<std::shared_ptr<std::string>> spare_datagrams_;
    std::atomic<uint64_t> last_tick_armed_ms_{0};
    std::atomic<int32_t> status_{kDead};  // a Status, or kClosed from Disconnect on
    uint32_t dead_link_ = 0;  // 0: the engine's own count
    std::array<uint32_t, 3> mtu_candidates_{768, 1024, 1400};
    std::set<uint32_t> probed_sizes_;  // an echo counts only when it matches one of these
    uint32_t detected_mtu_ = 0;
    bool probing_ = false;
    uint32_t heart_seq_ = 0;
    std::shared_ptr<core::BraskVersion> brask_version_;
    uint64_t dead_warned_at_ = 0;
    uint64_t dead_ticks_unlogged_ = 0;
};

}  // namespace orrin::net
