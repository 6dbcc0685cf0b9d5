#include "common/net/lws_loop_context.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <libwebsockets.h>
#include <uv.h>

#include "common/net/tls_client_context.h"
#include "test_http_server.h"

namespace orrin::net {
namespace {

using test::Reply;
using test::TestHttpServer;

// Counts the callbacks of connections that reach the context's user.
struct Observer {
    int events = 0;
    int destroyed = 0;
};

int ObservingCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len)
{
    auto* observer = static_cast<Observer*>(LwsLoopContext::UserOf(lws_get_context(wsi)));
    if (observer != nullptr && lws_get_opaque_user_data(wsi) != nullptr) {
        ++observer->events;
        observer->destroyed += reason == LWS_CALLBACK_WSI_DESTROY ? 1 : 0;
    }
    return lws_callback_http_dummy(wsi, reason, user, in, len);
}

const lws_protocols kProtocols[] = {
    {"observe", ObservingCallback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

class LwsLoopContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        lws_set_log_level(LLL_ERR, nullptr);
        ASSERT_EQ(uv_loop_init(&loop_), 0);
        tls_ = TlsClientContext::Create("");
        ASSERT_NE(tls_, nullptr);
    }

    void TearDown() override
    {
        // Everything the contexts put on the loop must be gone once it has run out of work.
        uv_run(&loop_, UV_RUN_DEFAULT);
        int open = 0;
        uv_walk(&loop_, [](uv_handle_t*, void* arg) { ++*static_cast<int*>(arg); }, &open);
        EXPECT_EQ(open, 0);
        EXPECT_EQ(uv_loop_close(&loop_), 0);
    }

    uv_loop_t loop_{};
    std::shared_ptr<TlsClientContext> tls_;
    Observer observer_;
};

TEST_F(LwsLoopContextTest, RepeatedCreateAndTeardownLeavesNothingBehind)
{
    for (int i = 0; i < 20; ++i) {
        auto context = LwsLoopContext::Create(&loop_, kProtocols, &observer_, tls_);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(LwsLoopContext::UserOf(context->get()), &observer_);
        context.reset();
        // Let the reaper finish now and then, and leave several teardowns overlapping otherwise.
        if (i % 3 == 0) {
            uv_run(&loop_, UV_RUN_DEFAULT);
        }
    }
}

// A file opened right after a teardown (by any thread) may get the number of a descriptor the
// library has just closed; the library's late second close must not take it away.
TEST_F(LwsLoopContextTest, TeardownLeavesFilesOpenedMeanwhileAlone)
{
    for (int i = 0; i < 5; ++i) {
        auto context = LwsLoopContext::Create(&loop_, kProtocols, &observer_, tls_);
        ASSERT_NE(context, nullptr);
        context.reset();
        const int mine = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(mine, 0);
        struct stat before {};
        ASSERT_EQ(::fstat(mine, &before), 0);
        uv_run(&loop_, UV_RUN_DEFAULT);
        struct stat after {};
        ASSERT_EQ(::fstat(mine, &after), 0) << "closed behind our back";
        EXPECT_EQ(after.st_ino, before.st_ino);
        ::close(mine);
    }
}

// The same with the file opened on another thread while the teardown is under way, where it can
// be given the number between the library's two closes.
TEST_F(LwsLoopContextTest, TeardownLeavesFilesOfOtherThreadsAlone)
{
    std::atomic<bool> stop{false};
    std::atomic<int> lost{0};
    std::atomic<int> rounds{0};
    std::thread other([&] {
        while (!stop.load()) {
            const int mine = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (mine < 0) {
                continue;
            }
            struct stat before {};
            ::fstat(mine, &before);
            for (int spin = 0; spin < 200; ++spin) {
                struct stat now {};
                if (::fstat(mine, &now) != 0 || now.st_ino != before.st_ino || now.st_dev != before.st_dev) {
                    ++lost;
                    break;
                }
            }
            if (::close(mine) != 0) {
                ++lost;
            }
            ++rounds;
        }
    });
    for (int i = 0; i < 300; ++i) {
        auto context = LwsLoopContext::Create(&loop_, kProtocols, &observer_, tls_);
        ASSERT_NE(context, nullptr);
        context.reset();
        uv_run(&loop_, UV_RUN_DEFAULT);
    }
    stop = true;
    other.join();
    EXPECT_GT(rounds.load(), 0);
    EXPECT_EQ(lost.load(), 0) << "a file of another thread was closed by a teardown";
}

TEST_F(LwsLoopContextTest, MissingPartsAreRefused)
{
    EXPECT_EQ(TlsClientContext::Create("/nonexistent/ca.pem"), nullptr);
    EXPECT_EQ(LwsLoopContext::Create(&loop_, kProtocols, &observer_, nullptr), nullptr);
    EXPECT_EQ(LwsLoopContext::Create(nullptr, kProtocols, &observer_, tls_), nullptr);
}

// Teardown while a connection is open: the connection is closed, and none of the callbacks made
// while the library closes it reaches the (possibly gone) user.
TEST_F(LwsLoopContextTest, TeardownWithAnOpenConnectionCutsTheUserOff)
{
    TestHttpServer server([](const test::RecordedRequest&) { return Reply{"", true, {}}; });
    auto context = LwsLoopContext::Create(&loop_, kProtocols, &observer_, tls_);
    ASSERT_NE(context, nullptr);

    lws_client_connect_info info;
    std::memset(&info, 0, sizeof info);
    info.context = context->get();
    info.address = "127.0.0.1";
    info.port = server.port();
    info.path = "/";
    info.host = "127.0.0.1";
    info.protocol = "observe";
    info.method = "GET";
    int marker = 0;
    info.opaque_user_data = &marker;
    ASSERT_NE(lws_client_connect_via_info(&info), nullptr);

    for (int i = 0; i < 2000 && server.requests().empty(); ++i) {
        uv_run(&loop_, UV_RUN_NOWAIT);
        uv_sleep(1);
    }
    ASSERT_EQ(server.requests().size(), 1u);
    const int seen = observer_.events;
    EXPECT_GT(seen, 0);

    context.reset();
    uv_run(&loop_, UV_RUN_DEFAULT);
    EXPECT_EQ(observer_.events, seen);
    EXPECT_EQ(observer_.destroyed, 0);
    server.Stop();
}

// What the connections of a context went through.
struct Tally {
    int failed = 0;   // connects that failed
    int answers = 0;  // responses whose head arrived
};

int TallyingCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len)
{
    auto* tally = static_cast<Tally*>(LwsLoopContext::UserOf(lws_get_context(wsi)));
    if (tally != nullptr) {
        tally->failed += reason == LWS_CALLBACK_CLIENT_CONNECTION_ERROR ? 1 : 0;
        tally->answers += reason == LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP ? 1 : 0;
    }
    return lws_callback_http_dummy(wsi, reason, user, in, len);
}

