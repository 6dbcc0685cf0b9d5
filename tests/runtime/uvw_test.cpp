// The libuv wrapper on a loop driven by the test thread: handle registry, keep-alive and close,
// timers, async wake-ups, UDP on loopback and address lookups.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/uvw2/uvw.h"

namespace {

using namespace std::chrono_literals;

class UvwTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop_ = uvw::loop::create();
        ASSERT_NE(loop_, nullptr);
    }

    void TearDown() override
    {
        // Everything a test opened must be closed by now, or the loop cannot close.
        loop_->walk([](uvw::base_handle& h) { h.close(); });
        loop_->run();
        EXPECT_EQ(loop_->close(), 0);
    }

    // Runs the loop until nothing keeps it alive; a stuck test fails after 5 s instead of hanging.
    void RunWithGuard()
    {
        auto guard = loop_->resource<uvw::timer_handle>();
        ASSERT_NE(guard, nullptr);
        bool fired = false;
        guard->on<uvw::timer_event>([&fired](uvw::timer_event&, uvw::timer_handle& t) {
            fired = true;
            t.parent().stop();
        });
        guard->start(uvw::timer_handle::time{5000}, uvw::timer_handle::time{0});
        guard->unreference();
        loop_->run();
        guard->close();
        loop_->run(uvw::run_mode::NOWAIT);
        ASSERT_FALSE(fired) << "the loop did not finish in time";
    }

    bool Tracked(const void* raw) const
    {
        return loop_->tracked_handles_snapshot().count(static_cast<const uv_handle_t*>(raw)) == 1;
    }

    std::shared_ptr<uvw::loop> loop_;
};

TEST_F(UvwTest, HandleIsTrackedFromInitUntilCloseStarts)
{
    auto timer = loop_->resource<uvw::timer_handle>();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(Tracked(timer->raw()));

    int closes = 0;
    timer->on<uvw::close_event>([&closes](uvw::close_event&, uvw::timer_handle&) { ++closes; });
    timer->close();
    // Gone at once, before libuv has called back.
    EXPECT_FALSE(Tracked(timer->raw()));
    EXPECT_TRUE(timer->closing());
    EXPECT_EQ(closes, 0);
    timer->close();  // the second close does nothing
    loop_->run();
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(loop_->tracked_handles_snapshot().empty());
}

TEST_F(UvwTest, RequestsAndFailedInitsLeaveNoEntry)
{
    auto req = loop_->resource<uvw::get_addr_info_req>();
    ASSERT_NE(req, nullptr);
    // An address family libuv refuses makes uv_udp_init_ex fail.
    auto bad = loop_->resource<uvw::udp_handle>(12345u);
    EXPECT_EQ(bad, nullptr);
    EXPECT_TRUE(loop_->tracked_handles_snapshot().empty());
}

TEST_F(UvwTest, WalkVisitsOnlyLiveWrappersMadeThroughTheLoop)
{
    auto ours = loop_->resource<uvw::timer_handle>();
    ASSERT_NE(ours, nullptr);

    // Code sharing the loop made a handle with libuv directly.
    uv_timer_t foreign;
    ASSERT_EQ(uv_timer_init(loop_->raw(), &foreign), 0);
    // And an entry whose wrapper is already gone.
    uv_timer_t orphan;
    ASSERT_EQ(uv_timer_init(loop_->raw(), &orphan), 0);
    loop_->track_handle(reinterpret_cast<uv_handle_t*>(&orphan), std::weak_ptr<void>(std::make_shared<int>(1)));

    int listed_by_libuv = 0;
    uv_walk(loop_->raw(), [](uv_handle_t*, void* n) { ++*static_cast<int*>(n); }, &listed_by_libuv);
    EXPECT_EQ(listed_by_libuv, 3);

    std::vector<uvw::base_handle*> visited;
    loop_->walk([&visited](uvw::base_handle& h) { visited.push_back(&h); });
    ASSERT_EQ(visited.size(), 1u);
    EXPECT_EQ(visited[0], static_cast<uvw::base_handle*>(ours.get()));
    EXPECT_EQ(visited[0]->type(), UV_TIMER);

    loop_->untrack_handle(reinterpret_cast<uv_handle_t*>(&orphan));
    uv_close(reinterpret_cast<uv_handle_t*>(&foreign), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&orphan), nullptr);
    ours->close();
    loop_->run();
}

TEST_F(UvwTest, WalkCallbackMayCloseHandles)
{
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(loop_->resource<uvw::timer_handle>(), nullptr);  // kept alive by the loop
    }
    int visited = 0;
    loop_->walk([&visited](uvw::base_handle& h) {
        ++visited;
        h.close();
    });
    EXPECT_EQ(visited, 4);
    EXPECT_TRUE(loop_->tracked_handles_snapshot().empty());
    EXPECT_EQ(loop_->close(), UV_EBUSY);  // close callbacks still pending
    loop_->run();
}

TEST_F(UvwTest, OpenHandleOutlivesItsLastOutsideReference)
{
    std::weak_ptr<uvw::timer_handle> weak;
    int fired = 0;
    {
        auto timer = loop_->resource<uvw::timer_handle>();
        ASSERT_NE(timer, nullptr);
        timer->on<uvw::timer_event>([&fired](uvw::timer_event&, uvw::timer_handle& t) {
            ++fired;
            t.close();
        });
        timer->start(uvw::timer_handle::time{1}, uvw::timer_handle::time{0});
        weak = timer;
    }
    EXPECT_FALSE(weak.expired());
    RunWithGuard();
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(weak.expired());  // released by its close callback
}

