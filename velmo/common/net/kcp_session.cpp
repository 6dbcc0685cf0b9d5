#include "common/net/kcp_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/net/heart.h"
#include "common/net/ikcp.h"
#include "common/net/kcp_handle.h"
#include "common/net/little_endian.h"
#include "common/net/udp_session.h"
#include "common/net/update_mtu.h"
#include "common/uvw2/clock.h"
#include "common/uvw2/logger.h"
#include "common/uvw2/uvcontext.h"
#include "source/utils/brask_version.h"

namespace orrin::net {

namespace {

// Datagram kinds, by the first byte.
constexpr uint8_t kKindSystem = 0;
constexpr uint8_t kKindKcp = 1;
constexpr uint8_t kKindReserved = 2;
constexpr uint8_t kKindMtuProbe = 3;

constexpr size_t kSystemHeader = 1 + 4 + head_len;  // kind, conv, frame header
constexpr uint16_t kTlvTypeIgnored = 3;

constexpr uint32_t kSentCountEvery = 100;
// Datagrams sent between two period reports.
constexpr uint32_t kReportPeriod = 1000;
constexpr int kBindAttempts = 10;
constexpr uint64_t kTimerPeriodMs = 10;
// An idle session's ticks come when what the clock alone changes is due, at an instant known in
// advance, and at least this often all the same.
constexpr uint64_t kIdleTickMs = 1000;
constexpr uint32_t kKeepAliveMs = 3000;
constexpr uint64_t kUnstableAfterMs = 4000;
constexpr uint64_t kDeadAfterMs = 8000;
// The dead warning would otherwise repeat every tick (100 lines a second) until the owner acts.
constexpr uint64_t kDeadWarningEveryMs = 1000;
// Sent datagrams kept for reuse: enough for a burst of acknowledgements, each no larger than the
// largest datagram the session makes (the largest MTU probe).
constexpr size_t kSpareDatagrams = 64;
constexpr size_t kSpareDatagramCapacity = 2048;

// Loss ratios come from counts the peer reports: a peer that counts low, or a forged message,
// must not put a negative or huge ratio (or NaN) into the report.
float ClampRatio(float ratio)
{
    if (!(ratio > 0.0f)) {
        return 0.0f;
    }
    return std::min(ratio, 1.0f);
}

uint32_t Kbps(uint64_t bytes, uint64_t elapsed_ms)
{
    return static_cast<uint32_t>((bytes / 128) / (elapsed_ms / 1000));
}

}  // namespace

KcpSession::KcpSession(uint32_t conv, const std::shared_ptr<uvw2::UVContext>& context, const std::string& ip,
                       uint16_t port, Clock clock)
    : conv_(conv),
      uv_context_(context),
      ip_(ip),
      port_(port),
      idle_ticks_(!clock),
      clock_(clock ? std::move(clock) : Clock([] { return uvw2::Time::Now(false); })),
      live_time_(clock_()),
      start_time_(live_time_),
      keepalive_time_(live_time_)
{
    LOG_INFO << "conv:" << conv_ << ", created session:" << this;
}

KcpSession::~KcpSession()
{
    LOG_INFO << "conv:" << conv_ << ", destroyed session:" << this;
}

uint64_t KcpSession::Now() const { return clock_(); }

void KcpSession::on_user_protocol(const tlv&, const uint8_t*) {}
void KcpSession::send_user_protocol(const tlv&) {}

bool KcpSession::Post(const std::shared_ptr<const uvw2::SourceLocation>& location,
                      std::function<void(KcpSession&)> f)
{
    std::weak_ptr<KcpSession> weak = weak_from_this();
    return uv_context_->AddTask(
        location,
        [weak, f = std::move(f)] {
            if (auto self = weak.lock()) {
                f(*self);
            }
        },
        false);
}

// ---- public operations ----------------------------------------------------------------------

void KcpSession::Connect()
{
    if (Post(UV_FROM_HERE, [](KcpSession& self) { self.SafeConnect(); })) {
        return;
    }
    // The loop has closed for good (a connect racing the library's clean-up): nothing will ever
    // run there again, so the owner is told here, as of a connect whose bind failed.
    LOG_ERROR << "conv:" << conv_ << ", connect on a closed loop";
    Disconnect();
    FireDisconnect();
}

void KcpSession::Disconnect()
{
    status_.store(kClosed);
    // A strong reference: the owner may drop its own right after this call, and the teardown
    // (close segment, socket drain) must still run.
    auto self = shared_from_this();
    uv_context_->AddTask(UV_FROM_HERE, [self] { self->SafeDisconnect(); }, false);
}

void KcpSession::Send(const std::shared_ptr<std::string>& data, uint32_t mode)
{
    if (!data || data->empty()) {
        return;
    }
    Post(UV_FROM_HERE, [data, mode](KcpSession& self) {
        if (mode == 0) {
            self.UdpSend(data);
        } else {
            self.KcpSend(*data);
        }
    });
}

template <typename Callback>
void KcpSession::SetCallback(Slot<Callback> KcpSession::*slot, Callback callback)
{
    auto value = callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr;
    if (uv_context_->IsOwn()) {
        this->*slot = std::move(value);
        return;
    }
    Post(UV_FROM_HERE, [slot, value](KcpSession& self) { self.*slot = value; });
}

void KcpSession::SetOnDisconnect(DisconnectCallback callback) { SetCallback(&KcpSession::on_disconnect_, std::move(callback)); }
void KcpSession::SetOnNotify(NotifyCallback callback) { SetCallback(&KcpSession::on_notify_, std::move(callback)); }
void KcpSession::SetOnRead(ReadCallback callback) { SetCallback(&KcpSession::on_read_, std::move(callback)); }

void KcpSession::FireDisconnect()
{
    if (auto callback = on_disconnect_) {
        (*callback)(DisconnectStatus::kDead);
    }
}

void KcpSession::Notify(NotifyID id, const void* data, uint32_t length)
{
    if (auto callback = on_notify_) {
        (*callback)(id, static_cast<const uint8_t*>(data), length);
    }
}

// ---- datagrams ------------------------------------------------------------------------------

void KcpSession::UdpSend(const std::shared_ptr<std::string>& datagram)
{
    CHECK(uv_context_->IsOwn());
    if (udp_session_) {
        udp_session_->Send(datagram);
    }
}

std::shared_ptr<std::string> KcpSession::NewDatagram(size_t size)
{
    if (spare_datagrams_.empty()) {
        // Room for any datagram the session sends (the largest MTU it probes for, and the kind
        // byte), so that a spare taken for a longer one than it last carried does not grow again.
        const size_t room = 1 + *std::max_element(mtu_candidates_.begin(), mtu_candidates_.end());
        auto datagram = std::make_shared<std::string>();
        datagram->reserve(std::max(size, room));
        datagram->assign(size, '\0');
        return datagram;
    }
    std::shared_ptr<std::string> datagram = std::move(spare_datagrams_.back());
    spare_datagrams_.pop_back();
    datagram->assign(size, '\0');
    return datagram;
}

void KcpSession::Pack(uint8_t kind, const void* data, size_t length)
{
    CHECK(uv_context_->IsOwn());
    auto datagram = NewDatagram(1 + length);
    (*datagram)[0] = static_cast<char>(kind);
    if (length != 0) {
        std::memcpy(datagram->data() + 1, data, length);
    }
    UdpSend(datagram);
}

void KcpSession::PackNormalPacket(SystemMessageType type, const void* data, size_t length)
{
    CHECK(uv_context_->IsOwn());
    auto datagram = NewDatagram(kSystemHeader + length);
    auto* out = reinterpret_cast<uint8_t*>(datagram->data());
    out[0] = kKindSystem;
    core::detail::WriteLittleEndian32(out + 1, conv_);
    tlv{static_cast<uint16_t>(type), static_cast<uint32_t>(length)}.Encode(out + 5);
    if (length != 0) {
        std::memcpy(out + kSystemHeader, data, length);
    }
    UdpSend(datagram);
}

int KcpSession::OnKcpOutput(const char* data, int length, IKCPCB*, void* user)
{
    static_cast<KcpSession*>(user)->Pack(kKindKcp, data, static_cast<size_t>(length));
    return 0;
}

void KcpSession::KcpSend(const std::string& frames)
{
    CHECK(uv_context_->IsOwn());
    if (!kcp_handle_) {
        return;
    }
    if (frames.size() >= head_len) {
        send_user_protocol(tlv::Decode(reinterpret_cast<const uint8_t*>(frames.data())));
    }
    kcp_handle_->Send(frames.data(), static_cast<uint32_t>(frames.size()));
    TickSoonIfBusy();
    if (GetStatus() != kDead) {
        report_.wait_send = static_cast<uint32_t>(kcp_handle_->GetWaitSnd());
        Notify(NotifyID::kWaitSend, &report_.wait_send, sizeof report_.wait_send);
    }
}

void KcpSession::SendFrame(uint16_t type, const std::string& payload)
{
    std::string frame;
    make_tlv_packet(type, payload.data(), static_cast<int>(payload.size()), frame);
    KcpSend(frame);
}

void KcpSession::OnSended(std::shared_ptr<std::string> datagram)
{
    CHECK(uv_context_->IsOwn());
    HandleSended(datagram ? datagram->size() : 0);
    // Only a datagram nobody else can still read is reused (one the owner sent and still holds
    // is not).
    if (datagram && datagram.use_count() == 1 && datagram->capacity() <= kSpareDatagramCapacity &&
        spare_datagrams_.size() < kSpareDatagrams) {
        spare_datagrams_.push_back(std::move(datagram));
    }
}

// The socket reports on the loop: each datagram is handled at once, in place in the socket's
// receive buffer, not copied or queued as one more task.
void KcpSession::HandleReceive(const uint8_t* bytes, size_t size)
{
    CHECK(uv_context_->IsOwn());
    if (size == 0) {
        return;
    }
    ++received_count_;
    ++received_since_period_report_;
    received_bytes_ += size;
    const uint64_t elapsed = Now() - start_time_;
    if (elapsed > 1000) {
        report_.recv_kbps = Kbps(received_bytes_, elapsed);
    }

    switch (bytes[0]) {
    case kKindReserved:
        return;
    case kKindSystem:
        if (size < kSystemHeader) {
            break;
        }
        {
            const tlv header = tlv::Decode(bytes + 5);
            if (size - kSystemHeader >= header.length && !OnSystemPacket(header, bytes + kSystemHeader)) {
                if (auto callback = on_read_) {
                    (*callback)(header, bytes + kSystemHeader);
                }
            }
        }
        return;
    case kKindKcp:
        OnKcpPacket(bytes + 1, size - 1);
        return;
    case kKindMtuProbe: {
        // Only an echo as long as a probe we sent is an answer: a truncated or padded one says
        // nothing about what the path carries.
        const uint32_t echoed = static_cast<uint32_t>(size - 1);
        if (probing_ && echoed > detected_mtu_ && probed_sizes_.count(echoed) != 0) {
            detected_mtu_ = echoed;
            UpdateMtu(echoed);
        }
        return;
    }
    default:
        break;
    }
    LOG_ERROR << "conv:" << conv_ << ", unknow package type:" << static_cast<int>(bytes[0]);
}

void KcpSession::HandleSended(size_t bytes)
{
    ++sent_count_;
    if (!peer_sends_period_reports_ && sent_count_ % kSentCountEvery == 0) {
        uint8_t payload[4];
        // The message is itself the next datagram counted.
        core::detail::WriteLittleEndian32(payload, static_cast<uint32_t>(sent_count_ + 1));
        PackNormalPacket(SystemMessageType::kSentCount, payload, sizeof payload);
    }
    if (sent_count_ % kReportPeriod == 0) {
        uint8_t payload[8];
        core::detail::WriteLittleEndian32(payload, static_cast<uint32_t>(sent_count_));
        core::detail::WriteLittleEndian32(payload + 4, kReportPeriod);
        PackNormalPacket(SystemMessageType::kPeriodReport, payload, sizeof payload);
    }
    sent_bytes_ += bytes;
    const uint64_t elapsed = Now() - start_time_;
    if (elapsed > 1000) {
        report_.send_kbps = Kbps(sent_bytes_, elapsed);
    }
}

void KcpSession::SendLoss(float loss)
{
    report_.peer_loss_rate = ClampRatio(loss);
    uint8_t payload[4];
    uint32_t bits;
    std::memcpy(&bits, &report_.peer_loss_rate, sizeof bits);
    core::detail::WriteLittleEndian32(payload, bits);
    PackNormalPacket(SystemMessageType::kLossReport, payload, sizeof payload);
}

bool KcpSession::OnSystemPacket(const tlv& header, const uint8_t* payload)
{
    CHECK(uv_context_->IsOwn());
    switch (static_cast<SystemMessageType>(header.type)) {
    case SystemMessageType::kSentCount:
        if (header.length >= 4) {
            const uint32_t count = core::detail::ReadLittleEndian32(payload);
            if (count != 0) {
                // Both counts wrap at 2^32 on the wire, so ours is compared at that width.
                SendLoss(1.0f - static_cast<float>(static_cast<uint32_t>(received_count_)) / static_cast<float>(count));
            }
            OldUpdateLiveTime();
        }
        return true;
    case SystemMessageType::kLossReport:
        if (header.length >= 4) {
            const uint32_t bits = core::detail::ReadLittleEndian32(payload);
            float loss;
            std::memcpy(&loss, &bits, sizeof loss);
            report_.loss_rate = ClampRatio(loss);
            OldUpdateLiveTime();
        }
        return true;
    case SystemMessageType::kKeepAlive:
        OldUpdateLiveTime();
        return true;
    case SystemMessageType::kPeriodReport:
        if (header.length >= 8) {
            const uint32_t count = core::detail::ReadLittleEndian32(payload);
            const uint32_t period = core::detail::ReadLittleEndian32(payload + 4);
            peer_sends_period_reports_ = true;
            // Only when no report was lost in between does the count since the last one cover
            // exactly one period.
            if (period != 0 && last_period_report_count_ == count - period) {
                SendLoss(1.0f - static_cast<float>(received_since_period_report_) / static_cast<float>(period));
            }
            received_since_period_report_ = 0;
            last_period_report_count_ = count;
            OldUpdateLiveTime();
        }
        return true;
    default:
        return false;
    }
}

void KcpSession::RefreshReport()
{
    const IKCPCB* kcp = kcp_handle_->GetKcp();
    if (kcp == nullptr) {
        return;
    }
    report_.srtt = static_cast<uint32_t>(kcp->rx_srtt);
    report_.rttval = static_cast<uint32_t>(kcp->rx_rttval);
    report_.wait_send = static_cast<uint32_t>(kcp_handle_->GetWaitSnd());
    report_.reserved = 0;
    if (report_.srtt != 0) {
        const float window = static_cast<float>(std::min(kcp->snd_wnd, kcp->rmt_wnd)) * (1.0f - report_.loss_rate);
        const uint32_t usable = window > 0.0f ? static_cast<uint32_t>(window) : 0;
        report_.send_estimate = usable / report_.srtt;
    }
}

void KcpSession::OnKcpPacket(const uint8_t* data, size_t length)
{
    CHECK(uv_context_->IsOwn());
    // Once disconnected the stream is not read any more: datagrams still waiting in the socket
    // until the teardown runs may follow a frame dropped as too long, with the framing lost.
    if (!kcp_handle_ || Closing()) {
        return;
    }
    // Datagrams come only from a read of the socket, whose end follows (OnReadEnd): the
    // acknowledgements may wait for it, and the tick is armed there.
    const bool delivered = kcp_handle_->Recv(reinterpret_cast<const char*>(data), static_cast<uint32_t>(length),
                                             stream_buffer_, true);
    RefreshReport();
    Notify(NotifyID::kNetworkReport, &report_, sizeof report_);
    if (!delivered) {
        return;
    }
    stream_data_received_ = true;
    OldUpdateLiveTime();
    ConsumeTlvFrames(stream_buffer_, [this](const tlv& header, const uint8_t* payload) {
        on_user_protocol(header, payload);
        if (!InternalHandleProtocol(header, payload)) {
            if (auto callback = on_read_) {
                (*callback)(header, payload);
            }
        }
    });
    // What is left starts with a frame still incomplete. A peer declaring more than any real
    // frame holds would make the buffer grow without bound while waiting for it.
    if (stream_buffer_.size() >= head_len) {
        const tlv next = tlv::Decode(reinterpret_cast<const uint8_t*>(stream_buffer_.data()));
        if (next.length > kMaxFrameLength) {
            LOG_ERROR << "conv:" << conv_ << ", tlv frame too long, type:" << next.type << ", length:" << next.length;
            stream_buffer_.clear();
            Disconnect();
            FireDisconnect();
        }
    }
}

void KcpSession::OnReadEnd()
{
    if (kcp_handle_) {
        kcp_handle_->FlushAcks();
        TickSoonIfBusy();
    }
}

bool KcpSession::InternalHandleProtocol(const tlv& header, const uint8_t* payload)
{
    switch (header.type) {
    case kTlvTypeIgnored:
        return true;
    case kTlvTypeHeart:
        OnHeart(header, payload);
        return true;
    default:
        return false;
    }
}

void KcpSession::OnHeart(const tlv& header, const uint8_t* payload)
{
    core::Heart heart;
    if (heart.Parse(payload, header.length) != 0) {
        LOG_ERROR << "conv:" << conv_ << "heart parse fail!";
        return;
    }
    const int32_t diff = static_cast<int32_t>(heart_seq_ - heart.seq);
    if (diff > 1) {
        LOG_WARN << "conv:" << conv_ << ", heart delay, diff:" << diff << ",consume time:" << (Now() - heart.send_time);
    }
    NewUpdateLiveTime();
}

// ---- MTU probing ----------------------------------------------------------------------------

void KcpSession::StartMtuDetect()
{
    CHECK(uv_context_->IsOwn());
    probing_ = true;
    for (uint32_t size : mtu_candidates_) {
        MtuDetect(size);
    }
}

void KcpSession::MtuDetect(uint32_t size)
{
    Post(UV_FROM_HERE, [size](KcpSession& self) {
        if (!self.probing_) {
            return;
        }
        std::string probe(size, '\0');
        core::detail::WriteLittleEndian32(reinterpret_cast<uint8_t*>(probe.data()), self.conv_);
        self.probed_sizes_.insert(size);
        self.Pack(kKindMtuProbe, probe.data(), probe.size());
    });
}

void KcpSession::StopMtuDetect()
{
    CHECK(uv_context_->IsOwn());
    probing_ = false;
}

void KcpSession::UpdateMtu(uint32_t mtu)
{
    CHECK(uv_context_->IsOwn());
    LOG_INFO << "conv:" << conv_ << ", update mtu:" << mtu;
    if (!kcp_handle_) {
        return;
    }
    kcp_handle_->SetMtu(mtu);
    // Announce only what the engine took: the device sizes its datagrams by the announcement.
    const IKCPCB* kcp = kcp_handle_->GetKcp();
    if (kcp == nullptr || kcp->mtu != mtu) {
        LOG_ERROR << "conv:" << conv_ << ", mtu not accepted by kcp:" << mtu;
        return;
    }
    Post(UV_FROM_HERE, [mtu](KcpSession& self) {
        core::UpdateMtu record;
        record.mtu = mtu;
        std::string payload(core::UpdateMtu::Len(), '\0');
        record.SerializeToBuffer(payload.data(), payload.size());
        self.SendFrame(kTlvTypeUpdateMtu, payload);
    });
}

// ---- lifecycle ------------------------------------------------------------------------------

void KcpSession::SafeConnect()
{
    CHECK(uv_context_->IsOwn());
    kcp_handle_ = std::make_shared<KcpHandle>(conv_, this, &KcpSession::OnKcpOutput);
    kcp_handle_->SetMtu(mtu_candidates_[0]);
    if (dead_link_ != 0) {
        kcp_handle_->SetDeadLink(dead_link_);
    }
    if (!InitUdpSession()) {
        return;
    }
    std::weak_ptr<KcpSession> weak = weak_from_this();
    udp_session_->AddDatagramCallback(
        [weak](std::shared_ptr<std::string> datagram) {
            if (auto self = weak.lock()) {
                self->OnSended(std::move(datagram));
            }
        },
        [weak](const uint8_t* data, size_t length) {
            if (auto self = weak.lock()) {
                self->HandleReceive(data, length);
            }
        },
        [weak] {
            if (auto self = weak.lock()) {
                self->Post(UV_FROM_HERE, [](KcpSession& session) { session.OnUdpInvalid(); });
            }
        },
        [weak] {
            if (auto self = weak.lock()) {
                self->OnReadEnd();
            }
        });
    // A Disconnect already called (from another thread, its teardown queued behind this task)
    // keeps the status at -1: readers must never see a closed session come back alive.
    StoreStatus(kAlive);
    StartMtuDetect();
    StartTimer();
    TickSoonIfBusy();  // a second connect keeps the timer: the new engine wants its first update
    start_time_ = Now();
}

bool KcpSession::InitUdpSession()
{
    CHECK(uv_context_->IsOwn());
    if (udp_session_) {
        return true;
    }
    LOG_INFO << "conv:" << conv_ << " init udp sessions";
    udp_session_ = std::make_shared<UdpSession>(uv_context_, ip_, port_);
    // No socket at all (the loop is shutting down): as hopeless as ten failed binds.
    const bool opened = udp_session_->Init();
    for (int attempt = 0; opened && attempt < kBindAttempts; ++attempt) {
        const auto [ok, local_port] = udp_session_->Bind(local_address_);
        if (ok) {
            LOG_INFO << "conv:" << conv_ << " udp bind ok, port:" << local_port;
            udp_session_->StartRecv();
            return true;
        }
        LOG_WARN << "conv:" << conv_ << " udp bind fail, retry count:" << attempt;
    }
    LOG_ERROR << "conv:" << conv_ << ", udp bind fail!";
    // An unbound socket would bind itself to any address on its first send: the close segment
    // of the teardown must not leave from an address the session could not take.
    DestroyUdpSession();
    Disconnect();
    FireDisconnect();
    return false;
}

void KcpSession::OnUdpInvalid()
{
    LOG_ERROR << "conv:" << conv_ << ", udp invalid";
    Disconnect();
    FireDisconnect();
}

void KcpSession::SafeDisconnect()
{
    CHECK(uv_context_->IsOwn());
    if (kcp_handle_) {
        kcp_handle_->Close();
        kcp_handle_.reset();
    }
    EndTimer();
    StopMtuDetect();
    if (udp_session_) {
        udp_session_->RemoveCallback();
        DestroyUdpSession();
    }
    status_.store(kClosed);
}

void KcpSession::DestroyUdpSession()
{
    CHECK(uv_context_->IsOwn());
    LOG_INFO << "conv:" << conv_ << " destroy udp sessions";
    udp_session_->Uninit();
    udp_session_.reset();
}

void KcpSession::StartTimer()
{
    CHECK(uv_context_->IsOwn());
    if (timer_) {
        return;
    }
    timer_ = uv_context_->GetResource<uvw::timer_handle>();
    if (!timer_) {
        LOG_ERROR << "conv:" << conv_ << ", timer create fail";
        return;
    }
    std::weak_ptr<KcpSession> weak = weak_from_this();
    timer_->on<uvw::timer_event>([weak](const uvw::timer_event&, uvw::timer_handle&) {
        if (auto self = weak.lock()) {
            self->OnTimer();
        }
    });
    last_tick_armed_ms_.store(0);
    timer_->start(uvw::timer_handle::time{0}, uvw::timer_handle::time{0});
}

// A tick every 10 ms costs a wake-up each (100 a second per session) even while nothing is due.
// Between ticks of an idle engine only the clock changes what a tick does: the silence limits and
// the keepalive, each at an instant known now.
void KcpSession::ScheduleTick(uint64_t now)
{
    if (!timer_) {
        return;
    }
    uint64_t wait = kTimerPeriodMs;
    if (idle_ticks_ && kcp_handle_ && kcp_handle_->Idle() && status_.load() != kDead) {
        const uint64_t silence = now - live_time_;
        wait = kIdleTickMs;
        if (silence <= kUnstableAfterMs) {
            wait = std::min(wait, kUnstableAfterMs + 1 - silence);
        } else if (silence <= kDeadAfterMs) {
            wait = std::min(wait, kDeadAfterMs + 1 - silence);
        }
        const uint32_t since_keepalive = static_cast<uint32_t>(now - keepalive_time_);
        wait = std::min<uint64_t>(wait, since_keepalive >= kKeepAliveMs ? 0 : kKeepAliveMs - since_keepalive);
        wait = std::max(wait, kTimerPeriodMs);
    }
    last_tick_armed_ms_.store(wait);
    timer_->start(uvw::timer_handle::time{wait}, uvw::timer_handle::time{0});
}

void KcpSession::TickSoonIfBusy()
{
    if (timer_ && kcp_handle_ && !kcp_handle_->Idle() && timer_->due_in().count() > kTimerPeriodMs) {
        last_tick_armed_ms_.store(kTimerPeriodMs);
        timer_->start(uvw::timer_handle::time{kTimerPeriodMs}, uvw::timer_handle::time{0});
    }
}

void KcpSession::EndTimer()
{
    CHECK(uv_context_->IsOwn());
    if (!timer_) {
        return;
    }
    timer_->reset();
    timer_->stop();
    timer_->close();
    timer_.reset();
}

void KcpSession::OnTimer()
{
    CHECK(uv_context_->IsOwn());
    const uint64_t now = Now();
    if (CheckStatus() == kDead) {
        if (dead_warned_at_ == 0 || now - dead_warned_at_ >= kDeadWarningEveryMs) {
            LOG_WARN << "conv:" << conv_ << ", session disconnect status dead"
                     << (dead_ticks_unlogged_ ? ", repeated:" + std::to_string(dead_ticks_unlogged_) : std::string());
            dead_warned_at_ = now;
            dead_ticks_unlogged_ = 0;
        } else {
            ++dead_ticks_unlogged_;
        }
        FireDisconnect();
        ScheduleTick(now);
        return;
    }
    if (static_cast<uint32_t>(now - keepalive_time_) >= kKeepAliveMs) {
        keepalive_time_ = now;
        if (stream_data_received_) {
            PackNormalPacket(SystemMessageType::kKeepAlive, nullptr, 0);
            if (PeerAtGate()) {
                core::Heart heart;
                heart.seq = heart_seq_++;
                heart.send_time = now;
                std::string payload(core::Heart::Len(), '\0');
                heart.SerializeToBuffer(payload.data(), payload.size());
                SendFrame(kTlvTypeHeart, payload);
            }
        }
    }
    SafeUpdate();
    ScheduleTick(now);
}

KcpSession::Status KcpSession::CheckStatus()
{
    Status status = kAlive;
    if (!kcp_handle_) {
        status = kDead;
    } else {
        const uint64_t silence = Now() - live_time_;
        const IKCPCB* kcp = kcp_handle_->GetKcp();
        if (silence > kDeadAfterMs) {
            status = kDead;
        } else if (silence > kUnstableAfterMs || (kcp != nullptr && kcp->state == 0xFFFFFFFFu)) {
            status = kUnstable;
        }
    }
    StoreStatus(status);
    return status;
}

void KcpSession::StoreStatus(Status status)
{
    int32_t current = status_.load();
    while (current != kClosed && !status_.compare_exchange_weak(current, status)) {
    }
}

void KcpSession::SafeUpdate()
{
    CHECK(uv_context_->IsOwn());
    if (kcp_handle_) {
        kcp_handle_->Update(uvw2::iclock());
    }
}

bool KcpSession::PeerAtGate() const
{
    // No version object (the ping tool sets none) counts as an older peer: no heartbeats, and
    // any sign of life keeps the link up.
    return brask_version_ != nullptr && brask_version_->IsGreaterOrEqual(core::BraskVersion::kSupportKcpHeartBeat);
}

void KcpSession::OldUpdateLiveTime()
{
    if (!PeerAtGate() && stream_data_received_) {
        live_time_ = Now();
    }
}

void KcpSession::NewUpdateLiveTime()
{
    if (stream_data_received_) {
        live_time_ = Now();
    }
}

}  // namespace orrin::net