const lws_protocols kTallyingProtocols[] = {
    {"tally", TallyingCallback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// A loopback port that nobody listens on: connecting to it is refused.
uint16_t RefusedPort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    ::close(s);
    return ok ? ntohs(a.sin_port) : 0;
}

class LwsLoopContextConnectTest : public LwsLoopContextTest {
protected:
    static lws* Get(LwsLoopContext& context, const char* address, uint16_t port)
    {
        lws_client_connect_info info;
        std::memset(&info, 0, sizeof info);
        info.address = address;
        info.port = port;
        info.path = "/";
        info.host = address;
        info.protocol = "tally";
        info.method = "GET";
        return context.Connect(&info);
    }

    // Runs the loop until done() or 5 s have passed.
    bool RunUntil(const std::function<bool()>& done)
    {
        const uint64_t deadline = uv_hrtime() + 5'000'000'000ull;
        while (!done() && uv_hrtime() < deadline) {
            uv_run(&loop_, UV_RUN_NOWAIT);
            uv_sleep(1);
        }
        return done();
    }

    // The poll handles on the loop that are neither closing nor closed.
    size_t OpenPollHandles()
    {
        size_t count = 0;
        uv_walk(
            &loop_,
            [](uv_handle_t* handle, void* arg) {
                if (handle->type == UV_POLL && !uv_is_closing(handle)) {
                    ++*static_cast<size_t*>(arg);
                }
            },
            &count);
        return count;
    }
};

// The library frees the poll handle and the connection object of a refused connect, and the
// socket number goes back to the system: the next connection of another context on the loop
// commonly gets all three again. Tearing the first context down must leave that connection
// working.
TEST_F(LwsLoopContextConnectTest, ARefusedConnectLeavesTheNextConnectionOfAnotherContextAlone)
{
    TestHttpServer server([](const test::RecordedRequest&) {
        return Reply{"", true, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"};
    });
    Tally refused_tally;
    Tally other_tally;
    auto refused = LwsLoopContext::Create(&loop_, kTallyingProtocols, &refused_tally, LwsLoopContext::Settings{});
    auto other = LwsLoopContext::Create(&loop_, kTallyingProtocols, &other_tally, LwsLoopContext::Settings{});
    ASSERT_TRUE(refused && other);
    const uint16_t port = RefusedPort();
    ASSERT_NE(port, 0);

    Get(*refused, "127.0.0.1", port);
    ASSERT_TRUE(RunUntil([&] { return refused_tally.failed == 1; }));
    ASSERT_NE(Get(*other, "127.0.0.1", server.port()), nullptr);
    ASSERT_TRUE(RunUntil([&] { return server.requests().size() == 1; }));

    refused.reset();
    server.Release();
    EXPECT_TRUE(RunUntil([&] { return other_tally.answers == 1; })) << "the answer never arrived";
    EXPECT_EQ(other_tally.failed, 0);
    other.reset();
    uv_run(&loop_, UV_RUN_DEFAULT);
    server.Stop();
}

// A failed connect leaves no poll handle on the loop while its context lives on: neither one that
// fails later on the loop (refused) nor one that fails at once, inside the connect call (no route
// to a broadcast address).
TEST_F(LwsLoopContextConnectTest, AFailedConnectLeavesNoPollHandleBehind)
{
    const uint16_t refused_port = RefusedPort();
    ASSERT_NE(refused_port, 0);
    const struct {
        const char* address;
        uint16_t port;
        bool at_once;  // the connect call fails (and says so by returning null, not by callback)
    } cases[] = {{"127.0.0.1", refused_port, false}, {"255.255.255.255", 80, true}};
    Tally tally;
    auto context = LwsLoopContext::Create(&loop_, kTallyingProtocols, &tally, LwsLoopContext::Settings{});
    ASSERT_NE(context, nullptr);
    const size_t before = OpenPollHandles();
    int failed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        lws* wsi = Get(*context, c.address, c.port);
        if (c.at_once) {
            EXPECT_EQ(wsi, nullptr);
        } else {
            ASSERT_TRUE(RunUntil([&] { return tally.failed == failed + 1; }));
            ++failed;
        }
        uv_run(&loop_, UV_RUN_NOWAIT);  // lets closes finish
        EXPECT_EQ(OpenPollHandles(), before);
    }
    EXPECT_EQ(tally.failed, failed);
    context.reset();
    uv_run(&loop_, UV_RUN_DEFAULT);
}

}  // namespace
}  // namespace orrin::net
