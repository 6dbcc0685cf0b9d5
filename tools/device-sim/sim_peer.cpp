/*
 * Drives the device side of one client's UDP conversation over a KCP engine. Incoming datagrams
 * enter through OnDatagram, which counts them and splits them by their first byte into system
 * messages, KCP segments and MTU probes. KCP bytes gather in a stream buffer, where frames are cut
 * out and handed to the host or answered. Outgoing datagrams of all kinds leave through Out, which
 * counts them and triggers the sent-count reports. The owner must call Tick regularly, since
 * retransmission, keepalives and held probe echoes depend on it.
 */
#include "sim_peer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "pattern.h"
#include "wire.h"

namespace devsim {

namespace {

constexpr int kInitialMtu = 768;
constexpr uint32_t kSentCountEvery = 100;
constexpr uint32_t kHoldProbesMs = 100;

// Unsigned subtraction keeps this right when the millisecond clock wraps: since 0xFFFFFFF0 and now
// 0x10 give 32 ms elapsed.
bool Due(uint32_t now, uint32_t since, uint32_t interval) { return static_cast<uint32_t>(now - since) >= interval; }

std::string Hex(uint64_t v)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

// The engine keeps this object's pointer for its output callback, and Emit is called from here, so
// the host must accept events before it creates a peer.
Peer::Peer(PeerHost& host, const sockaddr_in& address, uint32_t conv, int link)
    : host_(host), address_(address), conv_(conv), link_(link), rx_digest_(kDigestSeed)
{
    kcp_ = ikcp_create(conv, this);
    ikcp_setoutput(kcp_, &Peer::OnKcpOutput);
    // In stream mode KCP joins and splits sends freely, so message borders are lost and ReadFrames
    // has to find the frames by their own headers.
    kcp_->stream = 1;
    ikcp_nodelay(kcp_, 1, 10, 2, 1);
    ikcp_wndsize(kcp_, 512, 4096);
    ikcp_setmtu(kcp_, kInitialMtu);
    mtu_ = kInitialMtu;
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
    host_.Emit("event peer conv=" + std::to_string(conv) + " from=" + ip + ":" + std::to_string(ntohs(address.sin_port)) +
               " link=" + (link == 0 ? "media" : "bs"));
}

Peer::~Peer()
{
    ikcp_release(kcp_);
}

std::string Peer::Tag() const { return " conv=" + std::to_string(conv_); }

// The kind byte goes in front of what KCP built, so a datagram is one byte longer than the
// engine's own: at the initial MTU of 768 it can reach 769 bytes.
int Peer::OnKcpOutput(const char* data, int size, IKCPCB*, void* user)
{
    auto* self = static_cast<Peer*>(user);
    std::string datagram(1, static_cast<char>(kKindKcp));
    datagram.append(data, static_cast<size_t>(size));
    self->Out(datagram);
    return 0;
}

void Peer::Out(const std::string& datagram)
{
    const SimSettings& settings = host_.Settings();
    if (settings.silence) {
        return;
    }
    // Counted before the injected loss: a datagram lost on the way was still sent, which is what
    // lets the client measure that loss.
    ++sent_;
    sent_wire_bytes_ += datagram.size();
    host_.Transmit(*this, datagram);
    // SendSystem comes back through Out, so the report is itself a counted datagram. After
    // datagram 100 it carries 101, its own number; the nested call then raises sent_ to 101, which
    // is no multiple of 100, and the recursion ends.
    if (settings.sys_mode == SysMode::kCount && sent_ % kSentCountEvery == 0) {
        std::string payload;
        Put32(payload, static_cast<uint32_t>(sent_ + 1));
        SendSystem(kSysSentCount, payload);
    }
    // Unlike the count above, the period report carries the number sent before itself: with period
    // 1000 the first says 1000 and travels as datagram 1001. Zero is ruled out first because the
    // modulo would divide by it.
    if (settings.sys_mode == SysMode::kPeriod && settings.period != 0 && sent_ % settings.period == 0) {
        std::string payload;
        Put32(payload, static_cast<uint32_t>(sent_));
        Put32(payload, settings.period);
        SendSystem(kSysPeriodReport, payload);
    }
}

void Peer::SendRaw(const std::string& datagram) { Out(datagram); }

void Peer::SendSystem(uint16_t type, const std::string& payload) { Out(SystemDatagram(conv_, type, payload)); }

void Peer::SendFrame(uint16_t type, const std::string& payload, bool flush)
{
    const std::string frame = Frame(type, payload);
    ikcp_send(kcp_, frame.data(), static_cast<int>(frame.size()));
    ++tx_frames_;
    tx_bytes_ += payload.size();
    if (flush) {
        Flush();
    }
}

void Peer::SendStream(const std::string& bytes)
{
    ikcp_send(kcp_, bytes.data(), static_cast<int>(bytes.size()));
    Flush();
}

void Peer::Flush()
{
    // A flush before the engine's first update sends nothing.
    if (kcp_->updated == 0) {
        ikcp_update(kcp_, static_cast<uint32_t>(MonotonicNs() / 1000000));
    }
    ikcp_flush(kcp_);
}

void Peer::OnDatagram(const uint8_t* data, size_t size, uint32_t now_ms)
{
    if (size == 0) {
        return;
    }
    // Counting comes before the kind is looked at, so probes, unknown kinds and ignored KCP
    // datagrams all weigh in the loss figures.
    ++received_;
    received_wire_bytes_ += size;
    ++received_since_period_;
    if (host_.Settings().trace) {
        host_.Emit("event datagram" + Tag() + " kind=" + std::to_string(data[0]) + " len=" + std::to_string(size));
    }
    switch (data[0]) {
    case kKindSystem:
        if (size >= kSystemHeader) {
            const uint16_t type = Get16(data + 5);
            const uint32_t length = Get32(data + 7);
            if (size - kSystemHeader >= length) {
                OnSystem(type, data + kSystemHeader, length);
            } else {
                host_.Emit("event sys-short" + Tag() + " type=" + std::to_string(type) + " len=" + std::to_string(size));
            }
            return;
        }
        break;
    case kKindKcp:
        if (host_.Settings().kcp_ignore) {
            return;  // a device that lost its KCP side: datagrams arrive and vanish
        }
        OnKcp(data + 1, size - 1, now_ms);
        return;
    case kKindMtuProbe:
        OnProbe(data, size);
        return;
    default:
        break;
    }
    host_.Emit("event kind" + Tag() + " kind=" + std::to_string(data[0]) + " len=" + std::to_string(size));
}

// expected must not be zero, which both callers check. 90 received of 100 gives 0.1; 105 of 100
// gives -0.05 and is clamped to 0.
void Peer::SendLoss(double received, double expected)
{
    double loss = 1.0 - received / expected;
    loss = std::clamp(loss, 0.0, 1.0);
    std::string payload;
    PutFloat(payload, static_cast<float>(loss));
    SendSystem(kSysLossReport, payload);
}

void Peer::OnSystem(uint16_t type, const uint8_t* payload, uint32_t length)
{
    std::string line = "event sys" + Tag() + " type=" + std::to_string(type) + " len=" + std::to_string(length);
    switch (type) {
    case kSysSentCount:
        if (length >= 4) {
            // received_ covers the whole conversation and already includes this report, so a count
            // of 200 with 190 received is answered with a loss of 0.05.
            const uint32_t count = Get32(payload);
            line += " value=" + std::to_string(count) + " received=" + std::to_string(received_);
            if (count != 0) {
                SendLoss(static_cast<double>(received_), count);
            }
        }
        break;
    case kSysLossReport:
        if (length >= 4) {
            char text[32];
            std::snprintf(text, sizeof text, "%.6f", static_cast<double>(GetFloat(payload)));
            line += std::string(" value=") + text;
        }
        break;
    case kSysPeriodReport:
        if (length >= 8) {
            const uint32_t count = Get32(payload);
            const uint32_t period = Get32(payload + 4);
            line += " value=" + std::to_string(count) + " period=" + std::to_string(period) +
                    " received=" + std::to_string(received_since_period_);
            client_sends_period_ = true;
            // Loss is figured only when this report follows the previous one by exactly one
            // period. If reports arrive at 1000 and then 3000 with period 1000,
            // received_since_period_ spans two periods, so no loss is sent. The cast cuts the
            // 64-bit sum to the 32 bits of the wire count, which keeps the match across a wrap.
            if (period != 0 && static_cast<uint32_t>(last_period_count_ + period) == count) {
                SendLoss(static_cast<double>(received_since_period_), period);
            }
            received_since_period_ = 0;
            last_period_count_ = count;
        }
        break;
    default:
        break;
    }
    host_.Emit(line);
}

void Peer::OnKcp(const uint8_t* data, size_t size, uint32_t now_ms)
{
    // The close command is this link's own addition; the engine would reject it as unknown.
    if (size >= kKcpSegmentHeader && data[4] == kKcpCmdClose) {
        host_.Emit("event close" + Tag() + " len=" + std::to_string(size + 1));
        finished_ = true;
        return;
    }
    // The engine measures round trips against current, which would otherwise still hold the time
    // of the last update.
    kcp_->current = now_ms;
    const int ret = ikcp_input(kcp_, reinterpret_cast<const char*>(data), static_cast<long>(size));
    if (ret < 0) {
        host_.Emit("event kcp-reject" + Tag() + " ret=" + std::to_string(ret));
        return;
    }
    for (int peek = ikcp_peeksize(kcp_); peek > 0; peek = ikcp_peeksize(kcp_)) {
        const size_t old = stream_.size();
        stream_.resize(old + static_cast<size_t>(peek));
        const int got = ikcp_recv(kcp_, stream_.data() + old, peek);
        if (got <= 0) {
            stream_.resize(old);
            break;
        }
        stream_.resize(old + static_cast<size_t>(got));
    }
    if (kcp_->ackcount > 0) {
        ikcp_flush(kcp_);
    }
    if (!stream_.empty()) {
        // The keepalive clock starts with the first stream bytes, so the first keepalive comes a
        // full interval later.
        if (!stream_started_) {
            stream_started_ = true;
            last_keepalive_ = now_ms;
        }
        ReadFrames();
    }
}

// Hands on each complete frame in order and keeps an incomplete tail for the next datagram. The
// payload pointers lead into stream_, so nothing called from OnFrame may change that buffer or
// destroy this peer.
void Peer::ReadFrames()
{
    size_t offset = 0;
    while (!finished_ && stream_.size() - offset >= kFrameHeader) {
        const auto* head = reinterpret_cast<const uint8_t*>(stream_.data() + offset);
        const uint16_t type = Get16(head);
        const uint32_t length = Get32(head + 2);
        // Checked before waiting for the payload, as stream_ would otherwise grow towards whatever
        // length the client claims.
        if (length > kMaxFrameLength) {
            host_.Emit("event frame-limit" + Tag() + " type=" + std::to_string(type) + " len=" + std::to_string(length));
            finished_ = true;
            break;
        }
        if (stream_.size() - offset - kFrameHeader < length) {
            break;
        }
        OnFrame(type, head + kFrameHeader, length);
        offset += kFrameHeader + length;
    }
    stream_.erase(0, offset);
}

// MTU and heartbeat frames return early and stay out of the receive counters and the digest, which
// cover the other frames in arrival order.
void Peer::OnFrame(uint16_t type, const uint8_t* payload, uint32_t length)
{
    const SimSettings& settings = host_.Settings();
    switch (type) {
    case kFrameUpdateMtu:
        if (length >= 4) {
            const uint32_t mtu = Get32(payload);
            const bool applied = ikcp_setmtu(kcp_, static_cast<int>(mtu)) == 0;
            if (applied) {
                mtu_ = mtu;
            }
            host_.Emit("event mtu" + Tag() + " value=" + std::to_string(mtu) + " applied=" + (applied ? "1" : "0"));
        }
        return;
    case kFrameHeart: {
        const bool echo = EchoesHeartbeats(settings.version);
        ++hearts_;
        std::string line = "event heart" + Tag() + " len=" + std::to_string(length);
        if (length >= 12) {
            line += " seq=" + std::to_string(Get32(payload)) + " send_time=" + std::to_string(Get64(payload + 4));
        }
        host_.Emit(line + " echoed=" + (echo ? "1" : "0"));
        if (echo) {
            SendFrame(type, std::string(reinterpret_cast<const char*>(payload), length));
        }
        return;
    }
    default:
        break;
    }
    ++rx_frames_;
    rx_bytes_ += length;
    rx_digest_ = DigestFrame(rx_digest_, type, payload, length);
    if (type == kFrameMessage) {
        host_.OnMessage(*this, payload, length);
    } else if (type == kFrameVideo || type == kFrameAudio) {
        host_.OnMedia(*this, type, payload, length);
    }
    if (settings.trace) {
        // Short frames also as their bytes, so a test can check them exactly.
        constexpr size_t kShownBytes = 256;
        std::string line = "event frame" + Tag() + " type=" + std::to_string(type) + " len=" + std::to_string(length);
        if (length <= kShownBytes) {
            line += " hex=" + ToHex(std::string(reinterpret_cast<const char*>(payload), length));
        }
        host_.Emit(line);
    }
    if (settings.echo_frames) {
        SendFrame(type, std::string(reinterpret_cast<const char*>(payload), length));
    }
}

void Peer::OnProbe(const uint8_t* data, size_t size)
{
    const SimSettings& settings = host_.Settings();
    std::string echo(reinterpret_cast<const char*>(data), size);
    const char* action = "echo";
    switch (settings.mtu_mode) {
    case MtuMode::kEcho:
        break;
    case MtuMode::kIgnore:
        action = "ignore";
        echo.clear();
        break;
    case MtuMode::kTruncate:
        action = "truncate";
        // With mtu_param 8 a 1000-byte probe comes back as 992 bytes; one too short to lose that
        // much keeps its kind byte.
        echo.resize(size > settings.mtu_param + 1 ? size - settings.mtu_param : 1);
        break;
    case MtuMode::kLimit:
        if (size - 1 > settings.mtu_param) {
            action = "ignore";
            echo.clear();
        }
        break;
    case MtuMode::kReverse:
        action = "hold";
        // The wait is timed from the first held probe on the monotonic clock, so the now_ms given
        // to Tick must come from the same clock.
        if (held_probes_.empty()) {
            first_held_ms_ = static_cast<uint32_t>(MonotonicNs() / 1000000);
        }
        held_probes_.push_back(echo);
        echo.clear();
        break;
    }
    host_.Emit("event probe" + Tag() + " len=" + std::to_string(size) + " action=" + action);
    if (!echo.empty()) {
        Out(echo);
    }
    if (held_probes_.size() >= 3) {
        FlushHeldProbes();
    }
}

void Peer::FlushHeldProbes()
{
    std::sort(held_probes_.begin(), held_probes_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& probe : held_probes_) {
        Out(probe);
    }
    held_probes_.clear();
}

uint32_t Peer::Tick(uint32_t now_ms)
{
    if (!held_probes_.empty() && Due(now_ms, first_held_ms_, kHoldProbesMs)) {
        FlushHeldProbes();
    }
    const uint32_t keepalive = host_.Settings().keepalive_ms;
    if (stream_started_ && keepalive != 0 && Due(now_ms, last_keepalive_, keepalive)) {
        // Taken from now rather than advanced by the interval, so a late Tick does not cause a
        // burst of catch-up keepalives.
        last_keepalive_ = now_ms;
        SendSystem(kSysKeepAlive, {});
    }
    ikcp_update(kcp_, now_ms);
    // ikcp_check gives an absolute time no earlier than now, so the difference is the wait in
    // milliseconds; the cap asks for the next call within 10 ms even when the engine is idle.
    const uint32_t next = ikcp_check(kcp_, now_ms) - now_ms;
    return std::min<uint32_t>(next, 10);
}

std::string Peer::Stats() const
{
    std::ostringstream out;
    out << "conv=" << conv_ << " tx_dgrams=" << sent_ << " rx_dgrams=" << received_ << " rx_frames=" << rx_frames_
        << " rx_bytes=" << rx_bytes_ << " rx_digest=" << Hex(rx_digest_) << " tx_frames=" << tx_frames_
        << " tx_bytes=" << tx_bytes_ << " mtu=" << mtu_ << " hearts=" << hearts_
        << " wait_send=" << ikcp_waitsnd(kcp_) << " tx_wire_bytes=" << sent_wire_bytes_
        << " rx_wire_bytes=" << received_wire_bytes_;
    return out.str();
}

bool EchoesHeartbeats(const std::string& version)
{
    static constexpr uint64_t kGate[4] = {3, 0, 870, 30109};
    uint64_t parts[4] = {};
    std::istringstream in(version);
    std::string part;
    for (int i = 0; i < 4 && std::getline(in, part, '.'); ++i) {
        const bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        // Any nineteen digits fit in 64 bits, so stoull cannot throw for range; longer parts are
        // cut to that.
        parts[i] = digits ? std::stoull(part.substr(0, 19)) : 0;
    }
    return !std::lexicographical_compare(parts, parts + 4, kGate, kGate + 4);
}

}  // namespace devsim
