#include "common/net/udp_session.h"

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "udp_test_support.h"

namespace orrin::net {
namespace {

using namespace std::chrono_literals;
using nettest::Collector;
using nettest::LoopThread;
using nettest::RawPeer;
using nettest::Received;

std::shared_ptr<std::string> Bytes(const std::string& s) { return std::make_shared<std::string>(s); }

class UdpSessionTest : public ::testing::Test {
protected:
    // A session talking to peer_, initialised on the loop, bound, receiving, with callbacks.
    std::shared_ptr<UdpSession> Open(const std::string& peer_ip, uint16_t peer_port)
    {
        auto session = std::make_shared<UdpSession>(loop_.thread, peer_ip, peer_port);
        loop_.Run([&] { session->Init(); });
        const auto [ok, port] = session->Bind("0.0.0.0");
        EXPECT_TRUE(ok);
        EXPECT_NE(port, 0);
        local_port_ = port;
        session->StartRecv();
        session->AddCallback([this](const std::string& ip, uint16_t p, std::shared_ptr<std::string> b) { sent_.Add(ip, p, b); },
                             [this](const std::string& ip, uint16_t p, std::shared_ptr<std::string> b) { received_.Add(ip, p, b); },
                             [this] { invalid_.Tick(); });
        loop_.Run([] {});
        return session;
    }

    // Lets whatever is in flight on loopback reach the loop and be handled.
    void Settle()
    {
        std::this_thread::sleep_for(50ms);
        loop_.Run([] {});
    }

    LoopThread loop_{"udp-test"};
    RawPeer peer_;
    uint16_t local_port_ = 0;
    Collector sent_;
    Collector received_;
    Collector invalid_;
};

TEST_F(UdpSessionTest, TalksToItsPeerOnlyAndDeliversEmptyDatagrams)
{
    ASSERT_TRUE(peer_.bound());
    auto session = Open("127.0.0.1", peer_.port());

    RawPeer other_port;                             // right address, another port
    RawPeer other_address("127.0.0.2", peer_.port());  // right port, another address
    ASSERT_TRUE(other_port.bound());
    ASSERT_TRUE(other_address.bound());

    ASSERT_TRUE(peer_.SendTo(local_port_, "hello"));
    ASSERT_TRUE(other_port.SendTo(local_port_, "stray"));
    ASSERT_TRUE(other_address.SendTo(local_port_, "spoof"));
    ASSERT_TRUE(peer_.SendTo(local_port_, ""));
    ASSERT_TRUE(peer_.SendTo(local_port_, "end"));
    ASSERT_TRUE(received_.WaitFor(3));
    Settle();
    const std::vector<Received> expected = {
        {"127.0.0.1", peer_.port(), "hello"},
        {"127.0.0.1", peer_.port(), ""},
        {"127.0.0.1", peer_.port(), "end"},
    };
    EXPECT_EQ(received_.Items(), expected);

    // Sending, from a thread that is not the loop's: the peer gets the bytes and the sent callback
    // a copy of them with the peer's address.
    session->Send(Bytes("to peer"));
    session->Send(Bytes(""));
    EXPECT_EQ(peer_.Recv(), "to peer");
    EXPECT_EQ(peer_.Recv(), "");
    ASSERT_TRUE(sent_.WaitFor(2));
    EXPECT_EQ(sent_.Items(), (std::vector<Received>{{"127.0.0.1", peer_.port(), "to peer"},
                                                   {"127.0.0.1", peer_.port(), ""}}));
    EXPECT_EQ(invalid_.Ticks(), 0u);
    EXPECT_FALSE(session->IsInvalid());
    loop_.Run([&] { session->Uninit(); });
}

TEST_F(UdpSessionTest, DatagramLongerThanTheReceiveBufferIsDroppedWhole)
{
    auto session = Open("127.0.0.1", peer_.port());
    session->SetRecvBufferSize(1024);
    loop_.Run([] {});
    ASSERT_TRUE(peer_.SendTo(local_port_, std::string(1025, 'x')));
    ASSERT_TRUE(peer_.SendTo(local_port_, std::string(1024, 'y')));
    ASSERT_TRUE(peer_.SendTo(local_port_, std::string(60000, 'z')));
    ASSERT_TRUE(peer_.SendTo(local_port_, "end"));
    ASSERT_TRUE(received_.WaitFor(2));
    Settle();
    const auto items = received_.Items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].bytes, std::string(1024, 'y'));
    EXPECT_EQ(items[1].bytes, "end");
    EXPECT_FALSE(session->IsInvalid());