TEST_F(UvwTest, TimerRepeatsUntilStoppedAndListenerMayDropItself)
{
    auto timer = loop_->resource<uvw::timer_handle>();
    ASSERT_NE(timer, nullptr);
    int ticks = 0;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> held = token;
    timer->on<uvw::timer_event>([&ticks, token](uvw::timer_event&, uvw::timer_handle& t) {
        if (++ticks == 3) {
            t.stop();
            t.reset();  // drops this very listener while it runs
            t.close();
        }
    });
    token.reset();
    ASSERT_EQ(timer->start(uvw::timer_handle::time{1}, uvw::timer_handle::time{1}), 0);
    EXPECT_EQ(timer->repeat(), uvw::timer_handle::time{1});
    RunWithGuard();
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(held.expired());
    EXPECT_FALSE(timer->has<uvw::timer_event>());
}

// A timer armed late in a long turn of the loop still waits its whole time from when it was
// armed: the turn here is 100 ms long, so a timer counted from the turn's start fires 100 ms early.
TEST_F(UvwTest, ATimerCountsFromWhenItIsArmedNotFromTheStartOfTheTurn)
{
    using Clock = std::chrono::steady_clock;
    auto turn = loop_->resource<uvw::timer_handle>();
    auto timer = loop_->resource<uvw::timer_handle>();
    ASSERT_NE(turn, nullptr);
    ASSERT_NE(timer, nullptr);
    std::vector<std::chrono::milliseconds> waited;  // from arming to firing, per arming
    Clock::time_point armed;
    timer->on<uvw::timer_event>([&](uvw::timer_event&, uvw::timer_handle& t) {
        waited.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - armed));
        t.close();
    });
    turn->on<uvw::timer_event>([&](uvw::timer_event&, uvw::timer_handle& t) {
        std::this_thread::sleep_for(100ms);  // the rest of a long turn
        armed = Clock::now();
        ASSERT_EQ(timer->start(uvw::timer_handle::time{200}, uvw::timer_handle::time{0}), 0);
        t.close();
    });
    ASSERT_EQ(turn->start(uvw::timer_handle::time{1}, uvw::timer_handle::time{0}), 0);
    RunWithGuard();
    ASSERT_EQ(waited.size(), 1u);
    // libuv's clock counts whole milliseconds: the timer may fire up to 1 ms before 200.
    EXPECT_GE(waited[0].count(), 199);
}

// A timer armed late in a turn, with the loop's clock 200 ms behind, counts from its arming and
// leaves that clock as it is: due_in() says the time-out asked, the loop polling now would wake
// once the time-out has passed (not 200 ms after), the timer is not handed out before its time
// even when the loop turns again in between (the closing handle), and the repeats count from the
// firing.
TEST_F(UvwTest, ATimerArmedOnALoopThatIsBehindCountsFromItsArming)
{
    using Ms = uvw::timer_handle::time;
    const auto now_ms = [] { return uv_hrtime() / 1000000u; };  // the clock the loop's time comes from
    struct Case {
        uint64_t timeout;
        uint64_t repeat;
    };
    // Until a new loop has polled once, libuv answers a poll time-out of 0: its own watchers are
    // still to be registered.
    auto first = loop_->resource<uvw::timer_handle>();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->start(Ms{0}, Ms{0}), 0);
    loop_->run(uvw::run_mode::NOWAIT);
    for (const Case c : {Case{300, 0}, Case{300, 50}}) {
        SCOPED_TRACE(c.repeat);
        auto turn = loop_->resource<uvw::timer_handle>();
        auto timer = loop_->resource<uvw::timer_handle>();
        ASSERT_NE(turn, nullptr);
        ASSERT_NE(timer, nullptr);
        uint64_t armed = 0;           // the clock's reading just before the arming
        std::vector<uint64_t> fired;  // the clock's reading at each firing
        uint64_t repeat_due = 0;      // the second firing's deadline on the loop's clock
        timer->on<uvw::timer_event>([&](uvw::timer_event&, uvw::timer_handle& t) {
            fired.push_back(now_ms());
            if (fired.size() == 1 && c.repeat != 0) {
                repeat_due = t.raw()->timeout;
                EXPECT_EQ(repeat_due, uv_now(t.parent().raw()) + c.repeat);
                EXPECT_EQ(t.due_in(), Ms{c.repeat});
                return;
            }
            t.close();
        });
        turn->on<uvw::timer_event>([&](uvw::timer_event&, uvw::timer_handle& t) {
            const uint64_t turn_began = uv_now(loop_->raw());
            std::this_thread::sleep_for(200ms);  // the rest of a long turn
            armed = now_ms();
            ASSERT_EQ(timer->start(Ms{c.timeout}, Ms{c.repeat}), 0);
            EXPECT_GE(armed, turn_began + 200);
            EXPECT_EQ(uv_now(loop_->raw()), turn_began) << "the loop's clock was moved";
            EXPECT_EQ(timer->due_in(), Ms{c.timeout});
            EXPECT_EQ(timer->repeat(), Ms{c.repeat});
            EXPECT_EQ(uv_backend_timeout(loop_->raw()), static_cast<int>(c.timeout));
            t.close();
        });
        ASSERT_EQ(turn->start(Ms{1}, Ms{0}), 0);
        RunWithGuard();
        ASSERT_EQ(fired.size(), c.repeat == 0 ? 1u : 2u);
        EXPECT_GE(fired[0], armed + c.timeout);
        if (c.repeat != 0) {
            EXPECT_GE(fired[1], repeat_due);
        }
    }
}

