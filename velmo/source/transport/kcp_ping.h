#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/net/kcp_session.h"

namespace uvw {
class timer_handle;
}

namespace orrin::uvw2 {
class UVContext;
}

namespace orrin::net {
class DnsResolver;
class DnsSession;
}  // namespace orrin::net

namespace orrin::core {

// Measures the round trip to a device access point: resolves the host, opens its own KCP
// session to the first address and sends a login-domain ping of pkg_size zero bytes every
// interval_ms. Every request sent and every answer received is reported to the C callback, on
// the probe's loop ("taskthread"). Always owned through a shared pointer.
class KCPPing : public std::enable_shared_from_this<KCPPing> {
public:
    using ResultCallback = void (*)(void* ping, const char* ip, int32_t seq, int32_t rtt_ms, void* user);
    using Clock = uint64_t (*)();

    static constexpr uint32_t kTaskThreadIndex = 4;
    static constexpr uint32_t kDnsTimeoutMs = 5000;

    KCPPing(const char* host, uint16_t port, int32_t pkg_size, int32_t interval_ms, ResultCallback callback,
            void* user);
    // For tests: a loop of the caller's choosing and a resolver of its own (null: the system's).
    KCPPing(const char* host, uint16_t port, int32_t pkg_size, int32_t interval_ms, ResultCallback callback,
            void* user, std::shared_ptr<uvw2::UVContext> context, std::shared_ptr<net::DnsResolver> resolver);
    ~KCPPing();
    KCPPing(const KCPPing&) = delete;
    KCPPing& operator=(const KCPPing&) = delete;

    // Test seam: the wall clock (milliseconds) that stamps each ping and its answer; null
    // restores the real one.
    static void SetWallClockForTest(Clock clock);

    void Start();
    // Returns after the teardown has run on the probe's loop; no callback follows.
    void Stop();

private:
    void StartTimer();
    void SendPing();
    void Recv(const char* data, int32_t length);
    void Teardown();
    void Report(const char* ip, int32_t seq, int32_t rtt_ms);
    void RunOnLoop(std::function<void(KCPPing&)> body);

    std::shared_ptr<uvw2::UVContext> context_;
    std::shared_ptr<net::DnsResolver> resolver_;
    std::shared_ptr<net::DnsSession> dns_session_;
    std::shared_ptr<net::KcpSession> kcp_session_;
    std::shared_ptr<uvw::timer_handle> ping_timer_;
    const std::string host_;
    std::string ip_;
    const uint16_t port_;
    uint32_t probe_seq_ = 0;
    const int32_t pkg_size_;
    const int32_t interval_ms_;
    const ResultCallback result_callback_;
    void* const user_;
    std::atomic<bool> stopped_{false};
};

}  // namespace orrin::core