    // The default buffer takes the largest datagram UDP can carry over IPv4.
    session->SetRecvBufferSize(UdpSession::kRecvBufferSize);
    loop_.Run([] {});
    ASSERT_TRUE(peer_.SendTo(local_port_, std::string(65507, 'm')));
    ASSERT_TRUE(received_.WaitFor(3));
    EXPECT_EQ(received_.Items()[2].bytes.size(), 65507u);
    loop_.Run([&] { session->Uninit(); });
}

TEST_F(UdpSessionTest, CallbacksCanBeRemovedAndReplaced)
{
    auto session = Open("127.0.0.1", peer_.port());
    session->RemoveCallback();
    ASSERT_TRUE(peer_.SendTo(local_port_, "unheard"));
    Settle();
    EXPECT_TRUE(received_.Items().empty());

    Collector again;
    session->AddCallback(nullptr, [&](const std::string& ip, uint16_t p, std::shared_ptr<std::string> b) { again.Add(ip, p, b); },
                         nullptr);
    ASSERT_TRUE(peer_.SendTo(local_port_, "heard"));
    ASSERT_TRUE(again.WaitFor(1));
    EXPECT_EQ(again.Items()[0].bytes, "heard");
    session->Send(Bytes("no sent callback set"));
    EXPECT_EQ(peer_.Recv(), "no sent callback set");
    loop_.Run([&] { session->Uninit(); });
}

// A burst already waiting when the session starts reading is read several datagrams per system
// call. The peer's datagrams still arrive whole and in order, each judged by its own sender (a
// stray sender takes turns with the peer), one past the receive limit is dropped whole without
// touching its neighbours, and an empty one arrives empty. A sent string comes back itself.
TEST_F(UdpSessionTest, BurstReadInBatchesKeepsEachDatagramWholeWithItsOwnSender)
{
    ASSERT_TRUE(peer_.bound());
    RawPeer stray;
    ASSERT_TRUE(stray.bound());
    auto session = std::make_shared<UdpSession>(loop_.thread, "127.0.0.1", peer_.port());
    loop_.Run([&] { session->Init(); });
    const auto [ok, port] = session->Bind("127.0.0.1");
    ASSERT_TRUE(ok);
    session->SetRecvBufferSize(1000);
    std::mutex mutex;
    std::vector<std::shared_ptr<std::string>> sent_back;
    session->AddDatagramCallback(
        [&](std::shared_ptr<std::string> datagram) {
            std::lock_guard lock(mutex);
            sent_back.push_back(std::move(datagram));
        },
        [this](const uint8_t* data, size_t length) {
            received_.Add("", 0, std::make_shared<std::string>(reinterpret_cast<const char*>(data), length));
        },
        [this] { invalid_.Tick(); });

    // Three batches and a part: every third datagram from the stray sender.
    std::vector<std::string> expected;
    for (int i = 0; i < 67; ++i) {
        std::string bytes = std::to_string(i) + "|" + std::string(static_cast<size_t>(i * 37 % 900), static_cast<char>('a' + i % 26));
        if (i == 4) {
            bytes.clear();
        } else if (i == 10) {
            bytes.resize(1000, '+');  // exactly the limit: kept
        } else if (i == 22) {
            bytes.resize(1001, '-');  // one past it: dropped
        }
        if (i % 3 == 2) {
            ASSERT_TRUE(stray.SendTo(port, bytes));
            continue;
        }
        ASSERT_TRUE(peer_.SendTo(port, bytes));
        if (bytes.size() <= 1000) {
            expected.push_back(bytes);
        }
    }
    session->StartRecv();
    ASSERT_TRUE(received_.WaitFor(expected.size()));
    Settle();
    std::vector<std::string> got;
    for (const auto& item : received_.Items()) {
        got.push_back(item.bytes);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(invalid_.Ticks(), 0u);

    auto out = Bytes("sent as it is");
    session->Send(out);
    EXPECT_EQ(peer_.Recv(), "sent as it is");
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(1ms);
        loop_.Run([] {});
        std::lock_guard lock(mutex);
        if (!sent_back.empty()) {
            break;
        }
    }
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(sent_back.size(), 1u);
        EXPECT_EQ(sent_back[0], out);  // the same string, not a copy
    }
    loop_.Run([&] { session->Uninit(); });
}

