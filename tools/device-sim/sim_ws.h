#pragma once

#include <poll.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim_device.h"
#include "sim_settings.h"

struct lws;
struct lws_context;

namespace devsim {

// What the WebSocket side needs from the endpoint.
class WsHost {
public:
    virtual ~WsHost() = default;
    virtual void Emit(const std::string& line) = 0;
    // The endpoint's settings: "silence on" holds back what the connections would send.
    virtual const SimSettings& Settings() const = 0;
    // A connection finished its handshake, or a whole message arrived on it.
    virtual void OnWsOpen(Channel& channel) = 0;
    virtual void OnWsMessage(Channel& channel, const uint8_t* data, uint32_t length) = 0;
    // The raw media frame that followed a 20002 (video) or 20003 (audio) head.
    virtual void OnWsMedia(Channel& channel, uint16_t type, const uint8_t* data, uint32_t length) = 0;
};

// The device's WebSocket port: a libwebsockets server (plain, any path, subprotocol
// "dumb-increment-protocol") on the endpoint's TCP socket, served from the endpoint's own poll
// loop. One connection carries both links of the device.
//
// Scriptable (command "ws ..."):
//   ws fragments <n>                 each message leaves in n fragments (1: whole)
//   ws close <code> [<hex reason>]   the latest connection is closed with that status
//   ws kickout [<type>]              close 1000 with a serialised KickOut as the reason
//   ws pongs on|off                  off: the open connections are no longer read, so their
//                                    pings go unanswered (new connections are read as usual)
//   ws blob <n>                      one binary message of n zero bytes
// Events: "ws-open conv= path= host= protocol= origin=", "ws-close conv=", "ws-peer-close conv=
// code=", and "ws-frame conv= type= len= digest=" for each raw frame the client sends after its
// head notification (the digest as DigestFrame of pattern.h has it).
class WsFront {
public:
    explicit WsFront(WsHost& host);
    ~WsFront();
    WsFront(const WsFront&) = delete;
    WsFront& operator=(const WsFront&) = delete;

    // Listens on the bound TCP socket (still the caller's) and makes the library's context.
    bool Start(int listen_fd, std::string& error);
    // Closes every connection and the context; the listening socket stays the caller's.
    void Stop();
    // The descriptors to wait on: the listening socket and the library's connections.
    void PollFds(std::vector<pollfd>& fds) const;
    // After the wait on fds (with PollFds' entries among them): accepts new connections and
    // lets the library serve its ready descriptors and its timers, without blocking.
    void Service(const std::vector<pollfd>& fds);

    Channel* Find(uint32_t conv);
    // The open connection of that Channel::Id, or null.
    Channel* FindChannel(uint64_t id);
    // Closes one connection with that status; false when it is not open.
    bool Close(uint32_t conv, uint16_t code);
    Channel* Latest();
    // Runs "ws <args>"; returns the reply line.
    std::string Command(const std::vector<std::string>& args);

    // The library's protocol callback (public for the protocol table only).
    static int Callback(lws* wsi, int reason, void* user, void* in, size_t length);

private:
    class Conn;

    int OnEvent(lws* wsi, int reason, void* in, size_t length);

    WsHost& host_;
    int listen_fd_ = -1;
    lws_context* context_ = nullptr;
    // The connections' sockets. This libwebsockets build reports no descriptor changes to an
    // outside poll loop, so the loop watches the sockets it accepted itself: for reading, and for
    // writing while something is queued or the library holds a partial write.
    struct Socket {
        lws* wsi;
        bool poke_out;  // one writable event after a read, for what the library queued itself
        bool deaf;      // no longer read ("ws pongs off")
    };
    std::map<int, Socket> sockets_;
    std::map<uint32_t, std::unique_ptr<Conn>> conns_;
    uint32_t next_conv_ = 0xF0000001u;
    uint32_t latest_ = 0;
    uint32_t fragments_ = 1;
};

}  // namespace devsim
