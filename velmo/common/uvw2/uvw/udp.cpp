#include "common/uvw2/uvw/udp.h"

#include <cstring>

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

struct udp_handle::send_req {
    uv_udp_send_t req{};
    std::shared_ptr<udp_handle> owner;  // the handle outlives its pending sends
    std::unique_ptr<char[]> data;
    unsigned int length = 0;
};

udp_handle::udp_handle(std::shared_ptr<loop> parent, unsigned int family)
    : handle(std::move(parent)), family_(family), recv_buffer_size_(kRecvBufferSize)
{
}

int udp_handle::init()
{
    return init_handle([this] { return uv_udp_init_ex(parent().raw(), raw(), family_); });
}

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

int udp_handle::stop() noexcept { return uv_udp_recv_stop(raw()); }

int udp_handle::send(const sockaddr& addr, std::unique_ptr<char[]> data, unsigned int length)
{
    // libuv does not check: a send on a closed socket (closed by the loop's clean-up while its
    // owner still held it) would touch a loop that may already be gone.
    if (closing()) {
        return UV_EBADF;
    }
    auto* req = new send_req;
    req->owner = shared_from_this();
    req->data = std::move(data);
    req->length = length;
    req->req.data = req;
    const uv_buf_t buf = uv_buf_init(req->data.get(), length);
    const int err = uv_udp_send(&req->req, raw(), &buf, 1, &addr, &udp_handle::send_callback);
    if (err != 0) {
        delete req;
    }
    return err;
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
    if (size != recv_buffer_size_) {
        recv_buffer_size_ = size;
        recv_buffer_.reset();
    }
}

std::size_t udp_handle::send_queue_size() const noexcept { return uv_udp_get_send_queue_size(raw()); }

std::size_t udp_handle::send_queue_count() const noexcept { return uv_udp_get_send_queue_count(raw()); }

void udp_handle::alloc_callback(uv_handle_t* h, std::size_t, uv_buf_t* buf)
{
    auto& self = from_raw(h);
    if (!self.recv_buffer_) {
        self.recv_buffer_ = std::make_unique<char[]>(self.recv_buffer_size_);
    }
    *buf = uv_buf_init(self.recv_buffer_.get(), static_cast<unsigned int>(self.recv_buffer_size_));
}

void udp_handle::recv_callback(uv_udp_t* h, ssize_t nread, const uv_buf_t* buf, const sockaddr* addr, unsigned flags)
{
    auto& self = from_raw(h);
    if (nread < 0) {
        self.publish(error_event{static_cast<int>(nread)});
        return;
    }
    if (addr == nullptr) {
        return;  // libuv: nothing more to read this time, not a datagram
    }
    udp_data_event event;
    event.sender = from_sockaddr(addr);
    event.length = static_cast<std::size_t>(nread);
    event.data = std::make_unique_for_overwrite<char[]>(event.length);
    if (nread > 0) {
        std::memcpy(event.data.get(), buf->base, event.length);
    }
    event.partial = (flags & UV_UDP_PARTIAL) != 0;
    self.publish(std::move(event));
}

void udp_handle::send_callback(uv_udp_send_t* raw_req, int status)
{
    std::unique_ptr<send_req> req(static_cast<send_req*>(raw_req->data));
    auto owner = std::move(req->owner);
    if (status != 0) {
        // Sends still queued when the socket closes come back cancelled: that is the close, not
        // a socket error.
        if (!(status == UV_ECANCELED && owner->closing())) {
            owner->publish(error_event{status});
        }
        return;
    }
    owner->publish(send_event{std::move(req->data), req->length});
}

}  // namespace uvw
