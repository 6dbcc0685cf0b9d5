/*
 * Serves WebSocket clients from the endpoint's own poll loop, with libwebsockets doing the
 * protocol work. The owner calls Start with a bound socket, then repeats PollFds, poll and
 * Service; Service accepts connections, hands them to the library and passes on their socket
 * events. The library answers through Callback and OnEvent, which create, feed and remove the
 * connection objects and tell the host of opens, messages and media. Outgoing messages are cut
 * into pieces, queued per connection and written one piece per writable event. conns_ owns the
 * connections, while sockets_ holds what the poll loop must watch.
 */
#include "sim_ws.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <libwebsockets.h>

#include "common/sdk/protocol/pb_lite/qor_common.pb.h"
#include "common/sdk/protocol/pb_lite/qor_login.pb.h"
#include "pattern.h"
#include "wire.h"

namespace devsim {

namespace {


// What the library sends of a buffered write per writable turn of the loop. Its default is its
// 4 KiB read buffer: a 16 MiB message then took four thousand turns of this loop, each a wait
// for the scheduler on a busy machine.
constexpr size_t kTxPacketSize = 256u << 10;

const lws_protocols kServerProtocols[] = {
    {"dumb-increment-protocol",
     [](lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t length) {
         return WsFront::Callback(wsi, reason, user, in, length);
     },
     0, 0, 0, nullptr, kTxPacketSize},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// A missing header gives an empty string, and so does one too long for the buffer, since
// lws_hdr_copy then returns a negative number.
std::string Header(lws* wsi, lws_token_indexes token)
{
    char buffer[256] = {};
    const int n = lws_hdr_copy(wsi, buffer, sizeof buffer, token);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The whole text must be the number: "12x" fails, and so does "70000" for a 16-bit value, which
// from_chars reports as out of range.
template <typename T>
bool ParseNumber(const std::string& text, T& value)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// One client connection: its outgoing pieces (one lws_write each) and the message being read.
class WsFront::Conn : public Channel {
public:
    Conn(WsFront& front, lws* wsi, uint32_t conv) : front_(front), wsi_(wsi), conv_(conv) {}

    uint32_t Conv() const override { return conv_; }
    int Link() const override { return kLinkBoth; }

    // The type is not sent: a message carries the payload alone. The flush flag has no effect, as
    // each call queues a message of its own.
    void SendFrame(uint16_t type, const std::string& payload, bool) override
    {
        if (type != kFrameMessage && type != kFrameVideo && type != kFrameAudio) {
            return;  // the KCP session's own frames have no meaning here
        }
        if (front_.host_.Settings().silence) {
            return;  // as a KCP peer's datagrams: reported as sent, never written
        }
        // Rounding up gives ten bytes in four parts a step of 3, so pieces of 3, 3, 3 and 1. An
        // empty payload still yields one empty message.
        const size_t parts = std::max<size_t>(1, std::min<size_t>(front_.fragments_, payload.size()));
        const size_t step = (payload.size() + parts - 1) / std::max<size_t>(parts, 1);
        for (size_t i = 0; i < parts; ++i) {
            int flags = i == 0 ? LWS_WRITE_BINARY : LWS_WRITE_CONTINUATION;
            if (i + 1 < parts) {
                flags |= LWS_WRITE_NO_FIN;
            }
            // With five bytes in four parts the step is 2 and the last part would begin at 6; the
            // clamp to 5 makes it an empty piece where substr would throw.
            const size_t begin = std::min(payload.size(), i * step);
            const size_t end = i + 1 == parts ? payload.size() : std::min(payload.size(), begin + step);
            out_.push_back(Piece{payload.substr(begin, end - begin), flags});
        }
        lws_callback_on_writable(wsi_);
    }

    // Takes effect after the pieces already queued have gone out. A code of 0 stands for no close,
    // here and in OnWritable.
    void CloseWith(uint16_t code, std::string reason)
    {
        close_code_ = code;
        close_reason_ = std::move(reason);
        lws_callback_on_writable(wsi_);
    }

    lws* wsi() const { return wsi_; }
    bool WantsWrite() const { return !out_.empty() || close_code_ != 0; }

    // The client's raw frames (camera, microphone) come as the message after their head.
    uint64_t expected_frame = 0;

    // The library expects one lws_write per writable event, so one piece goes out and another
    // event is asked for while anything is left. Returning -1 makes the library close the
    // connection.
    int OnWritable()
    {
        if (!out_.empty()) {
            Piece& piece = out_.front();
            // The library writes the frame header into the LWS_PRE bytes ahead of the payload, so
            // the buffer must provide them.
            std::string buffer(LWS_PRE + piece.bytes.size(), '\0');
            std::memcpy(buffer.data() + LWS_PRE, piece.bytes.data(), piece.bytes.size());
            const int n = lws_write(wsi_, reinterpret_cast<unsigned char*>(buffer.data()) + LWS_PRE, piece.bytes.size(),
                                    static_cast<lws_write_protocol>(piece.flags));
            if (n < static_cast<int>(piece.bytes.size())) {
                front_.host_.Emit("event ws-write-failed conv=" + std::to_string(conv_) + " result=" + std::to_string(n) +
                                  " len=" + std::to_string(piece.bytes.size()));
                return -1;
            }
            out_.pop_front();
            if (!out_.empty() || close_code_ != 0) {
                lws_callback_on_writable(wsi_);
            }
            return 0;
        }
        if (close_code_ != 0) {
            lws_close_reason(wsi_, static_cast<lws_close_status>(close_code_),
                             reinterpret_cast<unsigned char*>(close_reason_.data()), close_reason_.size());
            return -1;
        }
        return 0;
    }

    // False when the message grows past what any device message may be.
    bool OnReceive(const char* data, size_t length, bool first, bool final, std::string* whole)
    {
        if (first) {
            rx_.clear();
        }
        rx_.append(data, length);
        if (rx_.size() > kMaxFrameLength) {
            return false;
        }
        if (final) {
            whole->swap(rx_);
            rx_.clear();
        }
        return true;
    }

private:
    struct Piece {
        std::string bytes;
        int flags;
    };

    WsFront& front_;
    lws* wsi_;
    uint32_t conv_;
    std::deque<Piece> out_;
    std::string rx_;
    uint16_t close_code_ = 0;
    std::string close_reason_;
};

WsFront::WsFront(WsHost& host) : host_(host) {}

WsFront::~WsFront() { Stop(); }

// Destroying the context fires close callbacks, which still look up and erase entries in both
// maps, so the maps are cleared afterwards. The listening socket is forgotten, not closed: that
// stays with the caller.
void WsFront::Stop()
{
    if (context_ != nullptr) {
        lws_context* context = context_;
        context_ = nullptr;
        lws_context_destroy(context);
    }
    conns_.clear();
    sockets_.clear();
    listen_fd_ = -1;
}

// listen_fd must be bound and non-blocking: Service accepts until accept4 fails, and a blocking
// socket would stall the loop there.
bool WsFront::Start(int listen_fd, std::string& error)
{
    if (listen(listen_fd, 16) != 0) {
        error = std::string("listen: ") + std::strerror(errno);
        return false;
    }
    listen_fd_ = listen_fd;
    lws_set_log_level(LLL_ERR, nullptr);
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    // A server without a listening socket of its own: connections are accepted here and adopted.
    info.port = CONTEXT_PORT_NO_LISTEN_SERVER;
    info.protocols = kServerProtocols;
    // Callback finds this object through the context's user pointer, so it must stay at one
    // address while the context lives.
    info.user = this;
    info.gid = static_cast<gid_t>(-1);
    info.uid = static_cast<uid_t>(-1);
    context_ = lws_create_context(&info);
    if (context_ == nullptr) {
        error = "lws_create_context failed";
        return false;
    }
    return true;
}

// The set is rebuilt from current state for each wait. A socket is watched for writing when
// poke_out is set, the library holds unsent bytes, or the connection has pieces or a close queued.
// conn is null until the WebSocket handshake is done.
void WsFront::PollFds(std::vector<pollfd>& fds) const
{
    if (listen_fd_ >= 0) {
        fds.push_back(pollfd{listen_fd_, POLLIN, 0});
    }
    for (const auto& [fd, socket] : sockets_) {
        const auto* conn = static_cast<const Conn*>(lws_get_opaque_user_data(socket.wsi));
        // A deaf socket with no events asked for still reports errors and hang-ups, which poll
        // delivers regardless.
        short events = socket.deaf ? 0 : POLLIN;
        if (socket.poke_out || lws_partial_buffered(socket.wsi) || (conn != nullptr && conn->WantsWrite())) {
            events |= POLLOUT;
        }
        fds.push_back(pollfd{fd, events, 0});
    }
}

void WsFront::Service(const std::vector<pollfd>& ready)
{
    if (context_ == nullptr) {
        return;
    }
    for (const pollfd& entry : ready) {
        // Looked up anew for each entry because servicing an earlier one may have erased it;
        // descriptors that belong to others are skipped here too.
        const auto it = sockets_.find(entry.fd);
        if (entry.revents == 0 || it == sockets_.end()) {
            continue;
        }
        // What the library queues for itself while reading (a pong, a close reply) waits for a
        // writable event, which only this loop can see: the next wait asks for one.
        it->second.poke_out = (entry.revents & POLLIN) != 0;
        lws_pollfd one{entry.fd, entry.events, entry.revents};
        lws_service_fd(context_, &one);  // may close the connection and drop the entry
    }
    // Runs on each call, whatever poll said about the listening socket, and takes all waiting
    // connections in one go.
    for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            break;
        }
        // Small messages (answers, heads) leave at once instead of waiting for an ACK.
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        lws* wsi = lws_adopt_socket(context_, fd);
        if (wsi == nullptr) {
            close(fd);
            host_.Emit("event ws-adopt-failed");
            continue;
        }
        sockets_[fd] = Socket{wsi, true, false};
    }
    // A negative time-out: only what needs service without socket activity, never a wait.
    lws_service(context_, -1);
}

Channel* WsFront::Find(uint32_t conv)
{
    const auto it = conns_.find(conv);
    return it == conns_.end() ? nullptr : it->second.get();
}

// Scans because the map is keyed by conversation number, not by Id.
Channel* WsFront::FindChannel(uint64_t id)
{
    for (auto& [conv, conn] : conns_) {
        if (conn->Id() == id) {
            return conn.get();
        }
    }
    return nullptr;
}

// Null once the latest client has closed, even if older connections remain.
Channel* WsFront::Latest() { return Find(latest_); }

bool WsFront::Close(uint32_t conv, uint16_t code)
{
    const auto it = conns_.find(conv);
    if (it == conns_.end()) {
        return false;
    }
    it->second->CloseWith(code, {});
    return true;
}

// OnEvent returns 1 for events it leaves to the library's default handler; other results go
// straight back. wsi can be null for events that concern the context as a whole.
int WsFront::Callback(lws* wsi, int reason, void* user, void* in, size_t length)
{
    auto* front = wsi != nullptr ? static_cast<WsFront*>(lws_context_user(lws_get_context(wsi))) : nullptr;
    if (front != nullptr) {
        const int result = front->OnEvent(wsi, reason, in, length);
        if (result != 1) {
            return result;
        }
    }
    return lws_callback_http_dummy(wsi, static_cast<lws_callback_reasons>(reason), user, in, length);
}

int WsFront::OnEvent(lws* wsi, int reason, void* in, size_t length)
{
    auto* conn = static_cast<Conn*>(lws_get_opaque_user_data(wsi));
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED: {
        const uint32_t conv = next_conv_++;
        auto owned = std::make_unique<Conn>(*this, wsi, conv);
        conn = owned.get();
        conns_[conv] = std::move(owned);
        // The library holds a bare pointer while conns_ owns the object, so the close event clears
        // this pointer before it erases the object.
        lws_set_opaque_user_data(wsi, conn);
        latest_ = conv;
        const std::string origin = Header(wsi, WSI_TOKEN_ORIGIN);
        host_.Emit("event ws-open conv=" + std::to_string(conv) + " path=" + Header(wsi, WSI_TOKEN_GET_URI) +
                   " host=" + Header(wsi, WSI_TOKEN_HOST) + " protocol=" + Header(wsi, WSI_TOKEN_PROTOCOL) +
                   " origin=" + (origin.empty() ? "-" : origin));
        host_.OnWsOpen(*conn);
        return 0;
    }
    case LWS_CALLBACK_RECEIVE: {
        if (conn == nullptr) {
            return -1;
        }
        std::string whole;
        if (!conn->OnReceive(static_cast<const char*>(in), length, lws_is_first_fragment(wsi) != 0,
                             lws_is_final_fragment(wsi) != 0, &whole)) {
            host_.Emit("event ws-too-large conv=" + std::to_string(conn->Conv()));
            return -1;
        }
        if (lws_is_final_fragment(wsi)) {
            latest_ = conn->Conv();
            const auto* bytes = reinterpret_cast<const uint8_t*>(whole.data());
            const auto size = static_cast<uint32_t>(whole.size());
            if (conn->expected_frame != 0) {
                // The message after a head is raw media, 20002 meaning video and 20003 audio. The
                // mark is zeroed before the host is called, so one head covers one message.
                const uint16_t type = conn->expected_frame == 20002 ? kFrameVideo : kFrameAudio;
                conn->expected_frame = 0;
                host_.Emit("event ws-frame conv=" + std::to_string(conn->Conv()) + " type=" + std::to_string(type) +
                           " len=" + std::to_string(size) + " digest=" + std::to_string(DigestFrame(0, type, bytes, size)));
                host_.OnWsMedia(*conn, type, bytes, size);
                return 0;
            }
            qor_protobuf::CommonMessage message;
            // A message that does not parse is still passed to the host, and so is the head
            // itself.
            if (message.ParseFromArray(bytes, static_cast<int>(size)) && message.type() == 2 &&
                (message.sub_type() == 20002 || message.sub_type() == 20003)) {
                conn->expected_frame = message.sub_type();
            }
            host_.OnWsMessage(*conn, bytes, size);
        }
        return 0;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE:
        return conn != nullptr ? conn->OnWritable() : 0;
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
        if (conn != nullptr) {
            const auto* bytes = static_cast<const uint8_t*>(in);
            // The close code is big-endian: bytes 3 and 232 give 3 * 256 + 232 = 1000. A close
            // without a code is reported as 0.
            const int code = bytes != nullptr && length >= 2 ? bytes[0] * 256 + bytes[1] : 0;
            host_.Emit("event ws-peer-close conv=" + std::to_string(conn->Conv()) + " code=" + std::to_string(code));
        }
        return 0;
    case LWS_CALLBACK_WSI_DESTROY:
    case LWS_CALLBACK_CLOSED_HTTP:
        // An entry left behind would make PollFds read a destroyed wsi. Returning 1 lets the
        // default handler run too.
        std::erase_if(sockets_, [wsi](const auto& entry) { return entry.second.wsi == wsi; });
        return 1;
    case LWS_CALLBACK_CLOSED:
        std::erase_if(sockets_, [wsi](const auto& entry) { return entry.second.wsi == wsi; });
        if (conn != nullptr) {
            host_.Emit("event ws-close conv=" + std::to_string(conn->Conv()));
            lws_set_opaque_user_data(wsi, nullptr);
            conns_.erase(conn->Conv());
        }
        return 0;
    default:
        return 1;
    }
}

std::string WsFront::Command(const std::vector<std::string>& args)
{
    const std::string usage = "err usage: ws fragments <n> | close <code> [<hex>] | kickout [<type>] | pongs on|off | blob <n>";
    if (args.empty()) {
        return usage;
    }
    const std::string& what = args[0];
    if (what == "fragments") {
        uint32_t n = 0;
        if (args.size() != 2 || !ParseNumber(args[1], n) || n == 0) {
            return usage;
        }
        // Applies to messages queued from now on; pieces already cut stay as they are.
        fragments_ = n;
        return "ok ws fragments=" + std::to_string(n);
    }
    if (what == "pongs") {
        if (args.size() != 2 || (args[1] != "on" && args[1] != "off")) {
            return usage;
        }
        for (auto& [conv, conn] : conns_) {
            // With reading paused, the client's pings stay unread and get no pong. deaf must
            // follow the library's flow control, or poll would keep returning at once for the
            // unread bytes. Connections opened later are not affected.
            lws_rx_flow_control(conn->wsi(), args[1] == "on" ? 1 : 0);
            const auto it = sockets_.find(lws_get_socket_fd(conn->wsi()));
            if (it != sockets_.end()) {
                it->second.deaf = args[1] == "off";
            }
        }
        return "ok ws pongs " + args[1] + " conns=" + std::to_string(conns_.size());
    }
    // May be null. The commands below check it after their arguments, so a malformed one gets the
    // usage line even with no client.
    auto* conn = static_cast<Conn*>(Latest());
    if (what == "blob") {
        // One binary message of n zero bytes (fragmented as set): a message no envelope parses.
        uint32_t n = 0;
        if (args.size() != 2 || !ParseNumber(args[1], n) || n > (64u << 20)) {
            return usage;
        }
        if (conn == nullptr) {
            return "err no ws connection";
        }
        conn->SendFrame(kFrameMessage, std::string(n, '\0'), true);
        return "ok ws blob len=" + std::to_string(n);
    }
    if (what == "close" || what == "kickout") {
        uint16_t code = 1000;
        std::string reason;
        if (what == "close") {
            if (args.size() < 2 || args.size() > 3 || !ParseNumber(args[1], code) ||
                (args.size() == 3 && !ParseHex(args[2], reason))) {
                return usage;
            }
        } else {
            // A kickout closes with the default code 1000 and carries the serialised KickOut
            // message as the close reason; without an argument its type is 2.
            int32_t type = 2;
            if (args.size() > 2 || (args.size() == 2 && !ParseNumber(args[1], type))) {
                return usage;
            }
            qor_protobuf::KickOut kick;
            kick.set_type(static_cast<qor_protobuf::KickOutType>(type));
            reason = kick.SerializeAsString();
        }
        if (conn == nullptr) {
            return "err no ws connection";
        }
        // The reply confirms that the close is queued, not that it has been sent.
        conn->CloseWith(code, reason);
        return "ok ws close conv=" + std::to_string(conn->Conv()) + " code=" + std::to_string(code) +
               " reason_len=" + std::to_string(reason.size());
    }
    return usage;
}

}  // namespace devsim
