// The process-wide pool of named loop threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "common/uvw2/platform_thread.h"
#include "common/uvw2/uvthread_pool.h"
#include "log_capture.h"
#include "source/client_core_sdk/thread_names.h"

namespace orrin::uvw2 {
namespace {

using testsupport::LogCapture;
using testsupport::ProcessThreadNames;

// Takes a new list of the process's threads on each call, so a count of 1 before a stop and 0
// after it shows that the thread itself has ended, not just its pool entry.
size_t CountThreadsNamed(const std::string& name)
{
    const auto names = ProcessThreadNames();
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

TEST(UVThreadPoolTest, RunsTheNamedThreadsAndStopsThemInIndexOrder)
{
    // Must exist before Destroy() runs, since the stop order is read back from the lines logged
    // there.
    LogCapture log;
    auto pool = GetUVThreadPool();
    EXPECT_EQ(pool, GetUVThreadPool());
    pool->Create(sdk::kThreadNames);

    for (const auto& [index, name] : sdk::kThreadNames) {
        EXPECT_EQ(CountThreadsNamed(name), 1u) << name;
        auto thread = pool->Get(index);
        ASSERT_NE(thread, nullptr) << name;
        EXPECT_EQ(thread->Name(), name);
        std::string seen;
        // The last argument makes the call wait for the task, which writes to a local by reference
        // that the next line reads.
        ASSERT_TRUE(thread->AddTask(UV_FROM_HERE, [&seen] { seen = PlatformThread::GetName(); }, true));
        EXPECT_EQ(seen, name);
    }
    EXPECT_EQ(pool->Get(sdk::kTcpThread), pool->Get(sdk::kTcpThread));
    EXPECT_EQ(pool->Get(6), nullptr);

    // This reference outlives the pool's own, so the stop checked below cannot come from the last
    // owner letting go.
    auto kept = pool->Get(sdk::kAvThread);
    pool->Destroy();
    for (const auto& [index, name] : sdk::kThreadNames) {
        EXPECT_EQ(pool->Get(index), nullptr) << name;
        EXPECT_EQ(CountThreadsNamed(name), 0u) << name << " was joined";
    }
    // A thread someone still holds is stopped, not running unseen.
    EXPECT_FALSE(kept->IsRunning());
    EXPECT_FALSE(kept->AddTask(UV_FROM_HERE, [] {}, true));

    std::vector<std::string> stopped;
    for (const auto& line : log.Matching({"libuv loop stopped, thread:"})) {
        // "thread:" is 7 characters long, so what is left is the bare name: "thread:abc" gives
        // "abc".
        stopped.push_back(line.substr(line.find("thread:") + 7));
    }
    std::vector<std::string> expected;
    for (const auto& [index, name] : sdk::kThreadNames) {
        expected.push_back(name);
    }
    // Neither list is sorted, so the same names in another order fail.
    EXPECT_EQ(stopped, expected);
}

TEST(UVThreadPoolTest, CreateAgainAfterDestroyAndReplaceAnIndex)
{
    auto pool = GetUVThreadPool();
    pool->Create({{0, "first"}});
    auto first = pool->Get(0);
    // No Destroy() in between: index 0 is taken over while its first thread is still running.
    pool->Create({{0, "second"}, {7, "extra"}});
    ASSERT_NE(pool->Get(0), nullptr);
    EXPECT_EQ(pool->Get(0)->Name(), "second");
    EXPECT_FALSE(first->IsRunning()) << "the replaced thread is stopped, not leaked";
    EXPECT_NE(pool->Get(7), nullptr);
    pool->Destroy();
    EXPECT_EQ(pool->Get(0), nullptr);
    EXPECT_EQ(pool->Get(7), nullptr);
}

TEST(UVThreadPoolTest, ReadersDuringDestroySeeAThreadOrNull)
{
    auto pool = GetUVThreadPool();
    for (int round = 0; round < 10; ++round) {
        pool->Create(sdk::kThreadNames);
        std::atomic<bool> stop{false};
        std::atomic<int> posted{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; ++r) {
            // r is copied because it changes as the readers start; the rest is shared by reference
            // and outlives them, as they are joined within the round.
            readers.emplace_back([&, r] {
                while (!stop.load()) {
                    for (uint32_t index = 0; index < 6; ++index) {
                        if (auto thread = pool->Get(index)) {
                            // Blocking work on a thread being stopped answers rather than hangs.
                            if (thread->AddTask(UV_FROM_HERE, [] {}, r % 2 == 0)) {
                                posted.fetch_add(1);
                            }
                            (void)thread->GetUvLoop();
                        }
                    }
                }
            });
        }
        // Has to come before Destroy(): once Get() answers null nothing more is posted, and the
        // count could stay below 20.
        while (posted.load() < 20) {
            std::this_thread::yield();
        }
        pool->Destroy();
        // Set only after Destroy() returns, so the readers keep calling throughout it.
        stop = true;
        for (auto& t : readers) {
            t.join();
        }
    }
}

}  // namespace
}  // namespace orrin::uvw2
