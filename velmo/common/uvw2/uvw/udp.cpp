#include "common/uvw2/uvw/udp.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace uvw {

namespace {
constexpr std::size_t kRecvBufferSize = 64 * 1024;
}

bool to_sockaddr(const std::string& ip, unsigned int port, sockaddr_storage& storage) noexcept
{
    std::memset(&storage, 0, sizeof(storage));
    if (uv_ip4_addr(ip.c_str(), static_cast<int>(port), reinterpret_cast<sockaddr_in*>(&storage)) == 0) {
        return true;
    }
    return uv_ip6_addr(ip.c_str(), static_cast<int>(port), reinterpret_cast<sockaddr_in6*>(&storage)) == 0;
}

socket_address from_sockaddr(const sockaddr* addr) noexcept
{
    socket_address out;
    if (addr == nullptr) {
        return out;
    }
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        uv_ip4_name(in, text, sizeof(text));
        out.port = ntohs(in->sin_port);
    } else if (addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        uv_ip6_name(in6, text, sizeof(text));
        out.port = ntohs(in6->sin6_port);
    }
    out.ip = text;
    return out;
}

bool same_address(const sockaddr& a, const sockaddr& b) noexcept
{
    if (a.sa_family != b.sa_family) {
        return false;
    }
    if (a.sa_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.sa_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

struct udp_handle::send_req {
    uv_udp_send_t req{};
    std::shared_ptr<udp_handle> owner;  // the handle outlives its pending sends
    std::unique_ptr<char[]> data;
    std::shared_ptr<std::string> shared;
    // The bytes to send (in data or shared), until the send is reported.
    const char* bytes = nullptr;
    unsigned int length = 0;
    // Where it goes: kept for a send that has to leave by another way than libuv's (held, or
    // still queued at the close).
    sockaddr_storage to{};
    socklen_t to_length = 0;
};

void udp_handle::send_req_deleter::operator()(send_req* req) const noexcept { delete req; }

udp_handle::udp_handle(std::shared_ptr<loop> parent, unsigned int family)
    : handle(std::move(parent)), family_(family), recv_buffer_size_(kRecvBufferSize)
{
}

udp_handle::~udp_handle() { release_last_sends(); }

int udp_handle::init()
{
    return init_handle([this] { return uv_udp_init_ex(parent().raw(), raw(), family_ | UV_UDP_RECVMMSG); });
}

bool udp_handle::reads_in_batches() const noexcept { return uv_udp_using_recvmmsg(raw()) != 0; }

int udp_handle::bind(const sockaddr& addr, udp_flags flags) noexcept
{
    return uv_udp_bind(raw(), &addr, static_cast<unsigned int>(flags));
}

int udp_handle::bind(const std::string& ip, unsigned int port, udp_flags flags) noexcept
{
    sockaddr_storage storage;
    if (!to_sockaddr(ip, port, storage)) {
        return UV_EINVAL;
    }
    return bind(reinterpret_cast<const sockaddr&>(storage), flags);
}

socket_address udp_handle::sock() const noexcept
{
    sockaddr_storage storage{};
    int len = sizeof(storage);
    if (uv_udp_getsockname(raw(), reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
        return {};
    }
    return from_sockaddr(reinterpret_cast<const sockaddr*>(&storage));
}

int udp_handle::recv() noexcept
{
    if (closing()) {
        return UV_EBADF;
    }
    return uv_udp_recv_start(raw(), &udp_handle::alloc_callback, &udp_handle::recv_callback);
}

int udp_handle::stop() noexcept
{
    // libuv reads no more once stopped: nothing held may wait for the end of the read.
    end_reading(false);
    return uv_udp_recv_stop(raw());
}

void udp_handle::close() noexcept
{
    if (closing()) {
        return;
    }
    // Held datagrams leave before the socket goes, reported here.
    end_reading(false);
    // libuv closes the socket at once and cancels what its queue still holds (some of it may have
    // left already, not yet reported): a second descriptor keeps the socket open until each
    // cancelled one has left through it (complete_send).
    last_sends_ = uv_udp_get_send_queue_count(raw());
    uv_os_fd_t fd = -1;
    if (last_sends_ > 0 && uv_fileno(as_handle(), &fd) == 0) {
        last_sends_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    handle::close();
    // Closed after the socket, so it is finished first (libuv finishes the latest close first):
    // the socket's close callback may free this wrapper.
    if (end_check_ready_ && uv_is_closing(reinterpret_cast<uv_handle_t*>(&end_check_)) == 0) {
        uv_close(reinterpret_cast<uv_handle_t*>(&end_check_), nullptr);
    }
}

int udp_handle::send_last(const send_req& req) noexcept
{
    // One try: a socket whose buffer stays full would only hold the loop up, and its datagram
    // would not have left by the close's time anyway.
    ssize_t result = 0;
    do {
        result = ::sendto(last_sends_fd_, req.bytes, req.length, 0, reinterpret_cast<const sockaddr*>(&req.to),
                          req.to_length);
    } while (result < 0 && errno == EINTR);
    return result >= 0 ? 0 : -errno;
}

void udp_handle::release_last_sends() noexcept
{
    if (last_sends_fd_ >= 0) {
        ::close(last_sends_fd_);
        last_sends_fd_ = -1;
    }
}

void udp_handle::end_reading(bool announce)
{
    if (delivered_) {
        delivered_ = false;
        // Still reading: what the listener sends joins the held datagrams.
        if (announce) {
            publish(udp_read_end_event{});
        }
    }
    reading_ = false;
    if (end_check_ready_) {
        uv_check_stop(&end_check_);
    }
    flush_held();
    report_flushed();
}

void udp_handle::end_check_callback(uv_check_t* check)
{
    static_cast<udp_handle*>(check->data)->end_reading(true);
}

// libuv ends a read with a call that has nothing (nothing more waiting) or an error, or after it
// has read its share for this turn of the loop, or when the handle stops or closes. The share
// gives no call of its own: the check after the loop's poll ends that read.
void udp_handle::watch_read_end()
{
    if (closing()) {
        return;
    }
    if (!end_check_ready_) {
        if (uv_check_init(parent().raw(), &end_check_) != 0) {
            end_reading(true);
            return;
        }
        end_check_.data = this;
        uv_unref(reinterpret_cast<uv_handle_t*>(&end_check_));
        end_check_ready_ = true;
    }
    uv_check_start(&end_check_, &udp_handle::end_check_callback);
}

int udp_handle::send(const sockaddr& addr, std::unique_ptr<char[]> data, unsigned int length)
{
    // libuv does not check: a send on a closed socket (closed by the loop's clean-up while its
    // owner still held it) would touch a loop that may already be gone.
    if (closing()) {
        return UV_EBADF;
    }
    auto req = take_send_req();
    req->bytes = data.get();
    req->length = length;
    req->data = std::move(data);
    return submit(std::move(req), addr);
}

int udp_handle::send(const sockaddr& addr, std::shared_ptr<std::string> data)
{
    if (closing()) {
        return UV_EBADF;
    }
    auto req = take_send_req();
    req->bytes = data->data();
    req->length = static_cast<unsigned int>(data->size());
    req->shared = std::move(data);
    return submit(std::move(req), addr);
}

int udp_handle::submit(send_req_ptr req, const sockaddr& addr)
{
    // What libuv would refuse at once (another family) goes to it, so the caller still hears of
    // it from send().
    req->to_length = 0;
    if (addr.sa_family == AF_INET) {
        req->to_length = sizeof(sockaddr_in);
    } else if (addr.sa_family == AF_INET6) {
        req->to_length = sizeof(sockaddr_in6);
    }
    if (req->to_length != 0) {
        std::memcpy(&req->to, &addr, req->to_length);
    }
    if (hold_send(req)) {
        return 0;
    }
    return queue_send(req, addr);  // refused: the request goes, and with it the bytes
}

bool udp_handle::hold_send(send_req_ptr& req)
{
    if (!reading_ || req->to_length == 0) {
        return false;
    }
    uv_os_fd_t fd = -1;
    if (uv_fileno(as_handle(), &fd) != 0) {
        return false;
    }
    if (held_.size() >= kSendBatch) {
        flush_held();
    }
    held_.push_back(std::move(req));
    return true;
}

void udp_handle::flush_held()
{
    if (held_.empty()) {
        return;
    }
    std::size_t sent = 0;
    uv_os_fd_t fd = -1;
    // Behind libuv's queue they wait their turn. One alone goes this way too: libuv would count it
    // as queued until it reports it, and send the next read's the slow way.
    if (uv_udp_get_send_queue_count(raw()) == 0 && uv_fileno(as_handle(), &fd) == 0) {
        std::array<iovec, kSendBatch> parts{};
        const std::size_t count = std::min(held_.size(), kSendBatch);
        for (std::size_t i = 0; i < count; ++i) {
            parts[i].iov_base = const_cast<char*>(held_[i]->bytes);
            parts[i].iov_len = held_[i]->length;
        }
        if (segmentable(fd, count)) {
            sent = send_segmented(fd, parts.data(), count);
        }
        if (sent == 0) {
            std::array<mmsghdr, kSendBatch> messages{};
            for (std::size_t i = 0; i < count; ++i) {
                messages[i].msg_hdr.msg_name = &held_[i]->to;
                messages[i].msg_hdr.msg_namelen = held_[i]->to_length;
                messages[i].msg_hdr.msg_iov = &parts[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            int result = 0;
            do {
                result = ::sendmmsg(fd, messages.data(), static_cast<unsigned int>(count), 0);
            } while (result < 0 && errno == EINTR);
            // An error (EAGAIN included) takes nothing: the usual way below sends or reports each.
            sent = result > 0 ? static_cast<std::size_t>(result) : 0;
        }
        ++batched_send_calls_;
    }
    for (std::size_t i = 0; i < held_.size(); ++i) {
        send_req_ptr req = std::move(held_[i]);
        if (i < sent) {
            flushed_.push_back({std::move(req), 0});
            continue;
        }
        hand_on(std::move(req));
    }
    held_.clear();
}

bool udp_handle::segmentable(uv_os_fd_t fd, std::size_t count) noexcept
{
    if (segmenting_ == segmenting::no || count < 2) {
        return false;
    }
    if (segmenting_ == segmenting::unknown) {
        // A kernel without it would ignore the request and send all as one datagram: it must
        // know the option before any send relies on it.
        int size = 0;
        socklen_t length = sizeof size;
        segmenting_ = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &length) == 0 ? segmenting::yes : segmenting::no;
        if (segmenting_ == segmenting::no) {
            return false;
        }
    }
    // One send split by the kernel: every datagram to the same address, all as long as the first
    // but the last, which may be shorter.
    const send_req& first = *held_.front();
    if (first.length == 0 || first.length > kMaxSegment) {
        return false;
    }
    for (std::size_t i = 1; i < count; ++i) {
        const send_req& req = *held_[i];
        if (req.to_length != first.to_length || std::memcmp(&req.to, &first.to, first.to_length) != 0) {
            return false;
        }
        if (req.length == 0 || req.length > first.length || (req.length < first.length && i + 1 < count)) {
            return false;
        }
    }
    return true;
}

std::size_t udp_handle::send_segmented(uv_os_fd_t fd, iovec* parts, std::size_t count)
{
    const send_req& first = *held_.front();
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_storage*>(&first.to);
    message.msg_namelen = first.to_length;
    message.msg_iov = parts;
    message.msg_iovlen = count;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto segment = static_cast<std::uint16_t>(first.length);
    std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
    ssize_t result = 0;
    do {
        result = ::sendmsg(fd, &message, 0);
    } while (result < 0 && errno == EINTR);
    if (result >= 0) {
        ++segmented_send_calls_;
        return count;  // all or nothing: the kernel takes the whole send or refuses it
    }
    // A device without checksum offload (EIO) or a kernel refusing the request: the datagrams go
    // one by one from now on. Anything else (a full buffer) is the next send's to meet again.
    if (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        segmenting_ = segmenting::no;
    }
    return 0;
}

void udp_handle::hand_on(send_req_ptr req)
{
    const int err = queue_send(req, reinterpret_cast<const sockaddr&>(req->to));
    if (err != 0) {
        // send() said 0 long ago: the refusal is reported like a failed send.
        flushed_.push_back({std::move(req), err});
    }
}

void udp_handle::report_flushed()
{
    if (flushed_.empty()) {
        return;
    }
    // A listener may send again (outside the read by now): it does not touch the list read here.
    reporting_.swap(flushed_);
    for (auto& done : reporting_) {
        complete_send(std::move(done.req), done.status);
    }
    reporting_.clear();
}

udp_handle::send_req_ptr udp_handle::take_send_req()
{
    if (spare_send_reqs_.empty()) {
        return send_req_ptr(new send_req);
    }
    send_req_ptr req = std::move(spare_send_reqs_.back());
    spare_send_reqs_.pop_back();
    return req;
}

int udp_handle::queue_send(send_req_ptr& req, const sockaddr& addr)
{
    req->owner = shared_from_this();
    req->req.data = req.get();
    const uv_buf_t buf = uv_buf_init(const_cast<char*>(req->bytes), req->length);
    const int err = uv_udp_send(&req->req, raw(), &buf, 1, &addr, &udp_handle::send_callback);
    if (err != 0) {
        return err;  // the request stays with the caller
    }
    (void)req.release();  // libuv holds it until send_callback
    return 0;
}

int udp_handle::send(const std::string& ip, unsigned int port, std::unique_ptr<char[]> data, unsigned int length)
{
    sockaddr_storage storage;
    if (!to_sockaddr(ip, port, storage)) {
        return UV_EINVAL;
    }
    return send(reinterpret_cast<const sockaddr&>(storage), std::move(data), length);
}

int udp_handle::try_send(const sockaddr& addr, const char* data, unsigned int length) noexcept
{
    if (closing()) {
        return UV_EBADF;
    }
    const uv_buf_t buf = uv_buf_init(const_cast<char*>(data), length);
    return uv_udp_try_send(raw(), &buf, 1, &addr);
}

void udp_handle::recv_buffer_size(std::size_t size)
{
    // Only the limit changes: the slots may be in use by the batch being handed out right now.
    recv_buffer_size_ = size;
}

std::size_t udp_handle::send_queue_size() const noexcept
{
    std::size_t held = 0;
    for (const auto& req : held_) {
        held += req->length;
    }
    return uv_udp_get_send_queue_size(raw()) + held;
}

std::size_t udp_handle::send_queue_count() const noexcept
{
    return uv_udp_get_send_queue_count(raw()) + held_.size();
}

// libuv reads as many datagrams as the buffer has 64 KiB slots (kRecvBatch at most) with one
// recvmmsg, then calls recv_callback once per datagram (UV_UDP_MMSG_CHUNK, buf the datagram's
// slot) and once more with UV_UDP_MMSG_FREE and the whole buffer. The buffer is the handle's own
// and stays: nothing is freed per batch. Without recvmmsg libuv reads one datagram into the
// buffer's start, which the same code takes.
void udp_handle::alloc_callback(uv_handle_t* h, std::size_t, uv_buf_t* buf)
{
    auto& self = from_raw(h);
    if (!self.recv_buffer_) {
        self.recv_buffer_ = std::make_unique_for_overwrite<char[]>(kRecvBatch * kRecvSlotSize);
    }
    *buf = uv_buf_init(self.recv_buffer_.get(), static_cast<unsigned int>(kRecvBatch * kRecvSlotSize));
}

void udp_handle::recv_callback(uv_udp_t* h, ssize_t nread, const uv_buf_t* buf, const sockaddr* addr, unsigned flags)
{
    auto& self = from_raw(h);
    if (nread < 0) {
        self.end_reading(true);
        self.publish(error_event{static_cast<int>(nread)});
        return;
    }
    if ((flags & UV_UDP_MMSG_FREE) != 0) {
        // The batch is over; libuv may read another at once. What was sent waits for the read's end.
        if (!self.held_.empty()) {
            self.watch_read_end();
        }
        return;
    }
    if (addr == nullptr) {
        // libuv: nothing more to read this time; not a datagram. What was sent leaves now, together.
        self.end_reading(true);
        return;
    }
    if ((flags & UV_UDP_MMSG_CHUNK) != 0) {
        self.reading_ = true;
    }
    if (!self.delivered_ && self.has<udp_read_end_event>()) {
        // A read of single datagrams may also end at libuv's share, with no call of its own.
        self.watch_read_end();
        self.delivered_ = true;
    }
    // A slot holds any datagram, so the limit is applied here: what passes it is cut short.
    std::size_t length = static_cast<std::size_t>(nread);
    bool partial = (flags & UV_UDP_PARTIAL) != 0;
    if (length > self.recv_buffer_size_) {
        length = self.recv_buffer_size_;
        partial = true;
    }
    if (self.has<udp_datagram_event>()) {
        self.publish(udp_datagram_event{addr, buf->base, length, partial});
    }
    // Handed to the second listener even when the first has stopped or closed the handle, as one
    // datagram; libuv hands out no more of the batch after a stop.
    if (self.has<udp_data_event>()) {
        udp_data_event event;
        event.sender = from_sockaddr(addr);
        event.length = length;
        event.data = std::make_unique_for_overwrite<char[]>(length);
        if (length > 0) {
            std::memcpy(event.data.get(), buf->base, length);
        }
        event.partial = partial;
        self.publish(std::move(event));
    }
}

void udp_handle::send_callback(uv_udp_send_t* raw_req, int status)
{
    send_req_ptr req(static_cast<send_req*>(raw_req->data));
    // Keeps the handle, and so the spares, alive until the event has been published.
    auto owner = std::move(req->owner);
    owner->complete_send(std::move(req), status);
}

void udp_handle::complete_send(send_req_ptr req, int status)
{
    // Cancelled by the close before it left (or tried once more in the same turn of the loop, on
    // the descriptor libuv has closed already): it leaves now, through the socket kept open for it.
    const bool cancelled_by_close = (status == UV_ECANCELED || status == UV_EBADF) && closing();
    if (cancelled_by_close && last_sends_fd_ >= 0 && req->to_length != 0) {
        status = send_last(*req);
    }
    if (closing() && last_sends_ > 0 && --last_sends_ == 0) {
        release_last_sends();
    }
    req->owner.reset();
    req->bytes = nullptr;
    send_event event{std::move(req->data), req->length, std::move(req->shared)};
    // Kept for the next send.
    if (spare_send_reqs_.size() < kSpareSendReqs) {
        spare_send_reqs_.push_back(std::move(req));
    }
    if (status != 0) {
        // Cancelled with no socket left to send it (none could be kept open): that is the close,
        // not a socket error.
        if (!(cancelled_by_close && (status == UV_ECANCELED || status == UV_EBADF))) {
            publish(error_event{status});
        }
        return;
    }
    publish(std::move(event));
}

}  // namespace uvw
