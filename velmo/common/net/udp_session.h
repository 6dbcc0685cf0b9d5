#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/uvw2/uvcontext.h"

namespace orrin::net {

// One UDP socket on one loop thread, exchanging datagrams with exactly one remote endpoint. It
// filters by sender, reports send completions, and turns the first socket error into one invalid
// report, after which it goes silent for good.
//
// Order of use: construct, Init (loop thread), Bind, StartRecv, AddCallback or
// AddDatagramCallback, any number of Send; at the end RemoveCallback and Uninit (loop thread). Every posted task and socket listener
// holds only a weak reference and does nothing once the session is gone.
class UdpSession : public std::enable_shared_from_this<UdpSession> {
public:
    using Bytes = std::shared_ptr<std::string>;
    // (peer address, peer port, a fresh copy of the datagram)
    using SentCallback = std::function<void(const std::string&, uint16_t, Bytes)>;
    // (sender address, sender port, a fresh copy of the datagram)
    using RecvCallback = std::function<void(const std::string&, uint16_t, Bytes)>;
    using InvalidCallback = std::function<void()>;
    // The peer's datagram where it landed: valid only during the call.
    using DatagramCallback = std::function<void(const uint8_t* data, size_t length)>;
    // The very string given to Send, once it has left; nobody else holds it unless the sender
    // kept a reference.
    using SentBackCallback = std::function<void(Bytes data)>;
    // The datagrams waiting in the socket have all been handed to the datagram callback; what is
    // sent now leaves together with what was sent during the read.
    using ReadEndCallback = std::function<void()>;

    // Pending sends get this many extra close-timer ticks to drain before Uninit closes anyway.
    static constexpr int kCloseDrainTicks = 5;
    // Larger than any UDP datagram, so by default nothing is cut short.
    static constexpr size_t kRecvBufferSize = 64 * 1024;
    // Kernel socket buffers asked for at bind (the kernel caps them at its limits): a key frame
    // arrives as a burst of a hundred or more datagrams, and the default buffer of about 200 KiB
    // loses part of such bursts before the loop thread gets to read them.
    static constexpr int kSocketBufferSize = 4 * 1024 * 1024;

    UdpSession(std::shared_ptr<uvw2::UVContext> uv_context, std::string peer_ip, uint16_t peer_port);

    // Replace or empty the callbacks, on the loop. AddCallback copies every datagram (and formats
    // the peer's address) for its callbacks; AddDatagramCallback copies nothing and is the one for
    // a stream. Either replaces what the other set.
    void AddCallback(const SentCallback& sent, const RecvCallback& recv, const InvalidCallback& invalid);
    void AddDatagramCallback(const SentBackCallback& sent, const DatagramCallback& recv,
                             const InvalidCallback& invalid, const ReadEndCallback& read_end = nullptr);
    void RemoveCallback();

    // Loop thread only: makes the socket and subscribes its listeners. False when the loop makes
    // no socket (libuv refused it, or the loop is shutting down); the session is then unusable.
    bool Init();
    // Binds to ip and port, by default a port the system chooses; blocks off the loop until the
    // loop has done it. Returns (bind succeeded, local port).
    std::pair<bool, uint16_t> Bind(const std::string& ip, uint16_t port = 0);
    void StartRecv();
    // Datagrams longer than this are dropped whole (64 KiB unless set, which no UDP datagram
    // exceeds). On the loop; call after Init.
    void SetRecvBufferSize(size_t size);
    // The string is sent as it is, not copied: it must not change until it comes back (or the
    // session is gone).
    void Send(Bytes data);
    // Loop thread only: stops receiving now and closes once pending sends have left, at most
    // kCloseDrainTicks ticks of 10 ms later. The session stays alive until then, and the loop's
    // owner waits for it before looking for leaked handles.
    void Uninit();

    bool IsInvalid() const { return invalid_.load(std::memory_order_acquire); }

private:
    // Runs task on the loop: at once when already there, else posted holding a weak reference.
    template <typename F>
    void OnLoop(const std::shared_ptr<const uvw2::SourceLocation>& location, F task);

    void SendImpl(const Bytes& data);
    void OnInvalidImpl();
    void OnSendedImpl(Bytes data);

    const std::string peer_ip_;
    const uint16_t peer_port_;
    sockaddr_storage peer_address_{};
    bool peer_address_valid_ = false;
    std::shared_ptr<uvw2::UVContext> uv_context_;
    std::shared_ptr<uvw::udp_handle> udp_handle_;
    SentCallback sent_callback_;
    RecvCallback recv_callback_;
    SentBackCallback sent_back_callback_;
    DatagramCallback datagram_callback_;
    ReadEndCallback read_end_callback_;
    InvalidCallback invalid_callback_;
    std::atomic<bool> invalid_{false};
    std::shared_ptr<uvw::timer_handle> close_timer_;
};

}  // namespace orrin::net
