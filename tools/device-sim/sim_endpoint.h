#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "sim_device.h"
#include "sim_peer.h"
#include "sim_settings.h"
#include "sim_ws.h"

namespace devsim {

// The simulated device's endpoint: UDP port P (media link) and P + 1 (business link), with TCP
// port P held for the WebSocket side; any number of client connections, the scripted device
// behind them, a control channel of text lines (commands in, replies and events out) and a
// single-threaded loop.
class Endpoint : public PeerHost, public DeviceHost, public WsHost {
public:
    explicit Endpoint(uint64_t seed);
    ~Endpoint() override;

    // Binds the sockets; port 0 chooses a P whose neighbours are free too. False with a reason.
    bool Open(const std::string& address, uint16_t port, std::string& error);
    uint16_t Port() const { return port_; }

    // Runs one control command; returns its reply line ("ok ..." or "err ...").
    std::string Command(const std::string& line);
    // Serves the socket and the control channel (commands on input_fd) until "quit" or the end
    // of the input.
    void Run(int input_fd);

    void Transmit(const Peer& peer, const std::string& datagram) override;
    void Emit(const std::string& line) override;
    const SimSettings& Settings() const override { return settings_; }
    void OnMessage(Peer& peer, const uint8_t* payload, uint32_t length) override;
    void OnMedia(Peer& peer, uint16_t type, const uint8_t* payload, uint32_t length) override;
    void OnWsMedia(Channel& channel, uint16_t type, const uint8_t* data, uint32_t length) override;
    Channel* LatestOn(int link) override;
    Channel* FindChannel(uint64_t id) override;
    void OnWsOpen(Channel& channel) override;
    void OnWsMessage(Channel& channel, const uint8_t* data, uint32_t length) override;
    const std::string& Version() const override { return settings_.version; }
    void Drop(Channel& peer) override;

private:
    // A paced run of frames to the latest client.
    struct Pace {
        uint16_t type = 0;
        uint32_t count = 0;
        uint32_t sent = 0;
        uint64_t interval_ns = 0;
        uint64_t next_ns = 0;
        uint64_t seed = 0;
        std::vector<uint32_t> sizes;
    };

    bool BindAll(const std::string& address, uint16_t port, std::string& error);
    void CloseAll();
    void ReceiveAll(int link, uint32_t now_ms);
    void OnDatagram(int link, const sockaddr_in& from, const uint8_t* data, size_t size, uint32_t now_ms);
    uint64_t RunPace(uint64_t now_ns);
    bool Lose(double probability);
    Peer* Latest();

    std::string SetCommand(const std::string& name, std::vector<std::string>& args);
    std::string PeerCommand(const std::string& name, std::vector<std::string>& args);

    int fds_[2] = {-1, -1};  // by Link
    int tcp_fd_ = -1;
    WsFront ws_{*this};
    bool latest_is_ws_ = false;  // the latest client came over WebSocket
    uint16_t port_ = 0;
    Device device_{*this};
    uint64_t latest_on_[2] = {0, 0};
    // By the client's link, address and port (peers_' key) and conversation: two clients may use
    // one conversation number, and what ends one's conversation leaves the other's alone.
    std::set<std::pair<uint64_t, uint32_t>> dropped_convs_;
    // The Id of the KCP peer the device dropped while it read one of the peer's datagrams:
    // forgotten after.
    std::optional<uint64_t> drop_after_read_;
    bool quit_ = false;
    SimSettings settings_;
    std::mt19937_64 rng_;
    std::map<uint64_t, std::unique_ptr<Peer>> peers_;  // by address and port
    uint64_t latest_key_ = 0;
    std::set<std::pair<uint64_t, uint32_t>> closed_convs_;  // keyed as dropped_convs_
    uint64_t closes_ = 0;
    uint64_t dropped_in_ = 0;
    uint64_t dropped_out_ = 0;
    std::optional<Pace> pace_;
    std::vector<uint8_t> rx_buffer_;
};

}  // namespace devsim
