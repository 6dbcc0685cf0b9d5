#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/net/dns_resolver.h"
#include "source/transport/transport.h"
#include "source/transport/ws_message.h"

struct lws;
struct lws_retry_bo;

namespace orrin::net {
class HostLookup;
class LwsLoopContext;
}

namespace uvw {
class timer_handle;
}

namespace orrin::core {

// A device link over one WebSocket connection (plain TCP, binary messages): control messages as
// serialised envelopes, raw media frames as the message right after their head notification.
// libwebsockets runs on the transport's own loop; one library context per connection attempt,
// always destroyed from a task or timer of the loop, never from inside one of its callbacks.
class WSTransport : public PBTransport {
public:
    static constexpr uint32_t kTcpThreadIndex = 2;
    static constexpr uint32_t kConnectTimeoutMs = 5000;
    static constexpr uint64_t kNetStatIntervalMs = 1000;
    // How long a closing link waits for its last queued messages (the quit request) to leave.
    static constexpr uint32_t kCloseFlushMs = 200;
    static constexpr const char* kSubprotocol = "dumb-increment-protocol";

    // On the pool's "tcpthread".
    WSTransport(bool is_oversea, const std::string& device_id);
    // For tests: the same link on a loop of the caller's choosing.
    WSTransport(bool is_oversea, const std::string& device_id, std::shared_ptr<uvw2::UVContext> uv_context);
    ~WSTransport() override;

    // Test hook: every library context refused from now on.
    void SetRefuseContext(bool refuse);
    // Test hook, set before Open: what makes the resolver of each host lookup (null: the
    // system's).
    void SetDnsResolver(net::DnsResolverFactory make);
    // Test hook (loop only): the steady-clock milliseconds that stream reports are measured
    // against and their statistics spaced by (null: the real clock), so that a test judges what
    // the link decided rather than how soon a busy machine delivered the report.
    void SetClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }
    // Test hook, set before Open: the keepalive's silence (seconds) before it pings and before it
    // hangs up, for every connection made from then on. A pong queues behind a message that is
    // still leaving, and a test that moves one of 16 MiB through a sanitizer build on a busy
    // machine must not see the link hung up for that.
    void SetKeepaliveForTest(uint16_t ping_secs, uint16_t hangup_secs);

    // Loop only; for tests.
    const std::vector<std::string>& Candidates() const { return candidates_; }
    uint32_t RttMs() const { return rtt_.value(); }
    size_t QueuedMessages() const { return write_queue_.size(); }

    // The library's protocol callback (public for the protocol table only).
    static int CallbackHttpWs(lws* wsi, int reason, void* user, void* in, size_t length);

protected:
    void OnPbNotify(uint64_t sub_type, const std::string& payload) override;
    void NetworkConnect(const std::string& host, uint16_t port, Completion completion) override;
    void NetworkDisconnect(Completion completion) override;
    SdkErrorPtr NetworkSend(const std::string& bytes) override;
    SdkErrorPtr NetworkSendMedia(uint64_t sub_type, const std::string& bytes) override;

private:
    bool InitWS();
    void UnInitWS();
    // Looks the host of the attempt up (an address needs none), then connects.
    void ResolveAndConnect(uint64_t generation);
    void ConnectClient(uint64_t generation);
    void GetHttpDns(const std::string& host);
    int OnLwsEvent(lws* wsi, int reason, void* in, size_t length);
    void OnLwsEstablish();
    void OnLwsConnectFail(const std::string& reason);
    void InnerWrite(const std::string& bytes);
    int WriteToWS(lws* wsi);
    int OnRead(lws* wsi, const char* data, size_t length);
    void OnMessage(const std::string& message);
    void OnWSClose(int32_t code, const std::string& reason);
    void CalRtt(const std::string& payload);
    // Runs body on the loop with this transport while the context of `generation` is the
    // current one; dropped otherwise (a late event of an attempt that has ended).
    void PostForContext(uint64_t generation, std::function<void(WSTransport&)> body);
    void StopTimer(std::shared_ptr<uvw::timer_handle>& timer);
    std::shared_ptr<uvw::timer_handle> StartTimer(uint64_t ms, std::function<void(WSTransport&)> body);

    const bool is_oversea_;
    std::unique_ptr<net::LwsLoopContext> context_;
    // What the library's contexts hold as their user: the callbacks take a reference from it for
    // the length of an event. Outlives every context made with it.
    std::shared_ptr<std::weak_ptr<PBTransport>> self_ref_;
    // Bumped with every context; events carry the number of the context that raised them.
    uint64_t generation_ = 0;
    lws* wsi_ = nullptr;  // the live connection, cleared by the library's close and error events
    std::string address_;             // the host of the attempt, as the Host header names it
    std::string connect_address_;     // what it resolved to: the address the connection is made to
    std::shared_ptr<net::HostLookup> lookup_;
    net::DnsResolverFactory make_resolver_;
    uint16_t connect_port_ = 0;
    uint16_t connect_tries_ = 0;  // refused connect calls of the current context
    bool connected_ = false;
    Completion connect_callback_;
    std::shared_ptr<uvw::timer_handle> connect_timer_;
    std::shared_ptr<uvw::timer_handle> retry_timer_;
    std::shared_ptr<uvw::timer_handle> flush_timer_;
    bool opened_ = false;
    bool closing_ = false;  // the link is flushing its last messages before the context goes
    std::deque<std::string> write_queue_;
    WsReassembler reassembler_;
    MediaPairing pairing_;
    RttSmoother rtt_;
    uint64_t last_net_stat_ms_ = 0;
    std::function<uint64_t()> clock_;
    bool http_dns_started_ = false;
    uint32_t connect_count_ = 0;
    std::vector<std::string> candidates_;
    bool refuse_context_ = false;
    std::unique_ptr<lws_retry_bo> keepalive_for_test_;
};

}  // namespace orrin::core
