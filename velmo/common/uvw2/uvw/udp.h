#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

#include "common/uvw2/uvw/handle.h"

namespace uvw {

// An address as text, in libuv's canonical form ("127.0.0.1", "::1"), and a port.
struct socket_address {
    std::string ip;
    unsigned int port = 0;
};

// Fills storage from ip and port (IPv4 or IPv6 text); false when the text is not an address.
bool to_sockaddr(const std::string& ip, unsigned int port, sockaddr_storage& storage) noexcept;
socket_address from_sockaddr(const sockaddr* addr) noexcept;

// One received datagram; data holds exactly length bytes (possibly none).
struct udp_data_event {
    socket_address sender;
    std::unique_ptr<char[]> data;
    std::size_t length = 0;
    bool partial = false;
};

// A datagram has left: its bytes are handed back.
struct send_event {
    std::unique_ptr<char[]> data;
    unsigned int length = 0;
};

class udp_handle final : public handle<udp_handle, uv_udp_t> {
public:
    enum class udp_flags : unsigned int {
        NONE = 0,
        IPV6ONLY = UV_UDP_IPV6ONLY,
        REUSEADDR = UV_UDP_REUSEADDR,
    };

    // family: AF_UNSPEC (socket made at bind), AF_INET or AF_INET6 (socket made now).
    explicit udp_handle(std::shared_ptr<loop> parent, unsigned int family = AF_UNSPEC);

    int init();

    int bind(const sockaddr& addr, udp_flags flags = udp_flags::NONE) noexcept;
    int bind(const std::string& ip, unsigned int port, udp_flags flags = udp_flags::NONE) noexcept;
    // The bound local address; empty ip when not bound.
    socket_address sock() const noexcept;

    // udp_data_event per datagram, error_event on a receive error.
    int recv() noexcept;
    int stop() noexcept;

    // Queues one datagram. 0: send_event (or error_event) follows once it has left; an error:
    // nothing follows and the bytes are dropped.
    int send(const sockaddr& addr, std::unique_ptr<char[]> data, unsigned int length);
    int send(const std::string& ip, unsigned int port, std::unique_ptr<char[]> data, unsigned int length);
    // Immediate send: bytes sent, or a libuv error (UV_EAGAIN when it would have to queue).
    int try_send(const sockaddr& addr, const char* data, unsigned int length) noexcept;

    // Datagrams are read into a buffer of this size (64 KiB unless set): a longer one arrives cut
    // short, with partial set. Applies from the next read.
    void recv_buffer_size(std::size_t size);
    std::size_t recv_buffer_size() const noexcept { return recv_buffer_size_; }

    std::size_t send_queue_size() const noexcept;
    std::size_t send_queue_count() const noexcept;

private:
    struct send_req;
    static void alloc_callback(uv_handle_t* h, std::size_t suggested, uv_buf_t* buf);
    static void recv_callback(uv_udp_t* h, ssize_t nread, const uv_buf_t* buf, const sockaddr* addr,
                              unsigned flags);
    static void send_callback(uv_udp_send_t* req, int status);

    unsigned int family_;
    // Datagrams land here and are copied out at their exact size, so a receive costs one small
    // allocation instead of one of 64 KiB.
    std::unique_ptr<char[]> recv_buffer_;
    std::size_t recv_buffer_size_;
};

}  // namespace uvw
