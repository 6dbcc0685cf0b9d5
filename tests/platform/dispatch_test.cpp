#include <pthread.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MainExecutor.h"
#include "SerialQueue.h"
#include "main_pump.h"

using platform::MainExecutor;
using platform::SerialQueue;

namespace {

constexpr int kProducers = 4;
constexpr int kPerProducer = 2000;

// Several producers post under one lock with a shared counter, so the order of the Post calls
// is known; an executor is FIFO when its tasks see the counter values in increasing order.
template <class PostFn>
void PostFromProducers(PostFn post, std::vector<int>& seen)
{
    std::mutex order;
    int next = 0;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kPerProducer; ++i) {
                std::lock_guard lock(order);
                int n = next++;
                post([n, &seen] { seen.push_back(n); });
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
}

void ExpectInOrder(const std::vector<int>& seen)
{
    ASSERT_EQ(seen.size(), static_cast<size_t>(kProducers * kPerProducer));
    for (size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i], static_cast<int>(i)) << "task " << i << " ran out of order";
    }
}

}  // namespace

TEST(MainExecutor, RunsTasksOfSeveralProducersOnTheMainThreadInPostOrder)
{
    std::vector<int> seen;  // touched only on the main thread
    std::atomic<int> off_main{0};
    PostFromProducers(
        [&](std::function<void()> task) {
            MainExecutor::Post([task, &off_main] {
                if (!MainExecutor::IsMainThread()) {
                    off_main++;
                }
                task();
            });
        },
        seen);
    ASSERT_TRUE(PumpMainQueue());
    ExpectInOrder(seen);
    EXPECT_EQ(off_main.load(), 0);
}

TEST(MainExecutor, APostFromTheMainThreadRunsOnALaterTurn)
{
    std::vector<std::string> log;
    MainExecutor::Post([&] {
        log.push_back("first");
        MainExecutor::Post([&] { log.push_back("posted by first"); });
        log.push_back("first done");
    });
    EXPECT_TRUE(log.empty()) << "Post ran its task inline";

    // One turn of the loop: only what was queued before it began runs.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(log, (std::vector<std::string>{"first", "first done"}));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(log, (std::vector<std::string>{"first", "first done", "posted by first"}));
    EXPECT_EQ(MainExecutor::Pending(), 0u);
}

TEST(MainExecutor, ANestedEventLoopInATaskKeepsTheOrder)
{
    // A task that opens a modal loop (a dialog) lets later tasks run inside it; they must still
    // run after the tasks queued before them.
    std::vector<int> seen;
    MainExecutor::Post([&] {
        seen.push_back(1);
        MainExecutor::Post([&] { seen.push_back(3); });
        PumpUntil([&] { return seen.size() == 3; }, std::chrono::seconds(2));
    });
    MainExecutor::Post([&] { seen.push_back(2); });
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueue, RunsTasksOfSeveralProducersInPostOrderOnItsNamedThread)
{
    std::vector<int> seen;  // touched only on the queue's thread
    std::string thread_name;
    {
        SerialQueue queue("qor.video.trans.long-name");
        PostFromProducers([&](std::function<void()> task) { EXPECT_TRUE(queue.Post(std::move(task))); }, seen);
        queue.PostAndWait([&] {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            thread_name = name;
        });
    }
    ExpectInOrder(seen);
    EXPECT_EQ(thread_name, "qor.video.trans");  // the kernel keeps 15 characters
}

TEST(SerialQueue, KnowsItsOwnThreadAndRunsPostAndWaitInlineThere)
{
    SerialQueue queue("qor.test");
    EXPECT_FALSE(queue.IsCurrent());
    std::vector<std::string> log;
    std::mutex log_mutex;
    auto note = [&](std::string s) {
        std::lock_guard lock(log_mutex);
        log.push_back(std::move(s));
    };
    bool ran = queue.PostAndWait([&] {
        note(queue.IsCurrent() ? "outer on queue" : "outer elsewhere");
        queue.Post([&] { note("posted later"); });
        // On its own thread, waiting for the queue would wait for itself: runs at once instead.
        queue.PostAndWait([&] { note("inner inline"); });
        note("outer done");
    });
    EXPECT_TRUE(ran);
    queue.PostAndWait([] {});
    EXPECT_EQ(log, (std::vector<std::string>{"outer on queue", "inner inline", "outer done", "posted later"}));
}

TEST(SerialQueue, ShutdownRunsWhatWasPostedJoinsAndRefusesLaterPosts)
{
    std::atomic<int> ran{0};
    SerialQueue queue("qor.shutdown");
    for (int i = 0; i < 100; ++i) {
        queue.Post([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            ran++;
        });
    }
    queue.Shutdown();
    EXPECT_EQ(ran.load(), 100);  // joined: everything posted before has run
    EXPECT_FALSE(queue.Post([&] { ran++; }));
    EXPECT_FALSE(queue.PostAndWait([&] { ran++; }));
    EXPECT_EQ(ran.load(), 100);
    EXPECT_FALSE(queue.IsCurrent());
}

TEST(SerialQueue, ReleasedByItsOwnTaskEndsWithoutDeadlock)
{
    auto queue = std::make_shared<SerialQueue>("qor.self");
    std::atomic<bool> done{false};
    std::weak_ptr<SerialQueue> weak = queue;
    queue->Post([q = queue, &done]() mutable {
        q.reset();  // the last reference: the destructor runs on the queue's own thread
        done = true;
    });
    queue.reset();
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    EXPECT_TRUE(weak.expired());
}
