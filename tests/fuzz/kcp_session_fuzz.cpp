// Fuzz target over a KCP session's receiving side as a device reaches it: datagrams of every kind
// (system messages, KCP segments carrying the TLV stream, MTU echoes, unknown kinds) sent from a
// UDP socket on loopback to a connected session on its own loop thread. Each input ends with a
// marker system message the session hands to its reader, so the next input starts only once this
// one has been read. A session the input ended (a frame declared too long) is replaced.
//
// Input: records of [length (2 bytes, little endian)][datagram], at most 64 of them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/net/kcp_session.h"
#include "common/net/tlv.h"
#include "common/uvw2/uvthread.h"

namespace {

using namespace std::chrono_literals;
using orrin::net::KcpSession;

constexpr uint32_t kConv = 0x01020304;  // the seeds' conversation
constexpr uint16_t kMarkerType = 0x7777;  // no system message type
constexpr uint64_t kFrozenMs = 1000000;  // the session's clock: no retransmission, no dead link

struct World {
    World()
    {
        device = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        if (device < 0 || bind(device, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            getsockname(device, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            std::abort();
        }
        device_port = ntohs(local.sin_port);
        loop->Start();
        NewSession();
    }

    // A connected session whose address the device has learnt from its first datagram.
    void NewSession()
    {
        if (session) {
            session->Disconnect();
        }
        {
            std::lock_guard lock(mutex);
            dead = false;
        }
        session = std::make_shared<KcpSession>(kConv, loop, "127.0.0.1", device_port, [] { return kFrozenMs; });
        session->SetOnRead([this](const orrin::net::tlv& header, const uint8_t* payload) {
            if (header.type == kMarkerType && header.length == 4) {
                uint32_t seen = 0;
                std::memcpy(&seen, payload, 4);
                std::lock_guard lock(mutex);
                marker_seen = seen;
                changed.notify_all();
            }
        });
        session->SetOnDisconnect([this](orrin::net::DisconnectStatus) {
            std::lock_guard lock(mutex);
            dead = true;
            changed.notify_all();
        });
        session->Connect();
        // Its own greeting, raw: the session that went before may still send its close segment.
        const std::string hello = "hello " + std::to_string(++sessions);
        session->Send(std::make_shared<std::string>(hello), 0);
        pollfd fd{device, POLLIN, 0};
        char buffer[2048];
        for (;;) {
            if (poll(&fd, 1, 5000) != 1) {
                std::abort();  // the session never spoke
            }
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(device, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n > 0 && std::string(buffer, static_cast<size_t>(n)) == hello) {
                peer = from;
                break;
            }
        }
    }

    void SendDatagram(const uint8_t* data, size_t size)
    {
        sendto(device, data, size, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    }

    // Sends the marker and waits until the session read it (or ended).
    void Settle()
    {
        const uint32_t number = ++marker;
        uint8_t datagram[1 + 4 + orrin::net::head_len + 4] = {0};  // kind 0: a system message
        std::memcpy(datagram + 1, &kConv, 4);
        orrin::net::tlv{kMarkerType, 4}.Encode(datagram + 5);
        std::memcpy(datagram + 5 + orrin::net::head_len, &number, 4);
        SendDatagram(datagram, sizeof datagram);
        std::unique_lock lock(mutex);
        const bool settled = changed.wait_for(lock, 2s, [&] { return marker_seen == number || dead; });
        const bool was_dead = dead;
        lock.unlock();
        if (!settled || was_dead) {
            NewSession();  // ended by the input, or the marker was lost on a full socket
        }
        // Drain what the session sent back, so the device socket never fills.
        char buffer[2048];
        while (recv(device, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }

    int device = -1;
    uint16_t device_port = 0;
    sockaddr_in peer{};
    std::shared_ptr<orrin::uvw2::UVThread> loop = std::make_shared<orrin::uvw2::UVThread>("bsthread");
    std::shared_ptr<KcpSession> session;
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t marker = 0;
    uint32_t marker_seen = 0;
    uint32_t sessions = 0;
    bool dead = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = new World();  // lives for the process: its loop thread never ends
    size_t at = 0;
    for (int sent = 0; sent < 64 && at + 2 <= size; ++sent) {
        const size_t length = std::min<size_t>(static_cast<size_t>(data[at] | data[at + 1] << 8), size - at - 2);
        at += 2;
        world->SendDatagram(data + at, length);
        at += length;
    }
    world->Settle();
    return 0;
}
