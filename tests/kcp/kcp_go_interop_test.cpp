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

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/uvw2/clock.h"
#include "link_sim.h"

extern char** environ;

namespace {

using orrin::uvw2::iclock;

constexpr size_t kMegabyte = 1 << 20;
// Given to the peer on its command line too, since KCP refuses input that carries another
// conversation number.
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
        // The pipes are close-on-exec, but dup2 clears that flag on the copies, so the child gets
        // descriptors 0 and 1 and none of the parent's ends. If it inherited the write end of its
        // own stdin, it would not see end of file when CloseStdin runs.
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
        // Non-blocking, so ReadOutput takes what is there and returns; a blocking read would stall
        // the loop that drives the engine.
        fcntl(stdout_, F_SETFL, O_NONBLOCK);
        return rc == 0;
    }

    ~GoPeer() {
        CloseStdin();
        // Reached with a live pid when a test stops early, for example on a failed ASSERT; the
        // kill and the wait leave neither a running child nor a zombie.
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
                // The child is reaped and its pid may be reused, so the destructor must not signal
                // it.
                pid_ = -1;
                // A death by signal is reported as 128 plus its number, so SIGKILL (9) gives 137
                // and cannot pass for a clean exit.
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

// The engine's user pointer and the address book for the socket. It must outlive the engine's last
// output, and out has to be set before the engine sends anything.
struct Endpoint {
    int fd = -1;
    sockaddr_in peer{};
    bool peer_known = false;
    kcpsim::Link* out = nullptr;
};

// Puts the datagram into the simulated link, not the socket; the main loop writes it to the socket
// once the link delivers it, so loss and delay apply first.
int Output(const char* buf, int len, IKCPCB*, void* user) {
    auto* ep = static_cast<Endpoint*>(user);
    ep->out->Send(iclock(), buf, len);
    return 0;
}

// Message sizes: the same sequence as the Go peer's for a given seed.
class Sizer {
public:
    // Unsigned arithmetic wraps modulo 2^32, which the sequence relies on. max must not be zero,
    // because Next divides by it.
    Sizer(uint32_t seed, uint32_t max) : s_(seed * 2654435761u | 1u), max_(max) {}
    size_t Next(size_t left) {
        s_ = s_ * 1103515245u + 12345u;
        // Sizes run from 1 to max_, cut to what is left so the total comes out exact: a draw of
        // 5000 with 700 bytes left gives 700. The shift drops the low bits, which repeat quickly
        // in a generator of this kind.
        return std::min<size_t>(1 + (s_ >> 8) % max_, left);
    }

private:
    uint32_t s_;
    uint32_t max_;
};

// What one run exchanges with the peer: writes into the engine and checks what it delivers.
class Exchange {
public:
    virtual ~Exchange() = default;
    virtual void Pump(uint32_t now) = 0;
    virtual bool done() const = 0;
    virtual std::string Fault() const = 0;  // empty while everything matched
};

// The device link's way: our byte stream out, kcp-go's messages read as one byte stream.
class StreamExchange : public Exchange {
public:
    // Each check gets one engine and a null for the far side, which lives in the other process. So
    // done() and Fault() speak for incoming bytes, and the outgoing stream is judged by the line
    // the peer prints.
    StreamExchange(IKCPCB* kcp, uint32_t out_seed, uint32_t in_seed)
        : out_(kcp, nullptr, kMegabyte, out_seed), in_(nullptr, kcp, kMegabyte, in_seed) {}
    void Pump(uint32_t now) override {
        out_.Pump(now);
        in_.Pump(now);
    }
    bool done() const override { return in_.done(); }
    std::string Fault() const override {
        return in_.ok() ? std::string() : "bytes from kcp-go differ at " + std::to_string(in_.mismatch_at());
    }

private:
    kcpsim::StreamCheck out_;
    kcpsim::StreamCheck in_;
};

// Message mode on both sides: every message keeps its size, up to 250 fragments.
class MessageExchange : public Exchange {
public:
    MessageExchange(IKCPCB* kcp, uint32_t out_seed, uint32_t in_seed, uint32_t max)
        : kcp_(kcp), out_sizes_(out_seed, max), in_sizes_(in_seed, max), out_(out_seed), in_(in_seed), buf_(max, '\0') {}

    void Pump(uint32_t) override {
        // The limit counts segments waiting in the engine and is tested before each message, so
        // one large message may go past it. Sending resumes on a later call when acknowledgements
        // have brought the count down.
        while (sent_ < kMegabyte && ikcp_waitsnd(kcp_) < 1024) {
            std::string msg(out_sizes_.Next(kMegabyte - sent_), '\0');
            out_.Fill(msg.data(), msg.size());
            if (ikcp_send(kcp_, msg.data(), static_cast<int>(msg.size())) != 0) {
                fault_ = "send refused a message of " + std::to_string(msg.size());
                return;
            }
            sent_ += msg.size();
            ikcp_flush(kcp_);
        }
        for (int n; fault_.empty() && (n = ikcp_recv(kcp_, buf_.data(), static_cast<int>(buf_.size()))) >= 0;) {
            // Draws one size per delivered message, in order, so the two generators stay in step.
            // The cap uses the bytes received so far, as the sending side caps by the bytes it has
            // sent.
            size_t expected = in_sizes_.Next(kMegabyte - received_);
            want_.resize(static_cast<size_t>(n));
            in_.Fill(want_.data(), want_.size());
            // The size is compared first, so memcmp runs just when the lengths agree.
            if (static_cast<size_t>(n) != expected || memcmp(buf_.data(), want_.data(), want_.size()) != 0) {
                fault_ = "message " + std::to_string(messages_) + " of " + std::to_string(n) + " bytes, expected " +
                         std::to_string(expected);
            }
            received_ += static_cast<size_t>(n);
            ++messages_;
        }
    }
    // A fault also counts as done, so the main loop need not wait for bytes that can no longer
    // match; Fault() then tells the two endings apart.
    bool done() const override { return received_ >= kMegabyte || !fault_.empty(); }
    std::string Fault() const override { return fault_; }

private:
    IKCPCB* kcp_;
    Sizer out_sizes_, in_sizes_;
    kcpsim::Pattern out_, in_;
    std::string buf_, want_, fault_;
    size_t sent_ = 0, received_ = 0, messages_ = 0;
};

struct InteropCase {
    const char* name;
    kcpsim::LinkConfig link;
    bool messages;
};

TEST(KcpInterop, MegabyteEachWayWithKcpGo) {
    const std::vector<InteropCase> cases = {
        {"clean", {0.0, 0, 0, 0.0, 0.0}, false},
        {"10% loss each way, delay, reordering, duplicates", {0.10, 2, 20, 0.1, 0.02}, false},
        {"message mode, 10% loss each way", {0.10, 2, 20, 0.1, 0.02}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint ep;
        ep.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(ep.fd, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, so the kernel picks a free one; getsockname reads it back
        // for the peer's command line.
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
        kcpsim::ApplyDeviceLinkSettings(kcp, 1024, !c.messages);
        // An MTU of 1024 less the 24-byte segment header leaves 1000 bytes per fragment, so 250 *
        // 1000 is a message of 250 fragments.
        const uint32_t max_message = c.messages ? 250 * 1000 : 16000;

        GoPeer peer;
        ASSERT_TRUE(peer.Start({KCP_GO_PEER, "-peer", "127.0.0.1:" + std::to_string(ntohs(local.sin_port)),
                                "-conv", std::to_string(kConv), "-bytes", std::to_string(kMegabyte), "-send-seed",
                                "31", "-recv-seed", "32", "-mtu", "1024", "-timeout", "25s", "-max-message",
                                std::to_string(max_message), c.messages ? "-messages" : "-messages=false"}));

        std::unique_ptr<Exchange> exchange;
        // The seeds cross over: the peer sends with 31 and expects 32, so this side writes with 32
        // and checks with 31.
        if (c.messages) {
            exchange = std::make_unique<MessageExchange>(kcp, 32, 31, max_message);
        } else {
            exchange = std::make_unique<StreamExchange>(kcp, 32, 31);
        }
        const uint32_t started = iclock();
        std::string datagram(65536, '\0');
        bool go_done = false;
        // The signed difference stays right when the 32-bit clock wraps: from 0xfffffffb to 5 is
        // 10 ms.
        while (static_cast<int32_t>(iclock() - started) < 25000) {
            pollfd fds[2] = {{ep.fd, POLLIN, 0}, {peer.stdout_fd(), POLLIN, 0}};
            // Waits at most 1 ms, because delayed datagrams and the engine's timers fall due
            // without any activity on the descriptors.
            poll(fds, 2, 1);
            uint32_t now = iclock();
            for (;;) {
                sockaddr_in from{};
                socklen_t flen = sizeof(from);
                ssize_t n = recvfrom(ep.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
                if (n <= 0) {
                    break;
                }
                // The peer has to speak first, as its address is learned here. The address is
                // taken before the simulated loss, so dropping that first datagram does no harm.
                if (!ep.peer_known) {
                    ep.peer = from;
                    ep.peer_known = true;
                }
                from_peer.Send(now, datagram.data(), static_cast<int>(n));
            }
            from_peer.DeliverDue(now, [&](const char* data, long size, uint32_t) {
                // The engine measures round trips against current, so it must be brought up to
                // date before the input is processed.
                kcp->current = now;
                EXPECT_EQ(ikcp_input(kcp, data, size), 0);
                // Sends acknowledgements at once; left to the next scheduled flush, they would add
                // to the round trip the peer measures.
                if (kcp->ackcount > 0) {
                    ikcp_flush(kcp);
                }
            });
            // Until an address is known the engine is not driven, so nothing is queued for a
            // destination that does not exist yet.
            if (ep.peer_known) {
                ikcp_update(kcp, now);
                exchange->Pump(now);
            }
            to_peer.DeliverDue(now, [&](const char* data, long size, uint32_t) {
                sendto(ep.fd, data, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&ep.peer),
                       sizeof(ep.peer));
            });
            peer.ReadOutput();
            // The newline shows that the whole verdict line has arrived; a partial read must not
            // be judged as a failure.
            go_done = peer.output().find('\n') != std::string::npos;
            const bool go_failed = go_done && peer.output().rfind("recv ok ", 0) != 0;
            // Success needs both directions. When one finishes first, the loop goes on so that
            // acknowledgements and resends still flow for the other. Any other verdict from the
            // peer ends the run early.
            if ((go_done && exchange->done()) || go_failed) {
                break;
            }
        }
        peer.CloseStdin();
        // A time-out (-1), an error status or a death by signal all differ from 0, and the peer's
        // own output is then shown.
        EXPECT_EQ(peer.Wait(std::chrono::seconds(5)), 0) << peer.output();
        // The match is exact, "recv ok 1048576" and one newline, so extra output fails as well.
        EXPECT_EQ(peer.output(), "recv ok " + std::to_string(kMegabyte) + "\n");
        EXPECT_TRUE(exchange->done());
        EXPECT_EQ(exchange->Fault(), "");
        std::cout << c.name << ": " << (iclock() - started) << " ms, datagrams out " << to_peer.sent() << " (dropped "
                  << to_peer.dropped() << "), in " << from_peer.sent() << " (dropped " << from_peer.dropped()
                  << "), our resends by time-out " << kcp->xmit << ", srtt " << kcp->rx_srtt << " ms, rto " << kcp->rx_rto << " ms\n";
        // Shows that the link really dropped datagrams both ways, so a pass was not won on a clean
        // path.
        if (c.link.loss > 0) {
            EXPECT_GT(to_peer.dropped(), 0u);
            EXPECT_GT(from_peer.dropped(), 0u);
        }
        ikcp_release(kcp);
        close(ep.fd);
    }
}

}  // namespace
