// Our engine against an independent KCP implementation (kcp-go's raw engine, run as a child
// process) over real UDP sockets on loopback. This side injects loss, delay, reordering and
// duplication in both directions before datagrams reach the socket or the engine.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/uvw2/clock.h"
#include "link_sim.h"

extern char** environ;

namespace {

using orrin::uvw2::iclock;

constexpr size_t kMegabyte = 1 << 20;
constexpr uint32_t kConv = 0x600d0001u;

// The Go peer as a child process with its standard input and output on pipes.
class GoPeer {
public:
    bool Start(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        fcntl(stdout_, F_SETFL, O_NONBLOCK);
        return rc == 0;
    }

    ~GoPeer() {
        CloseStdin();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) {
            close(stdout_);
        }
    }

    int stdout_fd() const { return stdout_; }

    // Collects whatever the peer printed so far.
    void ReadOutput() {
        char buf[512];
        for (ssize_t n; (n = read(stdout_, buf, sizeof(buf))) > 0;) {
            output_.append(buf, static_cast<size_t>(n));
        }
    }
    const std::string& output() const { return output_; }

    void CloseStdin() {
        if (stdin_ >= 0) {
            close(stdin_);
            stdin_ = -1;
        }
    }

    // Exit status after stdin closed, or -1 if it does not end within the wait.
    int Wait(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string output_;
};

struct Endpoint {
    int fd = -1;
    sockaddr_in peer{};
    bool peer_known = false;
    kcpsim::Link* out = nullptr;
};

int Output(const char* buf, int len, IKCPCB*, void* user) {
    auto* ep = static_cast<Endpoint*>(user);
    ep->out->Send(iclock(), buf, len);
    return 0;
}

struct InteropCase {
    const char* name;
    kcpsim::LinkConfig link;
};

TEST(KcpInterop, MegabyteEachWayWithKcpGo) {
    const std::vector<InteropCase> cases = {
        {"clean", {0.0, 0, 0, 0.0, 0.0}},
        {"10% loss each way, delay, reordering, duplicates", {0.10, 2, 20, 0.1, 0.02}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint ep;
        ep.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(ep.fd, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(ep.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
        socklen_t len = sizeof(local);
        ASSERT_EQ(getsockname(ep.fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
        int rcvbuf = 4 << 20;
        setsockopt(ep.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));

        kcpsim::Link to_peer(c.link, 101), from_peer(c.link, 202);
        ep.out = &to_peer;
        IKCPCB* kcp = ikcp_create(kConv, &ep);
        ASSERT_NE(kcp, nullptr);
        ikcp_setoutput(kcp, Output);
        kcpsim::ApplyDeviceLinkSettings(kcp);

        GoPeer peer;
        ASSERT_TRUE(peer.Start({KCP_GO_PEER, "-peer", "127.0.0.1:" + std::to_string(ntohs(local.sin_port)),
                                "-conv", std::to_string(kConv), "-bytes", std::to_string(kMegabyte), "-send-seed",
                                "31", "-recv-seed", "32", "-mtu", "1024", "-timeout", "25s"}));

        kcpsim::StreamCheck from_go(nullptr, kcp, kMegabyte, 31);  // reads only
        kcpsim::StreamCheck to_go(kcp, nullptr, kMegabyte, 32);    // writes only
        const uint32_t started = iclock();
        std::string datagram(65536, '\0');
        bool go_done = false;
        while (static_cast<int32_t>(iclock() - started) < 25000) {
            pollfd fds[2] = {{ep.fd, POLLIN, 0}, {peer.stdout_fd(), POLLIN, 0}};
            poll(fds, 2, 1);
            uint32_t now = iclock();
            for (;;) {
                sockaddr_in from{};
                socklen_t flen = sizeof(from);
                ssize_t n = recvfrom(ep.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
                if (n <= 0) {
                    break;
                }
                if (!ep.peer_known) {
                    ep.peer = from;
                    ep.peer_known = true;
                }
                from_peer.Send(now, datagram.data(), static_cast<int>(n));
            }
            from_peer.DeliverDue(now, [&](const char* data, long size, uint32_t) {
                kcp->current = now;
                EXPECT_EQ(ikcp_input(kcp, data, size), 0);
                if (kcp->ackcount > 0) {
                    ikcp_flush(kcp);
                }
            });
            if (ep.peer_known) {
                ikcp_update(kcp, now);
                to_go.Pump(now);
                from_go.Pump(now);
            }
            to_peer.DeliverDue(now, [&](const char* data, long size, uint32_t) {
                sendto(ep.fd, data, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&ep.peer),
                       sizeof(ep.peer));
            });
            peer.ReadOutput();
            go_done = peer.output().find('\n') != std::string::npos;
            if (go_done && from_go.done()) {
                break;
            }
        }
        peer.CloseStdin();
        EXPECT_EQ(peer.Wait(std::chrono::seconds(5)), 0) << peer.output();
        EXPECT_EQ(peer.output(), "recv ok " + std::to_string(kMegabyte) + "\n");
        EXPECT_TRUE(from_go.ok()) << "bytes from kcp-go differ at " << from_go.mismatch_at();
        EXPECT_EQ(from_go.received(), kMegabyte);
        std::cout << c.name << ": " << (iclock() - started) << " ms, datagrams out " << to_peer.sent() << " (dropped "
                  << to_peer.dropped() << "), in " << from_peer.sent() << " (dropped " << from_peer.dropped()
                  << "), our resends by time-out " << kcp->xmit << ", srtt " << kcp->rx_srtt << " ms, rto " << kcp->rx_rto << " ms\n";
        if (c.link.loss > 0) {
            EXPECT_GT(to_peer.dropped(), 0u);
            EXPECT_GT(from_peer.dropped(), 0u);
        }
        ikcp_release(kcp);
        close(ep.fd);
    }
}

}  // namespace