// Arming again replaces the deadline an arming on a loop that was behind kept: a timer armed for
// 300 ms while the loop's clock is 50 ms behind, then armed for 10 ms in a later turn whose clock
// is current, fires 10 ms after the second arming by the loop's clock, not at the first deadline.
// Judged from the loop's time at the arming and at the firing.
TEST_F(UvwTest, ArmingATimerAgainReplacesTheDeadlineKeptForALoopThatWasBehind)
{
    using Ms = uvw::timer_handle::time;
    const auto now_ms = [] { return uv_hrtime() / 1000000u; };  // the clock the loop's time comes from
    auto turn = loop_->resource<uvw::timer_handle>();           // a long turn, which arms for 300 ms
    auto later = loop_->resource<uvw::timer_handle>();          // a later turn, which arms for 10 ms
    auto timer = loop_->resource<uvw::timer_handle>();
    ASSERT_NE(turn, nullptr);
    ASSERT_NE(later, nullptr);
    ASSERT_NE(timer, nullptr);
    uint64_t rearmed = 0;         // the loop's time at the second arming
    std::vector<uint64_t> fired;  // the loop's time at each firing
    timer->on<uvw::timer_event>([&](uvw::timer_event&, uvw::timer_handle& t) {
        fired.push_back(uv_now(t.parent().raw()));
        t.close();
    });
    turn->on<uvw::timer_event>([&](uvw::timer_event&, uvw::timer_handle& t) {
        const uint64_t turn_began = uv_now(loop_->raw());
        std::this_thread::sleep_for(50ms);  // the rest of a long turn
        EXPECT_GE(now_ms(), turn_began + 50);
        ASSERT_EQ(timer->start(Ms{300}, Ms{0}), 0);
        ASSERT_EQ(later->start(Ms{1}, Ms{0}), 0);
        t.close();
    });
    later->on<uvw::timer_event>([&](uvw::timer_event&, uvw::timer_handle& t) {
        // The loop's time brought up to its clock, so that this arming finds the loop not behind
        // (a millisecond may turn between the two readings).
        bool current = false;
        for (int i = 0; i < 100 && !current; ++i) {
            loop_->update();
            current = now_ms() <= uv_now(loop_->raw());
        }
        ASSERT_TRUE(current) << "the loop's time did not catch up with its clock";
        rearmed = uv_now(loop_->raw());
        ASSERT_EQ(timer->start(Ms{10}, Ms{0}), 0);
        EXPECT_EQ(timer->due_in(), Ms{10});
        t.close();
    });
    ASSERT_EQ(turn->start(Ms{1}, Ms{0}), 0);
    RunWithGuard();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_GE(fired[0], rearmed + 10);
    EXPECT_LT(fired[0], rearmed + 150) << "fired at the first arming's deadline";
}

TEST_F(UvwTest, AsyncSendsFromAnotherThreadWakeTheLoop)
{
    auto async = loop_->resource<uvw::async_handle>();
    ASSERT_NE(async, nullptr);
    std::atomic<int> sent{0};
    int woken = 0;
    async->on<uvw::async_event>([&](uvw::async_event&, uvw::async_handle& h) {
        ++woken;
        if (sent.load() == 100) {
            h.close();
        }
    });
    std::thread sender([&] {
        for (int i = 0; i < 100; ++i) {
            sent.fetch_add(1);
            async->send();
        }
    });
    RunWithGuard();
    sender.join();
    // Sends are merged: at least one event, never more than one per send.
    EXPECT_GE(woken, 1);
    EXPECT_LE(woken, 100);
}

struct UdpPeer {
    explicit UdpPeer(std::shared_ptr<uvw::udp_handle> h) : handle(std::move(h)) {}
    std::shared_ptr<uvw::udp_handle> handle;
    std::vector<std::string> received;
    std::vector<uvw::socket_address> senders;
    std::vector<std::string> sent;
    std::vector<int> errors;
};

void Listen(UdpPeer& peer)
{
    peer.handle->on<uvw::udp_data_event>([&peer](uvw::udp_data_event& e, uvw::udp_handle&) {
        peer.received.emplace_back(e.data.get(), e.length);
        peer.senders.push_back(e.sender);
    });
    peer.handle->on<uvw::send_event>([&peer](uvw::send_event& e, uvw::udp_handle&) {
        peer.sent.emplace_back(e.data.get(), e.length);
    });
    peer.handle->on<uvw::error_event>([&peer](uvw::error_event& e, uvw::udp_handle&) { peer.errors.push_back(e.code()); });
}

std::unique_ptr<char[]> Bytes(const std::string& text)
{
    auto data = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(data.get(), text.data(), text.size());
    return data;
}

