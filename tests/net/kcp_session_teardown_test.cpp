// Sessions against loops that are closing or gone: a connect that comes too late, and sessions
// made and dropped from several threads while the library's loop threads are created and
// destroyed again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/net/kcp_session.h"
#include "common/uvw2/uvservice.h"
#include "common/uvw2/uvthread_pool.h"
#include "log_capture.h"
#include "udp_test_support.h"

namespace orrin::net {
namespace {

using namespace std::chrono_literals;

// Where, in a loop's clean-up, the connect arrives.
enum class When {
    kAfterFinish,      // the loop has stopped; Destroy runs the task while the loop is still open
    kAfterLoopClosed,  // posted while Destroy closes the loop: runs once the loop is closed
    kAfterDestroy,     // the context is gone for good and refuses the task
};

struct LateConnectCase {
    const char* name;
    When when;
};

class LateConnectTest : public ::testing::TestWithParam<LateConnectCase> {};

// The context is driven by hand on a thread of the test, so the connect lands exactly in the
// window the case names.
TEST_P(LateConnectTest, FailsLikeAFailedBind)
{
    const When when = GetParam().when;
    testsupport::LogCapture log;
    nettest::RawPeer peer;
    auto service = std::make_shared<uvw2::UVService>("closing");
    std::shared_ptr<KcpSession> session;
    std::shared_ptr<uvw::timer_handle> closer;
    std::atomic<int> disconnects{0};

    std::thread runner([&] {
        service->Init();
        service->AddTask(UV_FROM_HERE, [&] {
            session = std::make_shared<KcpSession>(77, service, "127.0.0.1", peer.port());
            session->SetOnDisconnect([&](DisconnectStatus status) {
                EXPECT_EQ(status, DisconnectStatus::kDead);
                disconnects.fetch_add(1);
            });
            // Its close completes only while Destroy closes the loop, and its listener connects.
            closer = service->GetResource<uvw::timer_handle>();
            closer->on<uvw::close_event>([&](uvw::close_event&, uvw::timer_handle&) {
                if (when == When::kAfterLoopClosed) {
                    session->Connect();
                }
            });
            service->Finish();
        }, false);
        service->Run();
        if (when == When::kAfterFinish) {
            session->Connect();
        }
        // Runs in Destroy's first pass; the close callback follows when the loop is closed.
        service->AddTask(UV_FROM_HERE, [&] { closer->close(); }, false);
        service->Destroy();
    });
    runner.join();
    if (when == When::kAfterDestroy) {
        session->Connect();
    }

    EXPECT_EQ(session->GetStatus(), KcpSession::kDead);
    EXPECT_EQ(disconnects.load(), 1);
    EXPECT_EQ(peer.Recv(50ms), std::nullopt) << "no probe may leave";
    EXPECT_TRUE(log.Matching({"alive UV handle found"}).empty());
    EXPECT_TRUE(log.Matching({"Failed to close libuv loop"}).empty());
    session.reset();
    closer.reset();
}

INSTANTIATE_TEST_SUITE_P(Windows, LateConnectTest,
                         ::testing::Values(LateConnectCase{"after_finish", When::kAfterFinish},
                                           LateConnectCase{"after_loop_closed", When::kAfterLoopClosed},
                                           LateConnectCase{"after_destroy", When::kAfterDestroy}),
                         [](const auto& info) { return std::string(info.param.name); });

// The library's clean-up racing owners on other threads, as when the host shuts down while links
// are still being opened. Nothing may abort or hang; every session ends dead and is told at
// most once.
TEST(KcpSessionPoolRaceTest, CreateDestroyCyclesWithSessionsMadeAndDroppedFromSeveralThreads)
{
    nettest::RawPeer peer;
    auto pool = uvw2::GetUVThreadPool();
    const auto deadline = std::chrono::steady_clock::now() + 4s;
    std::atomic<uint32_t> conv{1};
    std::atomic<int> sessions_made{0};
    std::atomic<int> told_twice{0};
    std::atomic<int> alive_after_destroy{0};
    for (int cycle = 0; cycle < 12 && std::chrono::steady_clock::now() < deadline; ++cycle) {
        pool->Create({{0, "avthread"}, {1, "bsthread"}});
        std::atomic<bool> stop{false};
        std::vector<std::thread> owners;
        std::vector<std::vector<std::pair<std::weak_ptr<KcpSession>, std::shared_ptr<std::atomic<int>>>>> made(4);
        for (int t = 0; t < 4; ++t) {
            owners.emplace_back([&, t] {
                std::minstd_rand random(static_cast<unsigned>(cycle * 4 + t));
                while (!stop.load()) {
                    auto context = pool->Get(static_cast<uint32_t>(t % 2));
                    if (!context) {
                        std::this_thread::yield();
                        continue;
                    }
                    auto session = std::make_shared<KcpSession>(conv.fetch_add(1), context, "127.0.0.1", peer.port());
                    auto told = std::make_shared<std::atomic<int>>(0);
                    session->SetOnDisconnect([told](DisconnectStatus) { told->fetch_add(1); });
                    session->Connect();
                    if (random() % 2 == 0) {
                        auto frame = std::make_shared<std::string>();
                        make_tlv_packet(0xFFFF, "x", 1, *frame);
                        session->Send(frame, 1);
                    }
                    if (random() % 3 != 0) {
                        std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
                    }
                    session->Disconnect();
                    made[t].emplace_back(session, told);
                    sessions_made.fetch_add(1);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + cycle % 5));
        pool->Destroy();
        stop = true;
        for (auto& owner : owners) {
            owner.join();
        }
        for (const auto& list : made) {
            for (const auto& [weak, told] : list) {
                if (told->load() > 1) {
                    told_twice.fetch_add(1);
                }
                if (auto session = weak.lock(); session && session->GetStatus() != KcpSession::kDead) {
                    alive_after_destroy.fetch_add(1);
                }
            }
        }
    }
    EXPECT_GT(sessions_made.load(), 0);
    EXPECT_EQ(told_twice.load(), 0);
    EXPECT_EQ(alive_after_destroy.load(), 0);
}

}  // namespace
}  // namespace orrin::net