TEST_F(UdpSessionTest, BindReportsSuccessAndPortFromAnyThread)
{
    struct Case {
        const char* ip;
        bool ok;
    };
    const Case cases[] = {
        {"0.0.0.0", true},
        {"127.0.0.1", true},
        {"203.0.113.9", false},  // not an address of this machine
        {"not an address", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        for (const bool on_loop : {false, true}) {
            auto session = std::make_shared<UdpSession>(loop_.thread, "127.0.0.1", peer_.port());
            loop_.Run([&] { session->Init(); });
            std::pair<bool, uint16_t> result;
            if (on_loop) {
                loop_.Run([&] { result = session->Bind(c.ip); });
            } else {
                result = session->Bind(c.ip);
            }
            EXPECT_EQ(result.first, c.ok);
            EXPECT_EQ(result.second != 0, c.ok);
            // A failed bind is the caller's to retry: the session is not spoilt by it.
            EXPECT_FALSE(session->IsInvalid());
            loop_.Run([&] { session->Uninit(); });
        }
    }
}

// Two ways a socket fails: the send call refuses at once (the peer's address cannot be used),
// or the system reports the failure later (a datagram too large to exist). Either way the session
// reports it once and then neither receives nor sends.
TEST_F(UdpSessionTest, FirstErrorInvalidatesOnceAndSilencesTheSession)
{
    struct Case {
        const char* name;
        std::string peer_ip;
        std::string fatal_send;
    };
    const Case cases[] = {
        {"send call fails", "not-an-ip", "x"},
        {"send fails later", "127.0.0.1", std::string(70000, 'L')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collector received;
        Collector invalid;
        Collector sent;
        auto session = std::make_shared<UdpSession>(loop_.thread, c.peer_ip, peer_.port());
        loop_.Run([&] { session->Init(); });
        const uint16_t port = session->Bind("127.0.0.1").second;
        session->StartRecv();
        session->AddCallback([&](const std::string& ip, uint16_t p, std::shared_ptr<std::string> b) { sent.Add(ip, p, b); },
                             [&](const std::string& ip, uint16_t p, std::shared_ptr<std::string> b) { received.Add(ip, p, b); },
                             [&] { invalid.Tick(); });
        session->Send(Bytes(c.fatal_send));
        ASSERT_TRUE(invalid.WaitFor(1));
        EXPECT_TRUE(session->IsInvalid());

        session->Send(Bytes(c.fatal_send));
        session->Send(Bytes("after the error"));
        ASSERT_TRUE(peer_.SendTo(port, "late"));
        Settle();
        EXPECT_EQ(invalid.Ticks(), 1u);
        EXPECT_TRUE(received.Items().empty());
        EXPECT_TRUE(sent.Items().empty());
        EXPECT_EQ(peer_.Recv(100ms), std::nullopt);
        loop_.Run([&] { session->Uninit(); });
    }
}

TEST_F(UdpSessionTest, UninitStopsReceivingAtOnceAndClosesWhenNothingIsQueued)
{
    auto session = Open("127.0.0.1", peer_.port());
    const uint16_t port = local_port_;
    std::weak_ptr<UdpSession> weak = session;
    loop_.Run([&] {
        session->Uninit();
        session->Uninit();  // a second call while closing changes nothing
    });
    session.reset();
    // The close timer holds the session until the socket is closed, then lets it go.
    ASSERT_TRUE(received_.WaitFor(0));
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!weak.expired() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(weak.expired());
    ASSERT_TRUE(peer_.SendTo(port, "after uninit"));
    Settle();
    EXPECT_TRUE(received_.Items().empty());
    // The port is free again: the socket is really closed.
    RawPeer reuse("127.0.0.1", port);
    EXPECT_TRUE(reuse.bound());
}

TEST_F(UdpSessionTest, UninitBeforeInitDoesNothing)
{
    auto session = std::make_shared<UdpSession>(loop_.thread, "127.0.0.1", peer_.port());
    std::weak_ptr<UdpSession> weak = session;
    loop_.Run([&] { session->Uninit(); });
    session.reset();
    EXPECT_TRUE(weak.expired());  // no timer took a reference
}

// Work posted from another thread may run after the last owner let go: it must find nothing
// and do nothing, not reach a freed session.
TEST_F(UdpSessionTest, PostedWorkAfterTheOwnerIsGoneDoesNothing)
{
    auto session = Open("127.0.0.1", peer_.port());
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    loop_.thread->AddTask(UV_FROM_HERE, [gate] { gate.wait(); }, false);  // hold the loop

    session->Send(Bytes("from a dead session"));
    session->AddCallback(nullptr, nullptr, nullptr);
    session->StartRecv();
    session->RemoveCallback();
    std::weak_ptr<UdpSession> weak = session;
    session.reset();
    EXPECT_TRUE(weak.expired());
    release.set_value();
    loop_.Run([] {});

    EXPECT_EQ(peer_.Recv(100ms), std::nullopt);
    EXPECT_TRUE(sent_.Items().empty());
    // The socket outlives its session until the loop closes it; what arrives meanwhile is dropped.
    ASSERT_TRUE(peer_.SendTo(local_port_, "to nobody"));
    Settle();
    EXPECT_TRUE(received_.Items().empty());
}

}  // namespace
}  // namespace orrin::net
