/*
 * Runs the network side of the simulated device: one poll loop serves two UDP ports, the WebSocket
 * connections on TCP, a stream of text commands and the timers. A datagram passes the scripted
 * loss, is matched to a Peer by link and source address, and comes back through OnMessage or
 * OnMedia to the device layer; WebSocket traffic reaches the same layer without a Peer. The newest
 * client is tracked across both kinds of wire, and commands and paced runs are aimed at it. Open
 * has to succeed before Run, which works on the sockets it bound. Replies and events share
 * standard output, one line each.
 */
#include "sim_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#include "common/sdk/protocol/pb_lite/qor_common.pb.h"
#include "pattern.h"
#include "wire.h"

namespace devsim {

namespace {

// Larger than the biggest UDP payload IPv4 can carry (65507 bytes), so recvfrom never cuts a
// datagram short.
constexpr size_t kMaxDatagram = 65536;
// 8 MiB asked for in each direction; the kernel may grant less under its own limit.
constexpr int kSocketBuffer = 8 << 20;

// The cut to 32 bits wraps after about 49.7 days of uptime, so these times are to be compared by
// difference. Run derives the time for a peer's Tick the same way, which keeps reads and timers on
// one clock.
uint32_t NowMs() { return static_cast<uint32_t>(MonotonicNs() / 1000000); }

uint64_t Key(int link, const sockaddr_in& address)
{
    return (static_cast<uint64_t>(link) << 48) | (static_cast<uint64_t>(address.sin_addr.s_addr) << 16) |
           address.sin_port;
}

// Empty parts are left out, so repeated spaces in a command do no harm and "100,,200" gives two
// parts.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) {
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    return parts;
}

// Succeeds only if the whole text is a number that fits T: "", "+5", " 5" and, for an unsigned T,
// "-1" all fail. With trailing text such as "12x" the result is false although value already holds
// 12, so value means something only after true.
template <typename T>
bool ParseNumber(const std::string& text, T& value)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// Takes 0 to 100 and yields 0 to 1: "2.5" becomes 0.025. The range test is written as a negated
// "inside" so that NaN, which fails every comparison, is refused too.
bool ParseProbability(const std::string& percent, double& value)
{
    char* end = nullptr;
    const double v = std::strtod(percent.c_str(), &end);
    if (end == percent.c_str() || *end != '\0' || !(v >= 0 && v <= 100)) {
        return false;
    }
    value = v / 100.0;
    return true;
}

// Leaves value alone for any other word, so a caller may pass a live setting directly.
bool ParseSwitch(const std::string& text, bool& value)
{
    if (text == "on" || text == "off") {
        value = text == "on";
        return true;
    }
    return false;
}

}  // namespace

// Both directions draw their losses from this one generator, so a seed repeats a loss pattern only
// if datagrams come and go in the same order.
Endpoint::Endpoint(uint64_t seed) : rng_(seed), rx_buffer_(kMaxDatagram) {}

// Peers hold a reference to this endpoint and go first, while its sockets are still open.
Endpoint::~Endpoint()
{
    peers_.clear();
    ws_.Stop();
    CloseAll();
}

// Also cleans up after a BindAll that failed halfway, and may run more than once: closed
// descriptors become -1 and are skipped next time. The WebSocket side stops before tcp_fd_ is
// closed because it was started on that descriptor.
void Endpoint::CloseAll()
{
    for (int& fd : fds_) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    ws_.Stop();
    if (tcp_fd_ >= 0) {
        close(tcp_fd_);
        tcp_fd_ = -1;
    }
}

