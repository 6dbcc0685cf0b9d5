#pragma once

// A WebSocket device link on its own loop against the device simulator's WebSocket port, or
// against an independent peer (Python's websockets server, tests/transport/ws_peer.py).
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "kcp_link_fixture.h"
#include "source/transport/ws_transport.h"

namespace orrin::core::kcptest {

// A loopback TCP socket on a free port: bound only (connections are refused) or listening
// (connections complete in the kernel, but nobody ever answers them).
class TcpPort {
public:
    explicit TcpPort(bool listening)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
        if (listening) {
            ::listen(fd_, 8);
        }
    }
    ~TcpPort() { ::close(fd_); }
    TcpPort(const TcpPort&) = delete;
    TcpPort& operator=(const TcpPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class WsLinkTest : public KcpLinkTest {
protected:
    void TearDown() override
    {
        for (auto& transport : ws_) {
            CloseAndWait(transport);
        }
        ws_.clear();
        KcpLinkTest::TearDown();
    }

    std::shared_ptr<WSTransport> MakeWs()
    {
        auto transport = std::make_shared<WSTransport>(false, "dev-1", loop_);
        transport->AddStateChangeCallback(1, [this](TransportState::State, TransportState::State s) { states_.Add(s); });
        transport->SetOnNotify([this](const qor_protobuf::CommonMessage& m) { notes_.Add(m); });
        ws_.push_back(transport);
        return transport;
    }

    // Opens to 127.0.0.1:port; with login false the link is Ready as soon as it connects.
    std::shared_ptr<WSTransport> OpenWsReady(uint16_t port, bool login = true)
    {
        auto transport = MakeWs();
        transport->Open("127.0.0.1", port, login ? LoginStep(transport, 1) : PBTransport::AuthFunc());
        EXPECT_TRUE(WaitState(TransportState::Ready));
        return transport;
    }

    // Runs body on the link's loop and waits for it.
    void OnLoop(const std::function<void()>& body) { loop_->AddTask(UV_FROM_HERE, body, true); }

    std::vector<std::shared_ptr<WSTransport>> ws_;
};

// The independent peer as a child process, driven like the simulator.
inline std::unique_ptr<devsim::DeviceSimProcess> StartPythonPeer()
{
    return std::make_unique<devsim::DeviceSimProcess>(
        std::vector<std::string>{"/usr/bin/python3", WS_PEER_SCRIPT}, "ws_peer.py");
}

}  // namespace orrin::core::kcptest
