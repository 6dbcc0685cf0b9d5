// Uninit gives pending sends a few timer ticks to leave. On loopback a datagram never waits (the
// kernel hands it over at once), so to hold the send queue this test makes the system answer
// "would block" to libuv's datagram send call while a flag is set. Everything else is real.
#include <dlfcn.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/net/udp_session.h"
#include "common/uvw2/uvw.h"
#include "log_capture.h"
#include "udp_test_support.h"

namespace {
std::atomic<bool> g_hold_sends{false};
// Last tries refused while sends were held.
std::atomic<int> g_refused_last_tries{0};
}

// libuv sends datagrams with the raw sendmmsg system call; this definition in the executable
// takes precedence over the C library's for every caller in the process.
extern "C" long syscall(long number, ...)
{
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& arg : a) {
        arg = va_arg(args, long);
    }
    va_end(args);
    if (number == SYS_sendmmsg && g_hold_sends.load()) {
        errno = EAGAIN;
        return -1;
    }
    using Syscall = long (*)(long, ...);
    static const auto real = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// What libuv still queues when the socket closes gets one more try, with sendto: a socket whose
// buffer stays full refuses that too.
extern "C" ssize_t sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* to, socklen_t to_length)
{
    if (g_hold_sends.load()) {
        ++g_refused_last_tries;
        errno = EAGAIN;
        return -1;
    }
    using Sendto = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
    static const auto real = reinterpret_cast<Sendto>(dlsym(RTLD_NEXT, "sendto"));
    return real(fd, buf, n, flags, to, to_length);
}

namespace orrin::net {
namespace {

using namespace std::chrono_literals;
using nettest::LoopThread;
using nettest::RawPeer;

class UdpSessionCloseTest : public ::testing::Test {
protected:
    void TearDown() override { g_hold_sends = false; }

    std::shared_ptr<UdpSession> Open()
    {
        auto session = std::make_shared<UdpSession>(loop_.thread, "127.0.0.1", peer_.port());
        loop_.Run([&] { session->Init(); });
        EXPECT_TRUE(session->Bind("127.0.0.1").first);
        session->StartRecv();
        return session;
    }

    // Waits until the close timer lets the session go; returns how long that took.
    static std::chrono::milliseconds TimeToRelease(std::weak_ptr<UdpSession> weak,
                                                   std::chrono::steady_clock::time_point from)
    {
        const auto until = from + 3s;
        while (!weak.expired() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(weak.expired());
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
    }

    // Released from the same loop between the close timer's second and third tick, so the order
    // against that timer does not depend on how the test thread is scheduled. On the loop only.
    void ReleaseSendsOnTheLoopAfter15Ms()
    {
        auto release = loop_.thread->GetResource<uvw::timer_handle>();
        release->on<uvw::timer_event>([](uvw::timer_event&, uvw::timer_handle& timer) {
            g_hold_sends = false;
            timer.close();
        });
        release->start(uvw::timer_handle::time{15}, uvw::timer_handle::time{0});
    }

    LoopThread loop_{"udp-close"};
    RawPeer peer_;
};

TEST_F(UdpSessionCloseTest, QueueThatNeverDrainsIsClosedAfterTheExtraTicks)
{
    auto session = Open();
    std::weak_ptr<UdpSession> weak = session;
    g_refused_last_tries = 0;
    g_hold_sends = true;
    const auto start = std::chrono::steady_clock::now();
    loop_.Run([&] {
        session->Send(std::make_shared<std::string>("stuck"));
        session->Uninit();
    });
    session.reset();
    // First tick after 2 ms, then five more of 10 ms while the datagram waits: never sooner.
    EXPECT_GE(TimeToRelease(weak, start).count(), 45);
    // The session goes with the close timer's last tick; the socket's close ends later on the
    // loop, with the queued datagram's last try. Sends stay held until that try was refused.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (g_refused_last_tries.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(g_refused_last_tries.load(), 1);
    g_hold_sends = false;
    EXPECT_EQ(peer_.Recv(200ms), std::nullopt);  // dropped with the socket, not sent late
}

TEST_F(UdpSessionCloseTest, QueueThatDrainsWithinTheTicksIsSentBeforeClosing)
{
    auto session = Open();
    std::weak_ptr<UdpSession> weak = session;
    g_hold_sends = true;
    loop_.Run([&] {
        session->Send(std::make_shared<std::string>("late but delivered"));
        session->Uninit();
        ReleaseSendsOnTheLoopAfter15Ms();
    });
    session.reset();
    EXPECT_EQ(peer_.Recv(), "late but delivered");
    TimeToRelease(weak, std::chrono::steady_clock::now());
}

// The owner drops the session and the loop thread is stopped at once, as the library's clean-up
// does right after the last link is closed: the socket still drains and closes by itself, and the
// loop does not take it for a leak.
TEST_F(UdpSessionCloseTest, StoppingTheLoopLetsAClosingSocketDrainFirst)
{
    testsupport::LogCapture log;
    auto session = Open();
    std::weak_ptr<UdpSession> weak = session;
    g_hold_sends = true;
    loop_.Run([&] {
        session->Send(std::make_shared<std::string>("last datagram"));
        session->Uninit();
        ReleaseSendsOnTheLoopAfter15Ms();
    });
    session.reset();
    const auto start = std::chrono::steady_clock::now();
    loop_.thread->Stop();
    // A drain the stop did not wait for loses the datagram, one it waited for in vain leaves the
    // "still pending" line: the clock only ends a stop that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(peer_.Recv(), "last datagram");
    EXPECT_TRUE(log.Matching({"alive UV handle found"}).empty());
    EXPECT_TRUE(log.Matching({"deferred closes still pending"}).empty());
}

}  // namespace
}  // namespace orrin::net