namespace {

// A socket bound to address:port, or -1 with the reason in error.
int BindSocket(int kind, const sockaddr_in& local, std::string& error)
{
    // Non-blocking is essential: ReceiveAll reads until recvfrom fails, and a blocking socket
    // would stall the whole loop there.
    const int fd = socket(AF_INET, kind | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (kind == SOCK_DGRAM) {
        // Large buffers: a burst of a fast stream must not be lost in the kernel, where the loss
        // would no longer be the scripted one.
        const int size = kSocketBuffer;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    } else {
        // A simulator restarted on its port (a device rebooting) finds the connections of the
        // one before it in TIME_WAIT there.
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        error = std::string("bind ") + std::to_string(ntohs(local.sin_port)) + ": " + std::strerror(errno);
        // Closed only after the message is built, since close may overwrite errno.
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Takes UDP P for media, TCP P for WebSocket and UDP P+1 for business. With port 0 the system
// picks P: if it gives 40000, the others must be TCP 40000 and UDP 40001. On failure the sockets
// opened so far stay open for CloseAll.
bool Endpoint::BindAll(const std::string& address, uint16_t port, std::string& error)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        error = "bad address " + address;
        return false;
    }
    fds_[kLinkMedia] = BindSocket(SOCK_DGRAM, local, error);
    if (fds_[kLinkMedia] < 0) {
        return false;
    }
    // Writes the port really bound back into local, which the TCP bind below reuses; with port 0
    // it would otherwise get a different port.
    socklen_t length = sizeof local;
    getsockname(fds_[kLinkMedia], reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    // P+1 would wrap to 0 in 16 bits, and the business socket would land on a port of the system's
    // choosing.
    if (port_ == 65535) {
        error = "no port above " + std::to_string(port_);
        return false;
    }
    // The WebSocket side listens on TCP P: held from now on so nobody else takes it.
    tcp_fd_ = BindSocket(SOCK_STREAM, local, error);
    // A failed TCP bind is not returned here: it falls through, the business bind is skipped, and
    // error keeps the TCP reason.
    if (tcp_fd_ >= 0 && !ws_.Start(tcp_fd_, error)) {
        return false;
    }
    local.sin_port = htons(static_cast<uint16_t>(port_ + 1));
    fds_[kLinkBusiness] = tcp_fd_ < 0 ? -1 : BindSocket(SOCK_DGRAM, local, error);
    return fds_[kLinkBusiness] >= 0;
}

bool Endpoint::Open(const std::string& address, uint16_t port, std::string& error)
{
    // With a chosen port the caller knows it is free; otherwise try system-chosen ports until
    // one has both neighbours free.
    for (int attempt = 0; attempt < (port == 0 ? 64 : 1); ++attempt) {
        if (BindAll(address, port, error)) {
            return true;
        }
        // Frees what this attempt did bind before the next one; after the last attempt, error
        // still tells why that one failed.
        CloseAll();
    }
    return false;
}

// write may take only part of a line, so the rest is retried until all is out. Any failure but an
// interrupted call ends Run through quit_.
void Endpoint::Emit(const std::string& line)
{
    std::string out = line + "\n";
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            quit_ = true;  // nobody listens any more
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Draws lie in [0, 1), so a probability of 1 loses every datagram. At 0 nothing is drawn, and the
// generator does not advance while loss is off.
bool Endpoint::Lose(double probability)
{
    return probability > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < probability;
}

// Sends from the socket of the peer's own link, so the client sees the answer come from the port
// it wrote to. dropped_out_ counts the scripted losses alone, not what the socket refuses.
void Endpoint::Transmit(const Peer& peer, const std::string& datagram)
{
    if (Lose(settings_.loss_out)) {
        ++dropped_out_;
        return;
    }
    // A full socket buffer drops the datagram like a congested network would.
    sendto(fds_[peer.Link()], datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&peer.Address()),
           sizeof(sockaddr_in));
}

// A WebSocket connection carries both links and so answers for either. When none is open, the
// link's latest KCP peer is used; if that one has been erased the result is null, with no fallback
// to an older peer.
Channel* Endpoint::LatestOn(int link)
{
    if (latest_is_ws_) {
        if (Channel* channel = ws_.Latest()) {
            return channel;
        }
    }
    const auto it = peers_.find(latest_on_[link]);
    return it == peers_.end() ? nullptr : it->second.get();
}

// The map is keyed by address, so this walks it. Ids come from one counter for all channels, so a
// KCP peer and a WebSocket connection cannot share one.
Channel* Endpoint::FindChannel(uint64_t id)
{
    for (auto& [key, peer] : peers_) {
        if (peer->Id() == id) {
            return peer.get();
        }
    }
    return ws_.FindChannel(id);
}

// A client counts as the latest from the moment it connects, before it has sent anything.
void Endpoint::OnWsOpen(Channel&) { latest_is_ws_ = true; }

void Endpoint::OnWsMessage(Channel& channel, const uint8_t* data, uint32_t length)
{
    // Set again because a datagram on either UDP port clears it. Raw media frames, which come
    // through OnWsMedia, leave it as it is.
    latest_is_ws_ = true;
    device_.OnMessage(channel, data, length);
}

void Endpoint::OnMessage(Peer& peer, const uint8_t* payload, uint32_t length) { device_.OnMessage(peer, payload, length); }

void Endpoint::OnMedia(Peer& peer, uint16_t type, const uint8_t* payload, uint32_t length)
{
    device_.OnMedia(peer, type, payload, length);
}

void Endpoint::OnWsMedia(Channel& channel, uint16_t type, const uint8_t* data, uint32_t length)
{
    device_.OnMedia(channel, type, data, length);
}

void Endpoint::Drop(Channel& peer)
{
    if (peer.Link() == kLinkBoth) {
        ws_.Close(peer.Conv(), 1001);
    } else {
        // Only marked here: the request usually comes from inside the peer's own OnDatagram, and
        // erasing the peer now would destroy an object whose method is still running.
        // Endpoint::OnDatagram erases it once that call has returned.
        drop_after_read_ = peer.Id();
    }
}

// The KCP peer heard from last on either link; null once it is erased, until another datagram is
// accepted.
Peer* Endpoint::Latest()
{
    const auto it = peers_.find(latest_key_);
    return it == peers_.end() ? nullptr : it->second.get();
}

// Order matters here: scripted loss comes first, then conversations already dropped or closed are
// filtered out, and only then may a peer be created. Otherwise a late datagram of an ended
// conversation would bring it back to life.
void Endpoint::OnDatagram(int link, const sockaddr_in& from, const uint8_t* data, size_t size, uint32_t now_ms)
{
    if (Lose(settings_.loss_in)) {
        ++dropped_in_;
        return;
    }
    const uint64_t key = Key(link, from);
    auto it = peers_.find(key);
    // Every kind but 2 names the conversation right after the kind byte.
    const bool has_conv = size >= 5 && data[0] != kKindReserved;
    // The 0 is only a filler: conv is used below only where has_conv holds.
    const uint32_t conv = has_conv ? Get32(data + 1) : 0;
    if (has_conv && dropped_convs_.count({key, conv}) != 0) {
        return;  // a conversation the device forgot: nothing answers it
    }
    // Reported but not answered. The address key is remembered together with the number, so
    // another client port may still use the same number.
    if (has_conv && closed_convs_.count({key, conv}) != 0) {
        Emit("event after-close conv=" + std::to_string(conv) + " kind=" + std::to_string(data[0]) +
             " len=" + std::to_string(size));
        return;
    }
    // A new number from a known address replaces the old peer: with conversation 7 there, a
    // datagram naming 8 erases 7 and starts 8, without counting a close. A datagram that names
    // none is handed to the address's present peer, and is stray if there is none.
    if (it == peers_.end() || (has_conv && it->second->Conv() != conv)) {
        if (!has_conv) {
            Emit("event stray kind=" + std::to_string(size ? data[0] : -1) + " len=" + std::to_string(size));
            return;
        }
        peers_.erase(key);
        it = peers_.emplace(key, std::make_unique<Peer>(*this, from, conv, link)).first;
    }
    // Updated before the datagram is read, so that a LatestOn call made while it is handled
    // already finds this peer.
    latest_key_ = key;
    latest_on_[link] = key;
    latest_is_ws_ = false;
    Peer& peer = *it->second;
    peer.OnDatagram(data, size, now_ms);
    // Tested before Finished, so a dropped conversation is neither counted in closes_ nor reported
    // later as after-close. The number is read before the erase, which ends the life of peer.
    if (drop_after_read_ == peer.Id()) {
        drop_after_read_.reset();
        dropped_convs_.insert({key, peer.Conv()});
        peers_.erase(it);
        return;
    }
    if (peer.Finished()) {
        closed_convs_.insert({key, peer.Conv()});
        ++closes_;
        peers_.erase(it);
    }
}

// Empties the socket in one go, with a single now_ms for the batch. A datagram of length 0 is a
// valid read and is passed on; only a negative result ends the loop.
void Endpoint::ReceiveAll(int link, uint32_t now_ms)
{
    for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(fds_[link], rx_buffer_.data(), rx_buffer_.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) {
            return;  // EAGAIN, or an ICMP error of an earlier send: nothing to read now
        }
        OnDatagram(link, from, rx_buffer_.data(), static_cast<size_t>(n), now_ms);
    }
}

// Sends the paced frames that are due and returns when the next one is, in monotonic ns, or
// UINT64_MAX with nothing to wait for. sizes must not be empty, as it is indexed by a remainder;
// PeerCommand sees to that.
uint64_t Endpoint::RunPace(uint64_t now_ns)
{
    // Video and audio go to the stream once a client has connected one (after its head, as the
    // generated stream's frames do); everything else to the latest client.
    const bool media = pace_ && (pace_->type == kFrameVideo || pace_->type == kFrameAudio);
    Channel* stream = media ? device_.StreamChannel() : nullptr;
    Channel* peer = stream != nullptr ? stream : latest_is_ws_ ? static_cast<Channel*>(ws_.Latest()) : Latest();
    // Without a client the run is paused, not cancelled: next_ns stays put, so the overdue frames
    // go out in a burst when a client appears.
    if (!pace_ || peer == nullptr) {
        return UINT64_MAX;
    }
    Pace& pace = *pace_;
    // Due times advance by the interval, not from the time of sending, so a late wake-up does not
    // lower the average rate. At 10 ms intervals, waking 25 ms after the first due time sends the
    // frames due at 0, 10 and 20 ms and leaves 30 ms as the next.
    while (pace.sent < pace.count && now_ns >= pace.next_ns) {
        // The list is gone through in rounds: sizes 5000,800,800 make frames 0, 3 and 6 the large
        // ones. Smaller sizes are raised to make room for the stamp.
        const uint32_t size = std::max<uint32_t>(pace.sizes[pace.sent % pace.sizes.size()], kStampLength);
        std::string payload(size, '\0');
        auto* bytes = reinterpret_cast<uint8_t*>(payload.data());
        FillPattern(pace.seed, pace.sent, bytes + kStampLength, size - kStampLength);
        // Taken after the pattern is filled in, so that work does not count as latency. The time
        // fills bytes 0 to 7, the frame's index bytes 8 to 11, and the pattern begins at
        // kStampLength.
        const uint64_t stamp = MonotonicNs();
        std::memcpy(bytes, &stamp, 8);  // host order: the reader is on the same machine
        std::memcpy(bytes + 8, &pace.sent, 4);
        if (stream != nullptr) {
            // The first size of the list is the key frame of each round.
            device_.SendStreamFrame(*stream, pace.type, payload, pace.sent % pace.sizes.size() == 0);
        } else if (peer->Link() == kLinkBoth && media) {
            // Over WebSocket a raw frame is the message right after its head notification.
            qor_protobuf::CommonMessage head;
            head.set_type(2);
            head.set_sub_type(pace.type == kFrameVideo ? 20002 : 20003);
            peer->SendFrame(kFrameMessage, head.SerializeAsString());
            peer->SendFrame(pace.type, payload);
        } else {
            peer->SendFrame(pace.type, payload);
        }
        ++pace.sent;
        pace.next_ns += pace.interval_ns;
    }
    // Also reached at once by a count of 0. The event is built before the reset, which destroys
    // what pace refers to.
    if (pace.sent >= pace.count) {
        Emit("event pace-done sent=" + std::to_string(pace.sent));
        pace_.reset();
        return UINT64_MAX;
    }
    return pace.next_ns;
}

// Tries the endpoint's own names first, then the peer and WebSocket commands, then the device.
// SetCommand comes last because it is the one that refuses unknown names.
std::string Endpoint::Command(const std::string& line)
{
    std::vector<std::string> args = Split(line, ' ');
    if (args.empty()) {
        return "err empty command";
    }
    const std::string name = args.front();
    args.erase(args.begin());
    if (name == "quit") {
        quit_ = true;
        return "ok quit";
    }
    if (name == "stats") {
        std::string reply = "ok stats peers=" + std::to_string(peers_.size()) + " closes=" + std::to_string(closes_) +
                            " dropped_in=" + std::to_string(dropped_in_) + " dropped_out=" + std::to_string(dropped_out_);
        if (Peer* peer = Latest()) {
            reply += " " + peer->Stats();
        }
        return reply;
    }
    static const std::set<std::string> kPeerCommands = {"send", "stream", "gen", "pace", "raw", "sysmsg", "probe"};
    if (kPeerCommands.count(name) != 0) {
        return PeerCommand(name, args);
    }
    if (name == "ws") {
        return ws_.Command(args);
    }
    if (name == "drop") {
        // The device forgets the latest conversation of a link without a word: the client hears
        // nothing from it any more.
        const int link = !args.empty() && args[0] == "media" ? kLinkMedia : kLinkBusiness;
        // Any word but "media" has given the business link above; this check refuses the wrong
        // ones before link is used.
        if (args.size() != 1 || (args[0] != "bs" && args[0] != "media")) {
            return "err usage: drop bs|media";
        }
        const auto it = peers_.find(latest_on_[link]);
        if (it == peers_.end()) {
            return "err no peer on " + args[0];
        }
        const uint32_t conv = it->second->Conv();
        // Unlike Drop, this can erase at once: Run handles commands after the reads, when no peer
        // is in the middle of one.
        dropped_convs_.insert({it->first, conv});
        peers_.erase(it);
        return "ok drop conv=" + std::to_string(conv);
    }
    if (std::string reply; device_.Command(name, args, reply)) {
        return reply;
    }
    return SetCommand(name, args);
}

// loss, mtu and sys parse into locals and store only when every argument is good, so a refused
// command leaves the earlier settings in force.
std::string Endpoint::SetCommand(const std::string& name, std::vector<std::string>& args)
{
    const std::string usage = "err usage: ";
    bool ok = false;
    if (name == "loss") {
        ok = args.size() == 1 || args.size() == 2;
        double in = 0;
        double out = 0;
        // One figure serves both directions: "loss 5" sets 0.05 in and out, "loss 5 0" loses
        // inbound datagrams alone. ok comes first in the chain because it guards args[0].
        ok = ok && ParseProbability(args[0], in) && ParseProbability(args.size() == 2 ? args[1] : args[0], out);
        if (!ok) {
            return usage + "loss <percent> [<outbound percent>]";
        }
        settings_.loss_in = in;
        settings_.loss_out = out;
    } else if (name == "kcp") {
        // "kcp off": KCP datagrams are dropped unread, everything else still answered.
        bool on = true;
        if (args.size() != 1 || !ParseSwitch(args[0], on)) {
            return usage + "kcp on|off";
        }
        settings_.kcp_ignore = !on;
    } else if (name == "silence" || name == "echo" || name == "trace") {
        bool& flag = name == "silence" ? settings_.silence : name == "echo" ? settings_.echo_frames : settings_.trace;
        if (args.size() != 1 || !ParseSwitch(args[0], flag)) {
            return usage + name + " on|off";
        }
    } else if (name == "mtu") {
        const std::string mode = args.empty() ? "" : args[0];
        uint32_t param = 0;
        const bool needs_param = mode == "truncate" || mode == "limit";
        // Only truncate and limit take a number, and they require it; "mtu echo 1200" is refused.
        // The other modes store a parameter of 0.
        ok = needs_param ? args.size() == 2 && ParseNumber(args[1], param) : args.size() == 1;
        static const std::map<std::string, MtuMode> kModes = {{"echo", MtuMode::kEcho},
                                                                {"ignore", MtuMode::kIgnore},
                                                                {"truncate", MtuMode::kTruncate},
                                                                {"limit", MtuMode::kLimit},
                                                                {"reverse", MtuMode::kReverse}};
        const auto it = kModes.find(mode);
        if (!ok || it == kModes.end()) {
            return usage + "mtu echo|ignore|reverse|truncate <bytes>|limit <bytes>";
        }
        settings_.mtu_mode = it->second;
        settings_.mtu_param = param;
    } else if (name == "version") {
        if (args.size() > 1) {
            return usage + "version [<a.b.c.d>]";
        }
        // Without an argument this is a query. The reply also tells whether heartbeats are echoed
        // under the version now set.
        if (args.size() == 1) {
            settings_.version = args[0];
        }
        return "ok version " + settings_.version + " heartbeat=" + (EchoesHeartbeats(settings_.version) ? "1" : "0");
    } else if (name == "sys") {
        static const std::map<std::string, SysMode> kModes = {
            {"none", SysMode::kNone}, {"count", SysMode::kCount}, {"period", SysMode::kPeriod}};
        const auto it = args.empty() ? kModes.end() : kModes.find(args[0]);
        // Starts from the present value, so "sys period" without a number changes the mode and
        // keeps the period.
        uint32_t period = settings_.period;
        ok = it != kModes.end() && (args.size() == 1 || (args.size() == 2 && ParseNumber(args[1], period)));
        if (!ok) {
            return usage + "sys none|count|period [<datagrams>]";
        }
        settings_.sys_mode = it->second;
        settings_.period = period;
    } else if (name == "keepalive") {
        if (args.size() != 1 || !ParseNumber(args[0], settings_.keepalive_ms)) {
            return usage + "keepalive <ms>";
        }
    } else {
        return "err unknown command " + name;
    }
    return "ok " + name;
}

std::string Endpoint::PeerCommand(const std::string& name, std::vector<std::string>& args)
{
    Peer* peer = Latest();
    // A paced run also goes to a WebSocket client; the other commands speak KCP.
    const bool to_ws = name == "pace" && latest_is_ws_ && ws_.Latest() != nullptr;
    // Past this point peer can be null only for a pace that goes to a WebSocket client, and the
    // pace branch does not touch it; the others use it unchecked.
    if (peer == nullptr && !to_ws) {
        return "err no peer";
    }
    const std::string usage = "err usage: ";
    uint16_t type = 0;
    std::string bytes;
    if (name == "send" || name == "sysmsg") {
        if (args.size() < 1 || args.size() > 2 || !ParseNumber(args[0], type) ||
            (args.size() == 2 && !ParseHex(args[1], bytes))) {
            return usage + name + " <type> [<hex payload>]";
        }
        if (name == "send") {
            peer->SendFrame(type, bytes);
        } else {
            peer->SendSystem(type, bytes);
        }
    } else if (name == "stream") {
        if (args.size() != 1 || !ParseHex(args[0], bytes) || bytes.empty()) {
            return usage + "stream <hex bytes>";
        }
        peer->SendStream(bytes);
    } else if (name == "raw") {
        if (args.size() != 1 || !ParseHex(args[0], bytes) || bytes.empty()) {
            return usage + "raw <hex datagram>";
        }
        peer->SendRaw(bytes);
    } else if (name == "probe") {
        uint32_t length = 0;
        if (args.size() != 1 || !ParseNumber(args[0], length) || length < 5 || length > kMaxDatagram) {
            return usage + "probe <datagram length, at least 5>";
        }
        // The kind byte and the 4-byte conversation number, then zeros up to the length: "probe
        // 1200" adds 1195 of them. The minimum of 5 keeps the resize from cutting into the number.
        std::string probe(1, static_cast<char>(kKindMtuProbe));
        Put32(probe, peer->Conv());
        probe.resize(length, '\0');
        peer->SendRaw(probe);
    } else if (name == "gen") {
        uint32_t size = 0;
        uint32_t count = 0;
        uint64_t seed = 1;
        if (args.size() < 3 || args.size() > 4 || !ParseNumber(args[0], type) || !ParseNumber(args[1], size) ||
            !ParseNumber(args[2], count) || (args.size() == 4 && !ParseNumber(args[3], seed)) ||
            size > kMaxFrameLength) {
            return usage + "gen <type> <size> <count> [<seed>]";
        }
        // One buffer is refilled for every frame while earlier ones may still be queued, so
        // SendFrame must be done with it by the time it returns.
        std::string payload(size, '\0');
        for (uint32_t i = 0; i < count; ++i) {
            FillPattern(seed, i, reinterpret_cast<uint8_t*>(payload.data()), size);
            peer->SendFrame(type, payload, false);
        }
        peer->Flush();  // small frames share datagrams
    } else {  // pace
        Pace pace;
        double fps = 0;
        if (args.size() >= 4) {
            fps = std::strtod(args[1].c_str(), nullptr);
            for (const auto& size : Split(args[3], ',')) {
                uint32_t value = 0;
                if (!ParseNumber(size, value) || value > kMaxFrameLength) {
                    // One bad size voids the list, so "800,x,900" fails the empty check below
                    // instead of running with part of it.
                    pace.sizes.clear();
                    break;
                }
                pace.sizes.push_back(value);
            }
        }
        // The upper bound on fps keeps the interval at 10000 ns or more, so it can never round to
        // 0; the negated form also turns away NaN.
        if (args.size() < 4 || args.size() > 5 || !ParseNumber(args[0], pace.type) || !(fps > 0 && fps <= 100000) ||
            !ParseNumber(args[2], pace.count) || pace.sizes.empty() ||
            (args.size() == 5 && !ParseNumber(args[4], pace.seed))) {
            return usage + "pace <type> <fps> <count> <size>[,<size>...] [<seed>]";
        }
        // 30 fps gives 33333333 ns; the fraction is cut off.
        pace.interval_ns = static_cast<uint64_t>(1e9 / fps);
        pace.next_ns = MonotonicNs();
        // Replaces a run still in progress, for which no pace-done is emitted. The first frame is
        // due at once.
        pace_ = pace;
    }
    return "ok " + name;
}

// Each round does the timed work, sleeps until the earliest next due time or an event, then reads
// the UDP sockets, the WebSocket side and last the commands. It ends on quit, at the end of the
// input, when standard output fails or on a poll error.
void Endpoint::Run(int input_fd)
{
    fcntl(input_fd, F_SETFL, fcntl(input_fd, F_GETFL) | O_NONBLOCK);
    std::string pending;
    bool input_open = true;
    while (!quit_) {
        const uint64_t now_ns = MonotonicNs();
        // The sleep is at most 10 ms, even when nothing is due.
        uint64_t wake_ns = now_ns + 10'000'000ull;
        for (auto& [key, peer] : peers_) {
            // A peer's Tick returns a delay in ms, while RunPace and the device's Tick return
            // absolute ns, so only this one is added to now_ns: a 3 becomes now plus 3000000.
            wake_ns = std::min<uint64_t>(wake_ns, now_ns + peer->Tick(static_cast<uint32_t>(now_ns / 1000000)) * 1000000ull);
        }
        wake_ns = std::min(wake_ns, RunPace(now_ns));
        wake_ns = std::min(wake_ns, device_.Tick(now_ns));
        // Something already overdue gives a wait of 0; the plain unsigned difference would wrap to
        // a huge one.
        const uint64_t wait_ns = wake_ns > now_ns ? wake_ns - now_ns : 0;
        const timespec timeout{static_cast<time_t>(wait_ns / 1000000000ull), static_cast<long>(wait_ns % 1000000000ull)};
        // The order is fixed: slots 0 and 1 are indexed by link below, slot 2 is the command
        // input, and the WebSocket descriptors follow. poll ignores a descriptor of -1.
        std::vector<pollfd> fds = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}, {input_open ? input_fd : -1, POLLIN, 0}};
        ws_.PollFds(fds);
        if (ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0 && errno != EINTR) {
            Emit("event fatal poll " + std::string(std::strerror(errno)));
            return;
        }
        for (int link : {kLinkMedia, kLinkBusiness}) {
            if (fds[link].revents & POLLIN) {
                ReceiveAll(link, NowMs());
            }
        }
        ws_.Service(fds);
        // Hang-up and error lead to a read as well, since it is the read that reveals the end of
        // the input.
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            char chunk[4096];
            const ssize_t n = read(input_fd, chunk, sizeof chunk);
            if (n > 0) {
                pending.append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                input_open = false;
                quit_ = true;  // the driver is gone
            }
            // A chunk may hold several commands or end inside one: "stats\nqu" runs stats and
            // keeps "qu" until its newline arrives. Whole lines that follow a quit in the same
            // chunk are still carried out, as quit_ is looked at only by the outer loop.
            for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                if (!line.empty()) {
                    Emit(Command(line));
                }
            }
        }
    }
}

}  // namespace devsim