TEST_F(UvwTest, UdpEchoOnLoopback)
{
    UdpPeer server{loop_->resource<uvw::udp_handle>()};
    UdpPeer client{loop_->resource<uvw::udp_handle>()};
    ASSERT_NE(server.handle, nullptr);
    ASSERT_NE(client.handle, nullptr);
    ASSERT_EQ(server.handle->bind("127.0.0.1", 0), 0);
    ASSERT_EQ(client.handle->bind("127.0.0.1", 0), 0);
    const auto server_addr = server.handle->sock();
    const auto client_addr = client.handle->sock();
    EXPECT_EQ(server_addr.ip, "127.0.0.1");
    ASSERT_NE(server_addr.port, 0u);

    Listen(server);
    Listen(client);
    // The server echoes every datagram to its sender.
    server.handle->on<uvw::udp_data_event>([&server](uvw::udp_data_event& e, uvw::udp_handle& h) {
        server.received.emplace_back(e.data.get(), e.length);
        EXPECT_EQ(h.send(e.sender.ip, e.sender.port, std::move(e.data), static_cast<unsigned>(e.length)), 0);
    });
    const std::vector<std::string> messages = {"ping", "", std::string(1400, 'x')};
    client.handle->on<uvw::udp_data_event>([&](uvw::udp_data_event& e, uvw::udp_handle&) {
        client.received.emplace_back(e.data.get(), e.length);
        client.senders.push_back(e.sender);
        if (client.received.size() == messages.size()) {
            client.handle->close();
            server.handle->close();
        }
    });
    ASSERT_EQ(server.handle->recv(), 0);
    ASSERT_EQ(client.handle->recv(), 0);
    for (const auto& m : messages) {
        ASSERT_EQ(client.handle->send(server_addr.ip, server_addr.port, Bytes(m), static_cast<unsigned>(m.size())), 0);
    }
    RunWithGuard();

    EXPECT_EQ(server.received, messages);
    EXPECT_EQ(client.received, messages);
    EXPECT_EQ(client.sent, messages);  // each send_event hands the bytes back
    ASSERT_FALSE(client.senders.empty());
    EXPECT_EQ(client.senders[0].ip, "127.0.0.1");
    EXPECT_EQ(client.senders[0].port, server_addr.port);
    EXPECT_NE(client_addr.port, 0u);
    EXPECT_TRUE(client.errors.empty());
}

TEST_F(UvwTest, UdpCallErrorsAreReturnedNotPublished)
{
    UdpPeer peer{loop_->resource<uvw::udp_handle>()};
    ASSERT_NE(peer.handle, nullptr);
    Listen(peer);
    struct Case {
        const char* ip;
        unsigned port;
    };
    for (const Case& c : {Case{"not-an-address", 9}, Case{"", 9}, Case{"300.1.1.1", 9}}) {
        EXPECT_EQ(peer.handle->send(c.ip, c.port, Bytes("x"), 1), UV_EINVAL) << c.ip;
        EXPECT_EQ(peer.handle->bind(c.ip, c.port), UV_EINVAL) << c.ip;
    }
    EXPECT_EQ(peer.handle->sock().ip, "");  // never bound
    peer.handle->close();
    RunWithGuard();
    EXPECT_TRUE(peer.errors.empty());
    EXPECT_TRUE(peer.sent.empty());
}

// A plain socket on loopback sending to the handle under test, outside the loop.
struct PlainSender {
    PlainSender()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
    }
    ~PlainSender() { ::close(fd); }
    bool SendTo(unsigned to_port, const std::string& bytes) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(to_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
               static_cast<ssize_t>(bytes.size());
    }
    int fd = -1;
    unsigned port = 0;
};

// Datagrams already waiting are read in batches (several per system call, each in its own slot):
// each still reaches both kinds of listener whole, in order, with its own sender, and one past the
// read limit is cut at the limit and marked, its neighbours untouched.
TEST_F(UvwTest, DatagramsWaitingTogetherArriveOneByOneWithTheirOwnSender)
{
    auto handle = loop_->resource<uvw::udp_handle>();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(handle->bind("127.0.0.1", 0), 0);
    const unsigned port = handle->sock().port;
    handle->recv_buffer_size(1000);
    PlainSender a;
    PlainSender b;
    ASSERT_NE(a.port, 0u);
    ASSERT_NE(b.port, 0u);

    struct Datagram {
        unsigned port;
        std::string bytes;
        bool partial;
        bool operator==(const Datagram&) const = default;
    };
    std::vector<Datagram> expected;
    const int count = static_cast<int>(3 * uvw::udp_handle::kRecvBatch + 7);
    for (int i = 0; i < count; ++i) {
        const PlainSender& from = i % 3 == 2 ? b : a;
        std::string bytes = std::to_string(i) + "|" + std::string(static_cast<size_t>(i * 37 % 900), static_cast<char>('a' + i % 26));
        if (i == 4) {
            bytes.clear();
        } else if (i == 22) {
            bytes.resize(1500, '-');
        }
        ASSERT_TRUE(from.SendTo(port, bytes));
        expected.push_back({from.port, bytes.substr(0, 1000), bytes.size() > 1000});
    }

    std::vector<Datagram> in_place;
    std::vector<Datagram> copied;
    handle->on<uvw::udp_datagram_event>([&](uvw::udp_datagram_event& e, uvw::udp_handle&) {
        ASSERT_EQ(e.sender->sa_family, AF_INET);
        const auto* in = reinterpret_cast<const sockaddr_in*>(e.sender);
        in_place.push_back({ntohs(in->sin_port), std::string(e.data, e.length), e.partial});
    });
    handle->on<uvw::udp_data_event>([&](uvw::udp_data_event& e, uvw::udp_handle& h) {
        EXPECT_EQ(e.sender.ip, "127.0.0.1");
        copied.push_back({e.sender.port, std::string(e.data.get(), e.length), e.partial});
        if (copied.size() == expected.size()) {
            h.close();
        }
    });
    ASSERT_EQ(handle->recv(), 0);
    EXPECT_TRUE(handle->reads_in_batches());
    RunWithGuard();
    EXPECT_EQ(in_place, expected);
    EXPECT_EQ(copied, expected);
}

// Every datagram waiting on a plain socket, read without blocking.
std::vector<std::string> ReadWaiting(int fd)
{
    std::vector<std::string> out;
    std::string buffer(70000, '\0');
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            return out;
        }
        out.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
}

