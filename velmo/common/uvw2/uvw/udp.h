#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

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
// Same family, address and port (IPv4 or IPv6); false for any other family.
bool same_address(const sockaddr& a, const sockaddr& b) noexcept;

// One received datagram, seen where it landed: sender, data and length are valid only during the
// listener call. Costs nothing per datagram beyond the call.
struct udp_datagram_event {
    const sockaddr* sender = nullptr;
    const char* data = nullptr;
    std::size_t length = 0;
    bool partial = false;
};

// One received datagram as its own copy, the sender as text: data holds exactly length bytes
// (possibly none). Made only while a listener for it is set.
struct udp_data_event {
    socket_address sender;
    std::unique_ptr<char[]> data;
    std::size_t length = 0;
    bool partial = false;
};

// A read that handed out at least one datagram is over: nothing more was waiting, the socket
// failed (before its error_event), or the loop's share for this turn was used. Published before
// the datagrams sent during the read leave, so what a listener sends now leaves with them. Not
// published when stop() or close() ends the read.
struct udp_read_end_event {};

// A datagram has left: its bytes are handed back, in data when they were sent as owned bytes, in
// shared when they were sent as a shared string.
struct send_event {
    std::unique_ptr<char[]> data;
    unsigned int length = 0;
    std::shared_ptr<std::string> shared;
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
    ~udp_handle() override;
    udp_handle(const udp_handle&) = delete;
    udp_handle& operator=(const udp_handle&) = delete;

    int init();

    int bind(const sockaddr& addr, udp_flags flags = udp_flags::NONE) noexcept;
    int bind(const std::string& ip, unsigned int port, udp_flags flags = udp_flags::NONE) noexcept;
    // The bound local address; empty ip when not bound.
    socket_address sock() const noexcept;

    // Per datagram udp_datagram_event, then udp_data_event, each when a listener for it is set;
    // udp_read_end_event once no more are waiting; error_event on a receive error. Datagrams
    // waiting together are read together, up to kRecvBatch in one system call.
    int recv() noexcept;
    // Datagrams of the batch being handed out when a listener stops are dropped with it.
    int stop() noexcept;
    // Nothing sent before is lost: held datagrams leave first (see send), their send_events
    // published before close returns; what libuv still queues (held ones that had to join its
    // queue included) leaves in order as the close completes, each reported with its send_event
    // (error_event when the socket would not take it then).
    void close() noexcept override;

    // Queues one datagram. 0: send_event (or error_event) follows once it has left; an error:
    // nothing follows and the bytes are dropped.
    // Outside a read the datagram leaves at once (or joins libuv's queue). Sent from a listener
    // while the handle reads what is waiting (one or more batches), it is held with the others
    // sent then, and all leave in order with one sendmmsg when nothing more is waiting (earlier
    // when kSendBatch are held; at the latest when the loop's turn ends): their send_events
    // follow then. Whatever that call does not take goes the usual way, still in order. A
    // listener that stops or closes the handle ends the read there: what is held leaves then and
    // is reported before stop() or close() returns (unless it has to join libuv's queue; see close).
    int send(const sockaddr& addr, std::unique_ptr<char[]> data, unsigned int length);
    int send(const std::string& ip, unsigned int port, std::unique_ptr<char[]> data, unsigned int length);
    // The same for bytes the caller shares: nothing is copied, the string is held until the
    // datagram has left and comes back in send_event::shared. data must not be null.
    int send(const sockaddr& addr, std::shared_ptr<std::string> data);
    // Immediate send: bytes sent, or a libuv error (UV_EAGAIN when it would have to queue).
    int try_send(const sockaddr& addr, const char* data, unsigned int length) noexcept;

    // Datagrams held at most: past this they leave before the read ends.
    static constexpr std::size_t kSendBatch = 20;
    // Held datagrams at most this long, all of one length (the last may be shorter) and to one
    // address, leave as one send the kernel splits into those datagrams (UDP segmentation
    // offload), where the kernel offers it. The limit suits any path (IPv4's 576-byte minimum),
    // so the route's MTU never refuses one.
    static constexpr std::size_t kMaxSegment = 512;
    // Calls that sent held datagrams together (split by the kernel or with sendmmsg), and those
    // of them the kernel split, since the handle was made.
    std::size_t batched_send_calls() const noexcept { return batched_send_calls_; }
    std::size_t segmented_send_calls() const noexcept { return segmented_send_calls_; }

    // Datagrams are read at most this long (64 KiB unless set): a longer one arrives cut short,
    // with partial set. Applies from the next datagram, also when set by a listener.
    void recv_buffer_size(std::size_t size);
    std::size_t recv_buffer_size() const noexcept { return recv_buffer_size_; }

