/*
 * Measures round-trip times to a host by sending ping messages over a KCP session. Start resolves
 * the name, takes the first address and arms a repeating timer; each tick sends one probe holding
 * its send time, and Recv subtracts the echoed time from the current one. Results leave through
 * Report: a null address with -1 and -1 for a failed resolve, round trip 0 for a probe just sent,
 * and the measured time for its answer. The sessions and the timer are handled on the context's
 * loop, to which Start and Stop hand their work when called elsewhere. stopped_ silences ticks,
 * answers and reports even before Teardown has run.
 */
#include "source/transport/kcp_ping.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/net/dns_session.h"
#include "common/net/kcp_conv.h"
#include "common/net/tlv.h"
#include "common/sdk/protocol/pb_lite/qor_common.pb.h"
#include "common/sdk/protocol/pb_lite/qor_login.pb.h"
#include "common/uvw2/clock.h"
#include "common/uvw2/logger.h"
#include "common/uvw2/uvthread_pool.h"
#include "common/uvw2/uvw.h"

namespace orrin::core {

namespace {

constexpr uint32_t kTypeRequest = 0;
constexpr uint32_t kTypeResponse = 1;
constexpr uint64_t kSubTypePing = 5;

// Null selects the real wall clock.
std::atomic<KCPPing::Clock> g_wall_clock{nullptr};

// Wall-clock milliseconds: the access point only echoes the stamp back, and the probe compares
// it with its own clock again.
uint64_t WallMs()
{
    const KCPPing::Clock clock = g_wall_clock.load(std::memory_order_relaxed);
    return clock ? clock() : uvw2::Time::Now(true);
}

}  // namespace

void KCPPing::SetWallClockForTest(Clock clock) { g_wall_clock.store(clock); }

KCPPing::KCPPing(const char* host, uint16_t port, int32_t pkg_size, int32_t interval_ms, ResultCallback callback,
                 void* user)
    : KCPPing(host, port, pkg_size, interval_ms, callback, user, uvw2::GetUVThreadPool()->Get(kTaskThreadIndex),
              nullptr)
{
}

// A null host becomes an empty name. Without a context nothing can run: RunOnLoop drops its work,
// so Start resolves nothing and reports nothing.
KCPPing::KCPPing(const char* host, uint16_t port, int32_t pkg_size, int32_t interval_ms, ResultCallback callback,
                 void* user, std::shared_ptr<uvw2::UVContext> context, std::shared_ptr<net::DnsResolver> resolver)
    : context_(std::move(context)),
      resolver_(std::move(resolver)),
      host_(host ? host : ""),
      port_(port),
      pkg_size_(pkg_size),
      interval_ms_(interval_ms),
      result_callback_(callback),
      user_(user)
{
}

KCPPing::~KCPPing()
{
    if (dns_session_) {
        dns_session_->Cancel();
    }
    if (kcp_session_) {
        // The read handler is emptied first, so that a frame arriving during the disconnect finds
        // no handler.
        kcp_session_->SetOnRead({});
        kcp_session_->Disconnect();
    }
}

// Runs body at once when already on the loop, otherwise posts it. The posted task holds only a
// weak pointer, so the object must be owned by a shared_ptr for body to run, and work still queued
// when it dies is skipped.
void KCPPing::RunOnLoop(std::function<void(KCPPing&)> body)
{
    if (!context_) {
        return;
    }
    if (context_->IsOwn()) {
        body(*this);
        return;
    }
    std::weak_ptr<KCPPing> weak = weak_from_this();
    context_->AddTask(
        UV_FROM_HERE,
        [weak, body = std::move(body)] {
            if (auto self = weak.lock()) {
                body(*self);
            }
        },
        false);
}

void KCPPing::Report(const char* ip, int32_t seq, int32_t rtt_ms)
{
    if (result_callback_ && !stopped_) {
        result_callback_(this, ip, seq, rtt_ms, user_);
    }
}

void KCPPing::Start()
{
    stopped_ = false;
    RunOnLoop([](KCPPing& self) {
        // A second Start while the first resolve is still pending fails this check.
        CHECK(self.dns_session_ == nullptr);
        std::weak_ptr<KCPPing> weak = self.weak_from_this();
        self.dns_session_ = std::make_shared<net::DnsSession>(self.host_, self.resolver_);
        self.dns_session_->Resolve(kDnsTimeoutMs, [weak](net::DnsSession::Result result,
                                                         const std::vector<std::string>& addresses) {
            auto locked = weak.lock();
            if (!locked) {
                return;
            }
            // Hops to the loop, since the members below belong to it; result and addresses are
            // captured by copy because the hop may outlast the callback's arguments.
            locked->RunOnLoop([result, addresses](KCPPing& s) {
                if (s.stopped_) {
                    return;
                }
                // Dropping the finished session also lets a later Start pass its check.
                if (s.dns_session_) {
                    s.dns_session_->Cancel();
                    s.dns_session_.reset();
                }
                if (result != net::DnsSession::kSuccess || addresses.empty()) {
                    LOG_ERROR << "ping " << s.host_ << " dns resolve fail code:" << static_cast<int>(result);
                    s.Report(nullptr, -1, -1);
                    return;
                }
                // The other addresses are not tried if this one stays silent.
                s.ip_ = addresses.front();
                s.StartTimer();
            });
        });
    });
}

void KCPPing::StartTimer()
{
    // A timer already running is kept; a second one would double the ping rate.
    if (ping_timer_ || !context_) {
        return;
    }
    ping_timer_ = context_->GetResource<uvw::timer_handle>();
    if (!ping_timer_) {
        LOG_ERROR << "ping " << host_ << " timer create failed";
        return;
    }
    std::weak_ptr<KCPPing> weak = weak_from_this();
    ping_timer_->on<uvw::timer_event>([weak](const uvw::timer_event&, uvw::timer_handle&) {
        if (auto self = weak.lock(); self && !self->stopped_) {
            self->SendPing();
        }
    });
    // The first ping is due at once, the rest follow at the interval: with 1000 they fall at about
    // 0, 1000 and 2000 ms. An interval of 0 makes libuv fire the timer once only.
    ping_timer_->start(uvw::timer_handle::time{0}, uvw::timer_handle::time{static_cast<uint64_t>(interval_ms_)});
    // The spacing as the timer holds it, apart from when a busy machine fires it.
    LOG_DEBUG << "ping " << host_ << " timer armed, due in " << ping_timer_->due_in().count() << " ms, every "
              << ping_timer_->repeat().count() << " ms";
}

void KCPPing::SendPing()
{
    if (stopped_ || !context_) {
        return;
    }
    // Created on the first tick, when ip_ is known, and reused by later probes. The read handler
    // captures weakly, because this object owns the session and a strong pointer would form a
    // cycle keeping both alive.
    if (!kcp_session_) {
        kcp_session_ = std::make_shared<net::KcpSession>(net::KcpConv::Next(), context_, ip_, port_);
        std::weak_ptr<KCPPing> weak = weak_from_this();
        kcp_session_->SetOnRead([weak](const net::tlv& frame, const uint8_t* payload) {
            auto self = weak.lock();
            if (!self || self->stopped_ || frame.type != net::kTlvTypeMessage) {
                return;
            }
            self->Recv(reinterpret_cast<const char*>(payload), static_cast<int32_t>(frame.length));
        });
        kcp_session_->Connect();
    }
    // The ping carries n and the enclosing message n + 1: for n 4 the message says 5, yet the
    // caller sees 4 both at sending and on the answer.
    const uint32_t n = probe_seq_++;
    qor_protobuf::LoginPing ping;
    ping.set_seq(n);
    ping.set_mtu(static_cast<uint32_t>(pkg_size_));
    ping.set_startsend(WallMs());
    // Zero bytes as padding: a pkg_size_ of 1000 adds 1000 of them, a negative one none. The frame
    // ends up larger than pkg_size_, as the ping's other fields, the message and the TLV header
    // come on top.
    ping.set_playload(std::string(static_cast<size_t>(std::max(pkg_size_, 0)), '\0'));
    qor_protobuf::CommonMessage message;
    message.set_seq(n + 1);
    message.set_type(kTypeRequest);
    message.set_sub_type(kSubTypePing);
    message.set_payload(ping.SerializeAsString());
    const std::string bytes = message.SerializeAsString();
    auto frame = std::make_shared<std::string>();
    net::make_tlv_packet(net::kTlvTypeMessage, bytes.data(), static_cast<int>(bytes.size()), *frame);
    kcp_session_->Send(frame, 1);
    // Reporting at send time lets the caller see the seq of a probe whose answer is lost.
    Report(ip_.c_str(), static_cast<int32_t>(n), 0);
}

void KCPPing::Recv(const char* data, int32_t length)
{
    qor_protobuf::CommonMessage message;
    // ParseFromArray takes a signed size, so a frame length that turned negative in the caller's
    // cast is refused here.
    if (length < 0 || !message.ParseFromArray(data, length) || message.type() != kTypeResponse) {
        return;
    }
    qor_protobuf::LoginPing answer;
    // Every ping carries its send time; an answer without one is no echo of ours, and reporting
    // it would show seq 0 with a round trip of the whole epoch.
    if (!answer.ParseFromString(message.payload()) || answer.startsend() == 0) {
        LOG_WARN << "ping " << host_ << " answer is no ping echo, dropped";
        return;
    }
    const uint64_t now = WallMs();
    // A wall clock stepped back between send and answer must not show as a negative time.
    const uint64_t rtt = now > answer.startsend() ? now - answer.startsend() : 0;
    // Capped before the cast, as a larger value would not fit the callback's int32_t.
    Report(ip_.c_str(), static_cast<int32_t>(answer.seq()),
           static_cast<int32_t>(std::min<uint64_t>(rtt, std::numeric_limits<int32_t>::max())));
}

// Runs on the loop. Every pointer is cleared so that a later Start builds fresh sessions and a
// fresh timer; probe_seq_ is left alone, so numbering continues across a restart.
void KCPPing::Teardown()
{
    if (dns_session_) {
        dns_session_->Cancel();
        dns_session_.reset();
    }
    if (ping_timer_) {
        // This reset removes the timer's listeners; the one on the pointer below releases the
        // handle after it is closed.
        ping_timer_->reset();
        ping_timer_->stop();
        ping_timer_->close();
        ping_timer_.reset();
    }
    if (kcp_session_) {
        kcp_session_->SetOnRead({});
        kcp_session_->Disconnect();
        kcp_session_.reset();
    }
}

void KCPPing::Stop()
{
    // Set before the hop, so a tick that fires ahead of Teardown sends nothing.
    stopped_ = true;
    if (!context_) {
        return;
    }
    if (context_->IsOwn()) {
        Teardown();
        return;
    }
    // A strong pointer, unlike in RunOnLoop: the object must live until the loop has closed its
    // timer and session, even if the caller lets go right after Stop.
    auto self = shared_from_this();
    context_->AddTask(UV_FROM_HERE, [self] { self->Teardown(); }, true);
}

}  // namespace orrin::core