// Datagram k of a test: its number first, then a length of its own (one empty, one of 9 KB).
std::string Payload(size_t k)
{
    if (k == 5) {
        return {};
    }
    std::string bytes = std::to_string(k) + ":" + std::string(k * 211 % 1500, static_cast<char>('a' + k % 26));
    if (k == 8) {
        bytes.append(9000, '#');
    }
    return bytes;
}

sockaddr_storage LoopbackAddress(unsigned port)
{
    sockaddr_storage to{};
    EXPECT_TRUE(uvw::to_sockaddr("127.0.0.1", port, to));
    return to;
}

// Sends alternate between shared strings and owned bytes; the string comes back in send_event.
struct SendLog {
    int Send(uvw::udp_handle& h, const sockaddr_storage& to)
    {
        const std::string bytes = Payload(expected.size());
        expected.push_back(bytes);
        const auto& addr = reinterpret_cast<const sockaddr&>(to);
        if (expected.size() % 2 == 1) {
            shared.push_back(std::make_shared<std::string>(bytes));
            return h.send(addr, shared.back());
        }
        return h.send(addr, Bytes(bytes), static_cast<unsigned>(bytes.size()));
    }
    void Listen(uvw::udp_handle& h)
    {
        h.on<uvw::send_event>([this](uvw::send_event& e, uvw::udp_handle&) {
            if (e.shared) {
                returned.push_back(e.shared);
                reported.push_back(*e.shared);
            } else {
                reported.emplace_back(e.data.get(), e.length);
            }
            if (on_reported) {
                on_reported();
            }
        });
        h.on<uvw::error_event>([this](uvw::error_event& e, uvw::udp_handle&) { errors.push_back(e.code()); });
    }
    // Each shared string came back once, as itself, and nothing holds it any more.
    void ExpectSharedReturned() const
    {
        ASSERT_EQ(returned.size(), shared.size());
        for (size_t i = 0; i < shared.size(); ++i) {
            EXPECT_EQ(returned[i].get(), shared[i].get()) << i;
            EXPECT_EQ(shared[i].use_count(), 2) << i;  // ours and the returned copy
        }
    }
    std::vector<std::string> expected;
    std::vector<std::shared_ptr<std::string>> shared;
    std::vector<std::shared_ptr<std::string>> returned;
    std::vector<std::string> reported;
    std::vector<int> errors;
    std::function<void()> on_reported;
};

// Sends made by listeners while the handle reads what is waiting are held (at most kSendBatch;
// one more sends those at once) and leave together when the read ends: after one batch, after a
// second one read at once (datagrams that came during the first), and when libuv stops after its
// share of a turn (two full batches) without a last call. Each arrives whole, in order, and is
// reported once.
TEST_F(UvwTest, SendsDuringAReadAreHeldAndLeaveTogetherInOrder)
{
    struct Case {
        size_t waiting;       // before the loop runs
        size_t during;        // sent to the handle during the last waiting one's event
        size_t per_datagram;  // sends in each datagram's event
        size_t batched_calls;
    };
    for (const Case c : {Case{10, 0, 1, 1}, Case{10, 0, 2, 1}, Case{10, 0, 3, 2}, Case{10, 5, 1, 1},
                         Case{40, 0, 1, 2}}) {
        SCOPED_TRACE(testing::Message() << c.waiting << "+" << c.during << " x" << c.per_datagram);
        auto handle = loop_->resource<uvw::udp_handle>();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(handle->bind("127.0.0.1", 0), 0);
        const unsigned port = handle->sock().port;
        PlainSender peer;
        const auto to = LoopbackAddress(peer.port);
        for (size_t i = 0; i < c.waiting; ++i) {
            ASSERT_TRUE(peer.SendTo(port, "q" + std::to_string(i)));
        }
        const size_t received = c.waiting + c.during;
        const size_t total = received * c.per_datagram;
        SendLog log;
        log.Listen(*handle);
        log.on_reported = [&] {
            if (log.reported.size() == total) {
                handle->close();
            }
        };
        std::vector<std::string> arrived;
        std::vector<size_t> arrived_before;  // at each datagram event, how many had arrived
        std::vector<size_t> queued_after;    // after each send, what the handle holds
        handle->on<uvw::udp_datagram_event>([&](uvw::udp_datagram_event&, uvw::udp_handle& h) {
            for (auto& bytes : ReadWaiting(peer.fd)) {
                arrived.push_back(std::move(bytes));
            }
            arrived_before.push_back(arrived.size());
            for (size_t j = 0; j < c.per_datagram; ++j) {
                EXPECT_EQ(log.Send(h, to), 0);
                queued_after.push_back(h.send_queue_count());
            }
            if (arrived_before.size() == c.waiting) {
                for (size_t i = 0; i < c.during; ++i) {
                    EXPECT_TRUE(peer.SendTo(port, "d" + std::to_string(i)));
                }
            }
        });
        ASSERT_EQ(handle->recv(), 0);
        RunWithGuard();
        for (auto& bytes : ReadWaiting(peer.fd)) {
            arrived.push_back(std::move(bytes));
        }

        EXPECT_EQ(arrived, log.expected);
        EXPECT_EQ(log.reported, log.expected);
        EXPECT_TRUE(log.errors.empty());
        log.ExpectSharedReturned();
        EXPECT_EQ(handle->batched_send_calls(), c.batched_calls);
        // Nothing left before the read's end but the kSendBatch held when one more came.
        ASSERT_EQ(arrived_before.size(), received);
        ASSERT_EQ(queued_after.size(), total);
        for (size_t i = 0; i < received; ++i) {
            const size_t sent_before = i * c.per_datagram;
            EXPECT_EQ(arrived_before[i], sent_before == 0 ? 0 : (sent_before - 1) / uvw::udp_handle::kSendBatch * 20)
                << "datagram " << i;
        }
        for (size_t k = 0; k < total; ++k) {
            EXPECT_EQ(queued_after[k], k % uvw::udp_handle::kSendBatch + 1) << "send " << k;
        }
    }
}