    // libuv's queue and the datagrams held during a read.
    std::size_t send_queue_size() const noexcept;
    std::size_t send_queue_count() const noexcept;

    // Datagrams read by one system call at most (libuv's own limit), each into its own 64 KiB slot.
    static constexpr std::size_t kRecvBatch = 20;
    static constexpr std::size_t kRecvSlotSize = 64 * 1024;
    // Whether datagrams are read in batches here (libuv found the system call), once receiving.
    bool reads_in_batches() const noexcept;

private:
    struct send_req;
    struct send_req_deleter {
        void operator()(send_req* req) const noexcept;
    };
    using send_req_ptr = std::unique_ptr<send_req, send_req_deleter>;
    send_req_ptr take_send_req();
    // Holds the request (its bytes and length set) during a read, else hands it to libuv.
    int submit(send_req_ptr req, const sockaddr& addr);
    // 0 once libuv holds the request (its bytes and length); an error leaves it with the caller.
    int queue_send(send_req_ptr& req, const sockaddr& addr);
    // Holds the request (its bytes and address set) while the handle reads; false when it
    // must go the usual way.
    bool hold_send(send_req_ptr& req);
    // Sends every held datagram, in order: together when libuv's queue is empty, the rest through it.
    void flush_held();
    // Whether the first count held datagrams can leave as one send the kernel splits (UDP
    // segmentation offload): same address, equal lengths but a shorter last.
    bool segmentable(uv_os_fd_t fd, std::size_t count) noexcept;
    // Sends them so; count when the kernel took them, 0 when it refused (nothing left).
    std::size_t send_segmented(uv_os_fd_t fd, iovec* parts, std::size_t count);
    // Hands one held datagram to libuv; a refusal is kept to be reported.
    void hand_on(send_req_ptr req);
    // Reports the datagrams a flush sent itself (or could not hand on), in order.
    void report_flushed();
    // The read is over: what was held leaves and is reported, after udp_read_end_event when the
    // read ended by itself and handed out a datagram.
    void end_reading(bool announce);
    // Makes sure the read's end is seen, at the latest after this turn's poll.
    void watch_read_end();
    static void end_check_callback(uv_check_t* check);
    // What libuv's send callback does for a request: one the close cancelled leaves now, the
    // request is kept for reuse, then send_event, or error_event for a failure that is not the
    // close's own cancel of one it could not send.
    void complete_send(send_req_ptr req, int status);
    // Sends a request libuv cancelled at the close through the socket kept open for it: 0 or a
    // negative error.
    int send_last(const send_req& req) noexcept;
    void release_last_sends() noexcept;
    static void alloc_callback(uv_handle_t* h, std::size_t suggested, uv_buf_t* buf);
    static void recv_callback(uv_udp_t* h, ssize_t nread, const uv_buf_t* buf, const sockaddr* addr,
                              unsigned flags);
    static void send_callback(uv_udp_send_t* req, int status);

    unsigned int family_;
    // kRecvBatch slots that every read lands in, made at the first read and kept: listeners see the
    // bytes in place, and a steady stream allocates nothing per datagram.
    std::unique_ptr<char[]> recv_buffer_;
    std::size_t recv_buffer_size_;
    // Finished send requests kept for the next sends, at most kSpareSendReqs.
    static constexpr std::size_t kSpareSendReqs = 64;
    std::vector<send_req_ptr> spare_send_reqs_;

    // From the first datagram of a batch until the read ends, sends are held.
    bool reading_ = false;
    // A datagram was handed out since the last udp_read_end_event.
    bool delivered_ = false;
    // Ends a read that libuv ended without saying so; made when first needed.
    uv_check_t end_check_{};
    bool end_check_ready_ = false;
    std::vector<send_req_ptr> held_;
    // Sent by a flush (status 0) or refused by libuv when handed on, reported when the read ends.
    struct flushed_send {
        send_req_ptr req;
        int status = 0;
    };
    std::vector<flushed_send> flushed_;
    std::vector<flushed_send> reporting_;
    std::size_t batched_send_calls_ = 0;
    std::size_t segmented_send_calls_ = 0;
    // Whether the kernel splits a send (asked once, at the first batch); cleared for good when it
    // refuses one.
    enum class segmenting { unknown, yes, no };
    segmenting segmenting_ = segmenting::unknown;
    // From close() until libuv has reported every send it still held then: their count, and a
    // second descriptor of the socket (-1 when none) that they leave through.
    std::size_t last_sends_ = 0;
    int last_sends_fd_ = -1;
};

}  // namespace uvw
