/*
 * Implements the wire of a device link on top of KCP sessions. A connect first needs addresses,
 * taken from a cache or from a system and an HTTP lookup run side by side; one address is then
 * picked and a session started on it. The session's callbacks feed frames, statistics and losses
 * back to the base class. This state belongs to the loop thread, so lookup answers are moved there
 * with a weak reference, and each lookup has its own record by which late answers are recognised.
 * An old session and lookup must be gone before new ones start.
 */
#include "source/transport/kcp_transport.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/net/dns_session.h"
#include "common/net/kcp_conv.h"
#include "common/net/tlv.h"
#include "common/uvw2/clock.h"
#include "common/uvw2/logger.h"
#include "common/uvw2/uvthread_pool.h"
#include "source/utils/network_observer.h"
#include "source/utils/observer_key.h"
#include "source/utils/query_http_dns.h"

namespace orrin::core {

namespace {

constexpr uint64_t kSubTypeVideoStream = 20002;

// Media and business links run on different pool threads, so work on one loop does not hold up the
// other. The thread is checked here because later code uses the loop without a null test.
std::shared_ptr<uvw2::UVContext> PoolLoop(bool is_av)
{
    auto thread = uvw2::GetUVThreadPool()->Get(is_av ? KCPTransport::kAvThreadIndex : KCPTransport::kBsThreadIndex);
    CHECK(thread != nullptr);
    return thread;
}

// The prefix stands directly in front of log text, hence the trailing space: device "abc" gives
// "|abc|av| " for the media link and "|abc|business| " for the other.
std::string Name(const std::string& device_id, bool is_av)
{
    return "|" + device_id + (is_av ? "|av| " : "|business| ");
}

SdkErrorPtr Result(int64_t code, const char* message) { return std::make_shared<SdkError>(code, message); }

}  // namespace

float LossPercent(float fraction)
{
    const float percent = fraction * 100.0f;
    if (!(percent > 0.0f)) {  // NaN reads as no loss
        return 0.0f;
    }
    return percent >= 100.0f ? 100.0f : std::trunc(percent);
}

// Multiplying in double can change the whole number: 0.29f is stored slightly below 0.29, and
// times 100 it rounds to 29 in float but stays near 28.9999992 in double and is cut to 28.
// Swapping the overloads would therefore alter reported values.
float LossPercent(double fraction)
{
    const double percent = fraction * 100.0;
    if (!(percent > 0.0)) {
        return 0.0f;
    }
    return percent >= 100.0 ? 100.0f : static_cast<float>(std::trunc(percent));
}

// Shared by the two lookups of one resolution. An ok flag means something only once its done flag
// is set. The address of the record also serves as its identity: an answer counts only while
// dns_props_ still points to the record it was started with.
struct KCPTransport::DnsProperties {
    bool system_done = false;
    bool system_ok = true;
    bool http_done = false;
    bool http_ok = true;
    Completion completion;  // emptied once called
};

KCPTransport::KCPTransport(bool is_oversea, const std::string& device_id, bool is_av)
    : KCPTransport(is_oversea, device_id, is_av, PoolLoop(is_av))
{
}

KCPTransport::KCPTransport(bool is_oversea, const std::string& device_id, bool is_av,
                           std::shared_ptr<uvw2::UVContext> uv_context)
    : PBTransport(Name(device_id, is_av), std::move(uv_context)),
      is_oversea_(is_oversea),
      observer_key_(NextObserverKey())
{
    type_ = 1;
}

// A link may be dropped without a close, so the teardown is repeated here. The session's callbacks
// are emptied before Disconnect, so that nothing raised by the shutdown is delivered to an object
// being destroyed.
KCPTransport::~KCPTransport()
{
    GetNetworkObserver()->RemoveNetworkChangeCallback(observer_key_);
    if (dns_session_) {
        dns_session_->Cancel();
    }
    if (kcp_session_) {
        kcp_session_->SetOnDisconnect({});
        kcp_session_->SetOnNotify({});
        kcp_session_->SetOnRead({});
        kcp_session_->Disconnect();
    }
}

// The version is read when KcpSessionConnect builds a session; one that is already running is not
// told about a later change here.
void KCPTransport::SetBraskVersion(std::shared_ptr<BraskVersion> version)
{
    OnLoop([version = std::move(version)](KCPTransport& self) { self.peer_version_ = version; });
}

void KCPTransport::SetDnsResolver(net::DnsResolverFactory make)
{
    OnLoop([make = std::move(make)](KCPTransport& self) { self.make_resolver_ = make; });
}

void KCPTransport::SetSessionClock(net::KcpSession::Clock clock)
{
    OnLoop([clock = std::move(clock)](KCPTransport& self) { self.session_clock_ = clock; });
}

// 0 stands for no session.
uint32_t KCPTransport::CurrentConv() const { return kcp_session_ ? kcp_session_->GetConv() : 0; }

// On the loop the body runs before this call returns; from another thread it becomes a task and
// runs later. The queued path depends on weak_from_this, so a link not owned by a shared pointer
// would have its body silently dropped.
void KCPTransport::OnLoop(std::function<void(KCPTransport&)> body)
{
    if (uv_context_->IsOwn()) {
        body(*this);
        return;
    }
    std::weak_ptr<PBTransport> weak = weak_from_this();
    uv_context_->AddTask(
        UV_FROM_HERE,
        [weak, body = std::move(body)] {
            if (auto self = weak.lock()) {
                body(static_cast<KCPTransport&>(*self));
            }
        },
        false);
}

// ---- address cache --------------------------------------------------------------------------

void KCPTransport::OnOpen()
{
    std::weak_ptr<PBTransport> weak = weak_from_this();
    // The observer holds this callback until OnClose or the destructor removes it by key. It
    // captures a weak reference so that the registration does not keep the link alive.
    GetNetworkObserver()->AddNetworkChangeCallback(observer_key_, [weak](bool available) {
        if (!available) {
            return;
        }
        if (auto self = weak.lock()) {
            // Addresses found on the old network may not be reachable from the new one.
            static_cast<KCPTransport&>(*self).OnLoop([](KCPTransport& s) { s.ips_.clear(); });
        }
    });
}

// Close calls this on the caller's thread, before the close task is queued.
void KCPTransport::OnClose() { GetNetworkObserver()->RemoveNetworkChangeCallback(observer_key_); }

// ---- connecting -----------------------------------------------------------------------------

void KCPTransport::NetworkConnect(const std::string& host, uint16_t port, Completion completion)
{
    CHECK(uv_context_->IsOwn());
    LOG_INFO << name_ << "begin connect " << host << ":" << port;
    // This is the class's own member, hiding the base's port_, which is guarded by a lock.
    // KcpSessionConnect reads it later, since the lookup hands on nothing but an address.
    port_ = port;
    std::weak_ptr<PBTransport> weak = weak_from_this();
    // With a filled cache this callback runs inside the KcpQueryDns call, so completion may
    // already have been called when NetworkConnect returns.
    KcpQueryDns(host, kDnsTimeoutMs, [weak, host, completion](const SdkErrorPtr& error) {
        auto locked = weak.lock();
        if (!locked) {
            return;
        }
        auto& self = static_cast<KCPTransport&>(*locked);
        if (!error->ok()) {
            LOG_ERROR << self.name_ << "dns resolve failed, server:" << host;
            completion(error);
            return;
        }
        // A lookup may outlive its attempt (close, failed auth step); it must not start a
        // session on a link that has moved on.
        if (self.GetState() != NetworkConnecting || self.kcp_session_) {
            LOG_WARN << self.name_ << "dns answer after the attempt ended, ignored";
            return;
        }
        // A network-available event may have emptied the cache while the lookup ran.
        if (self.ips_.empty()) {
            LOG_ERROR << self.name_ << "dns resolve failed, server:" << host << ", no address left";
            completion(Result(QOR_SDK_ERR_DNS_FAILED, "dns resolve failed"));
            return;
        }
        // The count grows over attempts and is not reset with the cache, so retries walk through
        // the addresses: with two cached, counts 0, 1 and 2 choose indexes 0, 1 and 0. The empty
        // test above also keeps the modulo from dividing by zero.
        const std::string ip = self.ips_[self.connect_count_ % self.ips_.size()];
        self.KcpSessionConnect(ip);
        ++self.connect_count_;
        // Success means that a session was created and told to connect; no answer from the device
        // has been awaited here.
        completion(Result(QOR_SDK_OK, "kcp ok"));
    });
}

void KCPTransport::KcpQueryDns(const std::string& host, uint32_t timeout_ms, Completion completion)
{
    CHECK(uv_context_->IsOwn());
    // Cached addresses skip both lookups, which makes a reconnect quicker. The cache is filled by
    // earlier lookups and emptied when the network becomes available again.
    if (!ips_.empty()) {
        completion(Result(QOR_SDK_OK, SdkError::Text(QOR_SDK_OK).c_str()));
        return;
    }
    CHECK(dns_session_ == nullptr);
    auto props = std::make_shared<DnsProperties>();
    props->completion = std::move(completion);
    // From here on, answers that carry an earlier record fail the comparison with dns_props_ and
    // are ignored.
    dns_props_ = props;

    std::weak_ptr<PBTransport> weak = weak_from_this();
    // Both lookups may answer on a thread other than the loop, so their results pass through here
    // before touching any member.
    auto run = [weak](std::function<void(KCPTransport&)> body) {
        if (auto self = weak.lock()) {
            static_cast<KCPTransport&>(*self).OnLoop(std::move(body));
        }
    };
    dns_session_ = std::make_shared<net::DnsSession>(host, make_resolver_ ? make_resolver_() : nullptr);
    dns_session_->Resolve(timeout_ms, [run, props](net::DnsSession::Result result,
                                                   const std::vector<std::string>& addresses) {
        run([props, result, addresses](KCPTransport& self) {
            if (props != self.dns_props_) {
                return;  // an ended attempt's lookup
            }
            // Released even after a normal answer, and before the state test below, so that an
            // early return cannot leave a pointer that trips the null check of the next lookup.
            if (self.dns_session_) {
                self.dns_session_->Cancel();
                self.dns_session_.reset();
            }
            if (self.GetState() != NetworkConnecting) {
                return;
            }
            const bool ok = result == net::DnsSession::kSuccess && !addresses.empty();
            if (ok) {
                LOG_INFO << self.name_ << "system dns resolve ok, ip:" << addresses.front();
            } else {
                LOG_ERROR << self.name_ << "system dns resolve fail code:" << static_cast<int>(result);
            }
            self.OnSystemDns(props, ok, ok ? addresses.front() : std::string());
        });
    });
    // No member refers to this query, so a disconnect does not cancel it; the record comparison
    // inside is what discards its late answer.
    std::make_shared<QueryHttpDns>(is_oversea_, host)
        ->Execute([run, props](int32_t code, std::string message, const std::vector<std::string>& ips) {
            run([props, code, message = std::move(message), ips](KCPTransport& self) {
                if (props != self.dns_props_) {
                    return;  // an ended attempt's lookup: no session, no callback
                }
                const bool ok = code == 0 && !ips.empty();
                if (ok) {
                    LOG_INFO << self.name_ << "http dns resolve ok, ip:" << ips.front();
                } else {
                    LOG_ERROR << self.name_ << "http dns fail code:" << code << ",msg:" << message;
                }
                self.OnHttpDns(props, ok, ok ? ips.front() : std::string());
            });
        });
}

// The system answer has priority. On success its address goes to the front and the attempt
// proceeds at once, whatever HTTP did: if HTTP gave B earlier and the system now gives A, the
// cache is A, B. On failure the outcome rests on HTTP, either already known or awaited in
// OnHttpDns.
void KCPTransport::OnSystemDns(const std::shared_ptr<DnsProperties>& props, bool ok, const std::string& address)
{
    props->system_ok = ok;
    props->system_done = true;
    Completion completion;
    if (ok) {
        ips_.insert(ips_.begin(), address);
        completion = std::move(props->completion);
        if (completion) {
            completion(Result(QOR_SDK_OK, "dns ok"));
        }
        return;
    }
    if (!props->http_done) {
        return;
    }
    completion = std::move(props->completion);
    if (completion) {
        completion(props->http_ok ? Result(QOR_SDK_OK, "dns ok") : Result(QOR_SDK_ERR_DNS_FAILED, "dns resolve failed"));
    }
}

// An HTTP answer completes the attempt only after the system lookup has failed. If the system is
// still running, the address waits in the cache; if it has already succeeded, the address is
// appended as a further choice for later attempts.
void KCPTransport::OnHttpDns(const std::shared_ptr<DnsProperties>& props, bool ok, const std::string& address)
{
    props->http_ok = ok;
    props->http_done = true;
    if (ok) {
        ips_.push_back(address);
    }
    if (!props->system_done || props->system_ok) {
        return;
    }
    Completion completion = std::move(props->completion);
    if (completion) {
        completion(ok ? Result(QOR_SDK_OK, "dns ok") : Result(QOR_SDK_ERR_DNS_FAILED, "dns resolve failed"));
    }
}

void KCPTransport::KcpSessionConnect(const std::string& ip)
{
    CHECK(uv_context_->IsOwn());
    CHECK(kcp_session_ == nullptr);
    // A number of its own across the process: the links of two devices opened together start
    // their sessions within one millisecond.
    const uint32_t conv = conv_clock_ ? net::KcpConv::Next(conv_clock_()) : net::KcpConv::Next();
    kcp_session_ = std::make_shared<net::KcpSession>(conv, uv_context_, ip, port_, session_clock_);
    kcp_session_->SetBraskVersion(peer_version_);

    std::weak_ptr<PBTransport> weak = weak_from_this();
    // The callbacks are stored in the session itself, so a strong reference to it there would form
    // a cycle and keep it from being freed.
    std::weak_ptr<net::KcpSession> weak_session = kcp_session_;
    kcp_session_->SetOnDisconnect([weak, weak_session](net::DisconnectStatus status) {
        auto self = weak.lock();
        if (!self || status != net::DisconnectStatus::kDead) {
            return;
        }
        auto& transport = static_cast<KCPTransport&>(*self);
        // The base sees the loss first (sent requests fail, Ready becomes Lost); the teardown
        // follows as the next task, before any reconnection the Lost state schedules.
        transport.OnNetworkDisconnect();
        std::weak_ptr<PBTransport> weak_transport = self;
        transport.uv_context_->AddTask(
            UV_FROM_HERE,
            [weak_transport, weak_session] {
                auto s = weak_transport.lock();
                if (!s) {
                    return;
                }
                auto& t = static_cast<KCPTransport&>(*s);
                // Only the session that died: a newer one must not be torn down by a late task.
                if (t.kcp_session_ && t.kcp_session_ == weak_session.lock()) {
                    t.OnKcpNetworkDisconnect();
                }
            },
            false);
    });
    kcp_session_->SetOnNotify([weak](net::NotifyID id, const uint8_t* data, uint32_t length) {
        if (auto self = weak.lock()) {
            static_cast<KCPTransport&>(*self).OnKcpNotify(id, data, length);
        }
    });
    kcp_session_->SetOnRead([weak](const net::tlv& frame, const uint8_t* payload) {
        if (auto self = weak.lock()) {
            static_cast<KCPTransport&>(*self).OnKcpRead(frame, payload);
        }
    });
    // Connecting comes last, so that the first frame, report or failure finds its callback in
    // place.
    kcp_session_->Connect();
    LOG_INFO << name_ << "create kcp succeed, ip:" << ip << ", port:" << port_ << ", conv:" << conv;
}

void KCPTransport::OnKcpNetworkDisconnect() { NetworkDisconnect({}); }

// Copes with a link at any stage, since absent parts are skipped, and can be called repeatedly.
// The address cache is kept for the next attempt.
void KCPTransport::NetworkDisconnect(Completion completion)
{
    CHECK(uv_context_->IsOwn());
    if (dns_session_) {
        dns_session_->Cancel();
        dns_session_.reset();
    }
    // The attempt is over: whatever its lookups still answer is ignored.
    dns_props_.reset();
    KcpSessionDisconnect();
    if (completion) {
        completion(Result(QOR_SDK_OK, SdkError::Text(QOR_SDK_OK).c_str()));
    }
}

void KCPTransport::KcpSessionDisconnect()
{
    CHECK(uv_context_->IsOwn());
    if (!kcp_session_) {
        return;
    }
    // Callbacks go first: otherwise a status raised by our own Disconnect could be taken for a
    // loss.
    kcp_session_->SetOnDisconnect({});
    kcp_session_->SetOnNotify({});
    kcp_session_->SetOnRead({});
    kcp_session_->Disconnect();
    kcp_session_.reset();
}

// ---- sending and receiving ------------------------------------------------------------------

SdkErrorPtr KCPTransport::SendFrame(uint16_t type, const std::string& bytes, const char* ok_text)
{
    CHECK(uv_context_->IsOwn());
    auto frame = std::make_shared<std::string>();
    net::make_tlv_packet(type, bytes.data(), static_cast<int>(bytes.size()), *frame);
    // The error goes back to the caller as a result; for a queued request, SendStep then ends the
    // record with it.
    if (!kcp_session_) {
        return Result(QOR_SDK_ERR_NETWORK, "kcp was error");
    }
    kcp_session_->Send(frame, 1);
    return Result(QOR_SDK_OK, ok_text);
}

SdkErrorPtr KCPTransport::NetworkSend(const std::string& bytes)
{
    return SendFrame(net::kTlvTypeMessage, bytes, "send kcp success");
}

SdkErrorPtr KCPTransport::NetworkSendMedia(uint64_t sub_type, const std::string& bytes)
{
    // Any sub_type other than 20002 is sent as audio, not just the audio one.
    const uint16_t type = sub_type == kSubTypeVideoStream ? net::kTlvTypeVideoFrame : net::kTlvTypeAudioFrame;
    return SendFrame(type, bytes, "send media success");
}

void KCPTransport::OnKcpRead(const net::tlv& frame, const uint8_t* payload)
{
    CHECK(uv_context_->IsOwn());
    switch (frame.type) {
        case net::kTlvTypeMessage:
            OnPBRead(payload, static_cast<int32_t>(frame.length));
            break;
        case net::kTlvTypeVideoFrame:
        case net::kTlvTypeAudioFrame:
            if (stream_callback_) {
                stream_callback_(frame.type == net::kTlvTypeVideoFrame, payload, frame.length);
            }
            break;
        default:
            LOG_ERROR << name_ << ",unknown tlv type:" << frame.type;
            break;
    }
}

void KCPTransport::OnKcpNotify(net::NotifyID id, const uint8_t* data, uint32_t length)
{
    // A report longer than the structure is accepted and its tail ignored. Copying with memcpy
    // avoids reading through a pointer that may not be aligned for the structure.
    if (id != net::NotifyID::kNetworkReport || data == nullptr || length < sizeof(net::NetworkReport)) {
        return;
    }
    std::memcpy(&net_report_, data, sizeof net_report_);
    const uint64_t now = net_stat_clock_ ? net_stat_clock_() : uvw2::Time::Now(false);
    // The flag lets the first report through whatever the clock reads. After one at 5000 ms, a
    // report at 5999 is held back and one at 6000 passes. The stored report is refreshed in either
    // case.
    if (net_stat_sent_ && now - last_net_stat_ms_ < kNetStatIntervalMs) {
        return;
    }
    // The interval starts even when no callback is set, so one installed just afterwards waits for
    // the next spaced report.
    net_stat_sent_ = true;
    last_net_stat_ms_ = now;
    const float peer_loss = LossPercent(net_report_.loss_rate);
    const float local_loss = LossPercent(static_cast<double>(net_report_.peer_loss_rate));
    if (net_stat_callback_) {
        net_stat_callback_(static_cast<int32_t>(net_report_.srtt), peer_loss, local_loss);
    }
}

}  // namespace orrin::core
