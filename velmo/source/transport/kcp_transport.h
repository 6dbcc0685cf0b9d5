#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/net/dns_resolver.h"
#include "common/net/kcp_session.h"
#include "source/transport/transport.h"

namespace orrin::net {
class DnsSession;
struct tlv;
}  // namespace orrin::net

namespace orrin::core {

// A device link over KCP on UDP: resolves the device host (system lookup and HTTP DNS side by
// side), starts one KcpSession per connection attempt, and carries control messages (0xFFFF)
// and raw media frames (1046 video, 1047 audio) as TLV frames of the session's stream.
class KCPTransport : public PBTransport {
public:
    // Thread-pool entries of the two links' loops.
    static constexpr uint32_t kAvThreadIndex = 0;
    static constexpr uint32_t kBsThreadIndex = 1;
    static constexpr uint32_t kDnsTimeoutMs = 5000;
    static constexpr uint64_t kNetStatIntervalMs = 1000;

    // The loop is the pool's "avthread" for the media link and "bsthread" for the business link.
    KCPTransport(bool is_oversea, const std::string& device_id, bool is_av);
    // For tests: the same link on a loop of the caller's choosing.
    KCPTransport(bool is_oversea, const std::string& device_id, bool is_av,
                 std::shared_ptr<uvw2::UVContext> uv_context);
    ~KCPTransport() override;

    void SetBraskVersion(std::shared_ptr<BraskVersion> version) override;

    // Test hooks, set before Open: what makes the system resolver of each lookup (null: the
    // system's; one per lookup, since an ended lookup's clean-up may overlap the next one's start
    // on another thread), and the clock the sessions judge liveness by (null: the steady clock).
    void SetDnsResolver(net::DnsResolverFactory make);
    void SetSessionClock(net::KcpSession::Clock clock);
    // Test hook (loop only): the steady-clock milliseconds that space the network statistics
    // (null: the real clock), so that a test judges the spacing the link chose.
    void SetNetStatClock(std::function<uint64_t()> clock) { net_stat_clock_ = std::move(clock); }
    // Test hook, set before Open: the steady-clock milliseconds a new session's conversation
    // number is taken from (null: the real clock).
    void SetConvClock(std::function<uint64_t()> clock) { conv_clock_ = std::move(clock); }

    // Loop only; for tests.
    const std::vector<std::string>& CachedAddresses() const { return ips_; }
    uint32_t CurrentConv() const;

protected:
    void OnOpen() override;
    void OnClose() override;
    void NetworkConnect(const std::string& host, uint16_t port, Completion completion) override;
    void NetworkDisconnect(Completion completion) override;
    SdkErrorPtr NetworkSend(const std::string& bytes) override;
    SdkErrorPtr NetworkSendMedia(uint64_t sub_type, const std::string& bytes) override;

private:
    struct DnsProperties;

    void KcpQueryDns(const std::string& host, uint32_t timeout_ms, Completion completion);
    void OnSystemDns(const std::shared_ptr<DnsProperties>& props, bool ok, const std::string& address);
    void OnHttpDns(const std::shared_ptr<DnsProperties>& props, bool ok, const std::string& address);
    void KcpSessionConnect(const std::string& ip);
    void KcpSessionDisconnect();
    void OnKcpRead(const net::tlv& frame, const uint8_t* payload);
    void OnKcpNotify(net::NotifyID id, const uint8_t* data, uint32_t length);
    void OnKcpNetworkDisconnect();
    SdkErrorPtr SendFrame(uint16_t type, const std::string& bytes, const char* ok_text);
    // Runs body on the loop with this transport, or not at all once it is gone.
    void OnLoop(std::function<void(KCPTransport&)> body);

    const bool is_oversea_;
    const uint64_t observer_key_;
    std::shared_ptr<net::DnsSession> dns_session_;
    // The resolution under way or last decided; a lookup whose record is no longer this one
    // belongs to an attempt that has ended and is ignored.
    std::shared_ptr<DnsProperties> dns_props_;
    std::vector<std::string> ips_;
    uint32_t connect_count_ = 0;
    uint16_t port_ = 0;
    std::shared_ptr<net::KcpSession> kcp_session_;
    std::function<uint64_t()> conv_clock_;
    net::NetworkReport net_report_;
    bool net_stat_sent_ = false;
    uint64_t last_net_stat_ms_ = 0;
    std::function<uint64_t()> net_stat_clock_;
    std::shared_ptr<BraskVersion> peer_version_;
    net::DnsResolverFactory make_resolver_;
    net::KcpSession::Clock session_clock_;
};

// Percent of a loss fraction as the statistics report it: truncated toward zero and clamped to
// 0..100; anything that is not a number reads 0.
float LossPercent(float fraction);
float LossPercent(double fraction);

}  // namespace orrin::core