// Held datagrams of one length (the last may be shorter) to one address leave in one send the
// kernel splits: the peer still gets each as a datagram of its own, whole and in order. Any other
// mix (a shorter one before the last, one too long to split, two addresses, one alone) leaves with
// sendmmsg as before.
TEST_F(UvwTest, HeldDatagramsOfOneLengthLeaveInOneSplitSend)
{
    struct Case {
        const char* name;
        std::vector<size_t> lengths;  // sent in the events of as many datagrams read together
        bool two_peers;               // every second one to another peer
        size_t batched_calls;
        size_t segmented_calls;
    };
    constexpr size_t most = uvw::udp_handle::kMaxSegment;
    const std::vector<Case> cases = {
        {"acknowledgements", std::vector<size_t>(10, 25), false, 1, 1},
        {"shorter last", {25, 25, 25, 25, 7}, false, 1, 1},
        {"at the limit", {most, most, most}, false, 1, 1},
        {"past the limit", {most + 1, most + 1}, false, 1, 0},
        {"shorter inside", {25, 7, 25}, false, 1, 0},
        {"longer last", {25, 25, 26}, false, 1, 0},
        {"alone", {25}, false, 1, 0},
        {"two addresses", {25, 25, 25, 25}, true, 1, 0},
        {"a full batch and one more", std::vector<size_t>(uvw::udp_handle::kSendBatch + 1, 25), false, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto handle = loop_->resource<uvw::udp_handle>();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(handle->bind("127.0.0.1", 0), 0);
        const unsigned port = handle->sock().port;
        PlainSender peer;
        PlainSender other;
        const auto to_peer = LoopbackAddress(peer.port);
        const auto to_other = LoopbackAddress(other.port);
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            ASSERT_TRUE(peer.SendTo(port, "q" + std::to_string(i)));
        }
        std::vector<std::string> for_peer;
        std::vector<std::string> for_other;
        size_t reported = 0;
        size_t index = 0;
        handle->on<uvw::send_event>([&](uvw::send_event&, uvw::udp_handle& h) {
            if (++reported == c.lengths.size()) {
                h.close();
            }
        });
        handle->on<uvw::error_event>([](uvw::error_event& e, uvw::udp_handle&) { ADD_FAILURE() << e.code(); });
        handle->on<uvw::udp_datagram_event>([&](uvw::udp_datagram_event&, uvw::udp_handle& h) {
            const size_t i = index++;
            // Bytes of its own in each: a datagram cut at the wrong place shows.
            std::string bytes(c.lengths[i], static_cast<char>('a' + i % 26));
            std::memcpy(bytes.data(), &i, std::min(sizeof i, bytes.size()));
            const bool other_peer = c.two_peers && i % 2 == 1;
            (other_peer ? for_other : for_peer).push_back(bytes);
            const auto& to = reinterpret_cast<const sockaddr&>(other_peer ? to_other : to_peer);
            EXPECT_EQ(h.send(to, std::make_shared<std::string>(std::move(bytes))), 0);
        });
        ASSERT_EQ(handle->recv(), 0);
        RunWithGuard();

        EXPECT_EQ(reported, c.lengths.size());
        EXPECT_EQ(ReadWaiting(peer.fd), for_peer);
        EXPECT_EQ(ReadWaiting(other.fd), for_other);
        EXPECT_EQ(handle->batched_send_calls(), c.batched_calls);
        EXPECT_EQ(handle->segmented_send_calls(), c.segmented_calls);
    }
}

// Outside a read a datagram leaves within send(): from the test itself, from a timer, and from a
// send listener reporting what a read held (the read is over by then).
TEST_F(UvwTest, SendsOutsideAReadLeaveAtOnce)
{
    auto handle = loop_->resource<uvw::udp_handle>();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(handle->bind("127.0.0.1", 0), 0);
    PlainSender peer;
    const auto to = LoopbackAddress(peer.port);
    const auto& addr = reinterpret_cast<const sockaddr&>(to);
    SendLog log;
    log.Listen(*handle);

    EXPECT_EQ(handle->send(addr, std::make_shared<std::string>("before the loop")), 0);
    EXPECT_EQ(ReadWaiting(peer.fd), std::vector<std::string>{"before the loop"});
    // libuv queues a send behind one not yet reported: let it report, so the timer's can leave.
    loop_->run(uvw::run_mode::NOWAIT);
    ASSERT_EQ(log.reported, std::vector<std::string>{"before the loop"});

    std::vector<std::string> seen_in_listeners;
    auto timer = loop_->resource<uvw::timer_handle>();
    ASSERT_NE(timer, nullptr);
    timer->on<uvw::timer_event>([&](uvw::timer_event&, uvw::timer_handle& t) {
        EXPECT_EQ(handle->send(addr, std::make_shared<std::string>("from a timer")), 0);
        for (auto& bytes : ReadWaiting(peer.fd)) {
            seen_in_listeners.push_back(std::move(bytes));
        }
        t.close();
        ASSERT_TRUE(peer.SendTo(handle->sock().port, "q"));
        ASSERT_TRUE(peer.SendTo(handle->sock().port, "q"));
        EXPECT_EQ(handle->recv(), 0);
    });
    handle->on<uvw::udp_datagram_event>([&](uvw::udp_datagram_event&, uvw::udp_handle& h) {
        EXPECT_EQ(log.Send(h, to), 0);
        EXPECT_TRUE(ReadWaiting(peer.fd).empty()) << "held until the read's end";
    });
    bool answered = false;
    log.on_reported = [&] {
        if (answered || log.reported.back() != Payload(1)) {
            return;
        }
        answered = true;
        EXPECT_EQ(handle->send(addr, std::make_shared<std::string>("after the read")), 0);
        for (auto& bytes : ReadWaiting(peer.fd)) {
            seen_in_listeners.push_back(std::move(bytes));
        }
        handle->close();
    };
    timer->start(uvw::timer_handle::time{1}, uvw::timer_handle::time{0});
    RunWithGuard();

    // The two held ones were already there when the listener looked.
    EXPECT_EQ(seen_in_listeners,
              (std::vector<std::string>{"from a timer", Payload(0), Payload(1), "after the read"}));
    EXPECT_EQ(handle->batched_send_calls(), 1u);
    EXPECT_TRUE(log.errors.empty());
}

