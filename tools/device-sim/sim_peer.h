#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/ikcp.h"
#include "sim_device.h"
#include "sim_settings.h"

namespace devsim {

class Peer;

// What a peer needs from the endpoint that owns the socket.
class PeerHost {
public:
    virtual ~PeerHost() = default;
    // Puts one datagram on the wire to the peer, subject to the injected outbound loss.
    virtual void Transmit(const Peer& peer, const std::string& datagram) = 0;
    // One line on the control channel.
    virtual void Emit(const std::string& line) = 0;
    virtual const SimSettings& Settings() const = 0;
    // One control message (a 0xFFFF frame) of the peer's stream.
    virtual void OnMessage(Peer& peer, const uint8_t* payload, uint32_t length) = 0;
    // One raw media frame (1046 video, 1047 audio) the peer sent after a head message.
    virtual void OnMedia(Peer& peer, uint16_t type, const uint8_t* payload, uint32_t length) = 0;
};

// The device side of one client connection (one address, port and conversation id): its KCP
// engine, datagram counters, system messages and the frames of its stream.
class Peer : public Channel {
public:
    // link: which of the device's ports the client came to (0 media, 1 business).
    Peer(PeerHost& host, const sockaddr_in& address, uint32_t conv, int link = 0);
    ~Peer() override;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    const sockaddr_in& Address() const { return address_; }
    uint32_t Conv() const override { return conv_; }
    int Link() const override { return link_; }
    // Set once the client closed the conversation or broke the stream; the endpoint then drops it.
    bool Finished() const { return finished_; }

    void OnDatagram(const uint8_t* data, size_t size, uint32_t now_ms);
    // Drives the engine, keepalives and held probe echoes; returns the ms until the next call is
    // due.
    uint32_t Tick(uint32_t now_ms);

    // Queues one frame; with flush false it may share a datagram with the frames queued next.
    void SendFrame(uint16_t type, const std::string& payload, bool flush = true) override;
    // Raw bytes into the stream, framed or not.
    void SendStream(const std::string& bytes);
    void Flush();
    void SendSystem(uint16_t type, const std::string& payload);
    // Any bytes as one datagram, counted like every other.
    void SendRaw(const std::string& datagram);

    // "key=value ..." figures for the stats command.
    std::string Stats() const;

private:
    static int OnKcpOutput(const char* data, int size, IKCPCB* kcp, void* user);

    void Out(const std::string& datagram);
    void OnSystem(uint16_t type, const uint8_t* payload, uint32_t length);
    void OnKcp(const uint8_t* data, size_t size, uint32_t now_ms);
    void OnProbe(const uint8_t* data, size_t size);
    void FlushHeldProbes();
    void ReadFrames();
    void OnFrame(uint16_t type, const uint8_t* payload, uint32_t length);
    void SendLoss(double received, double expected);
    std::string Tag() const;

    PeerHost& host_;
    sockaddr_in address_;
    uint32_t conv_;
    int link_;
    IKCPCB* kcp_ = nullptr;
    bool finished_ = false;

    // Counters of the system messages, 64-bit: a long run must not wrap the loss figures.
    uint64_t sent_ = 0;
    uint64_t received_ = 0;
    // Whole datagrams, kind byte included, as they leave and arrive.
    uint64_t sent_wire_bytes_ = 0;
    uint64_t received_wire_bytes_ = 0;
    uint64_t received_since_period_ = 0;
    uint64_t last_period_count_ = 0;
    bool client_sends_period_ = false;

    bool stream_started_ = false;
    uint32_t last_keepalive_ = 0;
    std::string stream_;

    std::vector<std::string> held_probes_;
    uint32_t first_held_ms_ = 0;

    uint64_t rx_frames_ = 0;
    uint64_t rx_bytes_ = 0;
    uint64_t rx_digest_;
    uint64_t tx_frames_ = 0;
    uint64_t tx_bytes_ = 0;
    uint32_t mtu_ = 0;
    uint64_t hearts_ = 0;
};

}  // namespace devsim
