#include "common/net/lws_loop_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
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

}  // namespace
}  // namespace orrin::net