// A listener that stops or closes the handle mid-read ends the read there (after a stop libuv
// makes no last call): what it held leaves together, in order, each reported once before stop()
// or close() returns, nothing left behind.
TEST_F(UvwTest, HeldSendsLeaveWhenAListenerStopsOrClosesTheHandle)
{
    struct Case {
        bool close;
        size_t sends;
    };
    for (const Case c : {Case{true, 2}, Case{false, 2}, Case{true, 21}, Case{false, 21}}) {
        SCOPED_TRACE(std::string(c.close ? "close " : "stop ") + std::to_string(c.sends));
        auto handle = loop_->resource<uvw::udp_handle>();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(handle->bind("127.0.0.1", 0), 0);
        PlainSender peer;
        const auto to = LoopbackAddress(peer.port);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(peer.SendTo(handle->sock().port, "q"));
        }
        SendLog log;
        log.Listen(*handle);
        int events = 0;
        handle->on<uvw::udp_datagram_event>([&](uvw::udp_datagram_event&, uvw::udp_handle& h) {
            if (++events > 1) {
                // Closed: refused at once, as ever.
                EXPECT_EQ(h.send(reinterpret_cast<const sockaddr&>(to), std::make_shared<std::string>("late")), UV_EBADF);
                return;
            }
            for (size_t k = 0; k < c.sends; ++k) {
                EXPECT_EQ(log.Send(h, to), 0);
            }
            if (c.close) {
                h.close();
            } else {
                EXPECT_EQ(h.stop(), 0);
            }
            EXPECT_EQ(log.reported.size(), c.sends);
        });
        ASSERT_EQ(handle->recv(), 0);
        RunWithGuard();
        if (!c.close) {
            EXPECT_FALSE(handle->closing());
            handle->close();
            RunWithGuard();
        }
        // libuv hands out the rest of the batch after a close (and then ends it), none after a stop.
        EXPECT_EQ(events, c.close ? 3 : 1);
        EXPECT_EQ(ReadWaiting(peer.fd), log.expected);
        EXPECT_EQ(log.reported, log.expected);
        EXPECT_TRUE(log.errors.empty());
        log.ExpectSharedReturned();
        EXPECT_EQ(handle->batched_send_calls(), c.sends > uvw::udp_handle::kSendBatch ? 2u : 1u);
    }
}

// libuv queues a send behind one it has not reported yet (and one made while it reports sends, to
// leave when the socket is next writable), held datagrams join that queue when the read ends, and
// libuv cancels what it still queues when the socket closes. A close right after such sends, from
// outside a read or from a read's listener with sends held, still lets every one leave, in order,
// each once, and reports each with its send_event.
TEST_F(UvwTest, CloseLetsQueuedAndHeldSendsLeaveInOrderAndReportsThem)
{
    struct Case {
        const char* name;
        size_t before;       // sent before the loop runs: the first leaves, the rest wait in libuv's queue
        size_t from_report;  // sent while libuv reports the first: they wait for the socket to be writable
        size_t held;         // sent from the read's listener, which then closes the handle
    };
    for (const Case c : {Case{"queued, closed outside a read", 6, 0, 0}, Case{"one queued", 2, 0, 0},
                         Case{"queued and held, closed from a read", 1, 3, 4}}) {
        SCOPED_TRACE(c.name);
        auto handle = loop_->resource<uvw::udp_handle>();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(handle->bind("127.0.0.1", 0), 0);
        PlainSender peer;
        const auto to = LoopbackAddress(peer.port);
        SendLog log;
        log.Listen(*handle);
        log.on_reported = [&] {
            if (log.reported.size() == 1 && c.from_report > 0) {
                for (size_t k = 0; k < c.from_report; ++k) {
                    EXPECT_EQ(log.Send(*handle, to), 0);
                }
            }
        };
        bool closed = false;
        handle->on<uvw::close_event>([&](uvw::close_event&, uvw::udp_handle&) { closed = true; });
        for (size_t i = 0; i < c.before; ++i) {
            ASSERT_EQ(log.Send(*handle, to), 0);
        }
        ASSERT_EQ(handle->send_queue_count(), c.before) << "the first is not reported yet";
        std::vector<std::string> arrived = ReadWaiting(peer.fd);
        ASSERT_EQ(arrived.size(), 1u) << "the rest wait in libuv's queue";
        if (c.held > 0) {
            ASSERT_TRUE(peer.SendTo(handle->sock().port, "q"));
            handle->on<uvw::udp_datagram_event>([&](uvw::udp_datagram_event&, uvw::udp_handle& h) {
                if (h.closing()) {
                    return;
                }
                EXPECT_EQ(h.send_queue_count(), c.from_report) << "still in libuv's queue";
                for (size_t k = 0; k < c.held; ++k) {
                    EXPECT_EQ(log.Send(h, to), 0);
                }
                h.close();
            });
            ASSERT_EQ(handle->recv(), 0);
        } else {
            handle->close();
        }
        RunWithGuard();

        ASSERT_TRUE(closed);
        for (auto& bytes : ReadWaiting(peer.fd)) {
            arrived.push_back(std::move(bytes));
        }
        EXPECT_EQ(log.expected.size(), c.before + c.from_report + c.held);
        EXPECT_EQ(arrived, log.expected);
        EXPECT_EQ(log.reported, log.expected);
        EXPECT_TRUE(log.errors.empty()) << (log.errors.empty() ? 0 : log.errors.front());
        log.ExpectSharedReturned();
    }
}

// A read that handed out datagrams ends with udp_read_end_event: after the last one waiting, or
// after libuv's share of 32 for one turn (two batches of 20, no call of its own: the check after
// the poll ends it), before anything sent during the read has left. What its listener sends
// leaves with them, in order, in the same call. A listener that stops or closes the handle
// mid-read gets no end.
TEST_F(UvwTest, ReadEndFollowsTheLastWaitingDatagramAndWhatItSendsLeavesWithTheRead)
{
    struct Case {
        size_t waiting;
        std::vector<size_t> ends;  // datagrams handed out before each end
    };
    for (const Case& c : {Case{1, {1}}, Case{10, {10}}, Case{20, {20}}, Case{45, {40, 45}}}) {
        SCOPED_TRACE(c.waiting);
        auto handle = loop_->resource<uvw::udp_handle>();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(handle->bind("127.0.0.1", 0), 0);
        PlainSender peer;
        const auto to = LoopbackAddress(peer.port);
        for (size_t i = 0; i < c.waiting; ++i) {
            ASSERT_TRUE(peer.SendTo(handle->sock().port, "q"));
        }
        SendLog log;
        log.Listen(*handle);
        const size_t answers = std::min<size_t>(c.waiting, 10) + c.ends.size();
        log.on_reported = [&] {
            if (log.reported.size() == answers) {
                handle->close();
            }
        };
        size_t handed_out = 0;
        std::vector<size_t> ends;
        std::vector<std::string> arrived;
        size_t sent_by_earlier_reads = 0;
        handle->on<uvw::udp_datagram_event>([&](uvw::udp_datagram_event&, uvw::udp_handle& h) {
            if (handed_out++ < 10) {
                EXPECT_EQ(log.Send(h, to), 0);
            }
        });
        handle->on<uvw::udp_read_end_event>([&](uvw::udp_read_end_event&, uvw::udp_handle& h) {
            ends.push_back(handed_out);
            for (auto& bytes : ReadWaiting(peer.fd)) {
                arrived.push_back(std::move(bytes));
            }
            EXPECT_EQ(arrived.size(), sent_by_earlier_reads) << "published before this read's datagrams leave";
            EXPECT_EQ(log.Send(h, to), 0);
            sent_by_earlier_reads = log.expected.size();
        });
        ASSERT_EQ(handle->recv(), 0);
        RunWithGuard();
        for (auto& bytes : ReadWaiting(peer.fd)) {
            arrived.push_back(std::move(bytes));
        }

        EXPECT_EQ(ends, c.ends);
        EXPECT_EQ(arrived, log.expected);
        EXPECT_EQ(log.reported, log.expected);
        EXPECT_TRUE(log.errors.empty());
        EXPECT_EQ(handle->batched_send_calls(), c.ends.size()) << "one call per read, its end's datagram with it";
    }
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "stop");
        auto handle = loop_->resource<uvw::udp_handle>();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(handle->bind("127.0.0.1", 0), 0);
        PlainSender peer;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(peer.SendTo(handle->sock().port, "q"));
        }
        int ends = 0;
        handle->on<uvw::udp_datagram_event>([&](uvw::udp_datagram_event&, uvw::udp_handle& h) {
            if (h.closing()) {
                return;
            }
            if (close) {
                h.close();
            } else {
                EXPECT_EQ(h.stop(), 0);
            }
        });
        handle->on<uvw::udp_read_end_event>([&](uvw::udp_read_end_event&, uvw::udp_handle&) { ++ends; });
        ASSERT_EQ(handle->recv(), 0);
        RunWithGuard();
        if (!close) {
            handle->close();
            RunWithGuard();
        }
        EXPECT_EQ(ends, 0);
    }
}

TEST_F(UvwTest, PendingAddressLookupKeepsItselfAlive)
{
    auto req = loop_->resource<uvw::get_addr_info_req>();
    ASSERT_NE(req, nullptr);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    std::vector<std::string> found;
    req->on<uvw::addr_info_event>([&found](uvw::addr_info_event& e, uvw::get_addr_info_req&) {
        for (const addrinfo* ai = e.data.get(); ai != nullptr; ai = ai->ai_next) {
            found.push_back(uvw::from_sockaddr(ai->ai_addr).ip);
        }
    });
    ASSERT_EQ(req->node_addr_info("127.0.0.1", &hints), 0);
    std::weak_ptr<uvw::get_addr_info_req> weak = req;
    req.reset();  // a pending request keeps itself alive
    EXPECT_FALSE(weak.expired());
    RunWithGuard();
    EXPECT_EQ(found, std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(weak.expired());
}

}  // namespace
