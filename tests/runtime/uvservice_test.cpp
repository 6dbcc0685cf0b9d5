// Loop contexts and loop threads: task order, slow-work warnings, blocking tasks, the lifecycle
// and what happens to work that arrives once a loop has stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/uvw2/platform_thread.h"
#include "common/uvw2/uvthread.h"
#include "log_capture.h"

namespace orrin::uvw2 {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;

// A started loop thread that is always stopped, even when an assertion ends the test early.
struct Started {
    explicit Started(const std::string& name) : thread(std::make_shared<UVThread>(name)) { thread->Start(); }
    ~Started() { thread->Stop(); }
    UVThread* operator->() const { return thread.get(); }
    std::shared_ptr<UVThread> thread;
};

// Records values from the loop thread and lets the test wait for a count.
class Recorder {
public:
    void Add(int v)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        values_.push_back(v);
    }
    std::vector<int> Values()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::vector<int> values_;
};

TEST(SourceLocationTest, KeepsBaseNameAndFillsBlanks)
{
    struct Case {
        std::string file;
        uint32_t line;
        std::string function;
        std::string expected;
    };
    const Case cases[] = {
        {"/a/b/kcp_session.cpp", 12, "Send", "kcp_session.cpp:12@Send"},
        {"udp_session.cpp", 0, "Bind", "udp_session.cpp:0@Bind"},
        {"", 7, "", "unknown:7@unknown"},
        {"dir/", 3, "F", "unknown:3@F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SourceLocation(c.file, c.line, c.function).ToString(), c.expected) << c.file;
    }
    // The macro names this file and this function.
    const auto here = UV_FROM_HERE;
    EXPECT_EQ(here->file(), "uvservice_test.cpp");
    EXPECT_EQ(here->function(), "TestBody");
    std::vector<std::shared_ptr<const SourceLocation>> built;
    for (int i = 0; i < 2; ++i) {
        built.push_back(UV_FROM_HERE);
    }
    EXPECT_EQ(built[0], built[1]) << "built once per call site";
    EXPECT_NE(built[0], here);
}

TEST(UVThreadTest, TasksPostedBeforeStartRunFirstInOrder)
{
    auto thread = std::make_shared<UVThread>("pre-start");
    Recorder rec;
    for (int i = 0; i < 5; ++i) {
        thread->AddTask(UV_FROM_HERE, [&rec, i] { rec.Add(i); }, false);
    }
    thread->Start();
    thread->AddTask(UV_FROM_HERE, [&rec] { rec.Add(100); }, false);
    thread->Stop();
    EXPECT_EQ(rec.Values(), (std::vector<int>{0, 1, 2, 3, 4, 100}));
}

TEST(UVThreadTest, TasksRunOnTheLoopThreadOneAtATimeInPostingOrder)
{
    Started loop("order");
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    std::vector<std::vector<int>> seen(kProducers);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<bool> off_thread{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                loop->AddTask(UV_FROM_HERE, [&, p, i] {
                    if (inside.fetch_add(1) != 0) {
                        overlap = true;
                    }
                    if (!loop->IsOwn()) {
                        off_thread = true;
                    }
                    seen[p].push_back(i);  // only the loop thread touches seen
                    inside.fetch_sub(1);
                }, false);
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    ASSERT_TRUE(loop->AddTask(UV_FROM_HERE, [] {}, true));
    EXPECT_FALSE(overlap);
    EXPECT_FALSE(off_thread);
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<size_t>(kPerProducer));
        for (int i = 0; i < kPerProducer; ++i) {
            ASSERT_EQ(seen[p][i], i) << "producer " << p;
        }
    }

    // Three threads posting one after another: their tasks run in that order.
    Recorder rec;
    for (int p = 0; p < 3; ++p) {
        std::thread([&, p] { loop->AddTask(UV_FROM_HERE, [&rec, p] { rec.Add(p); }, false); }).join();
    }
    loop->AddTask(UV_FROM_HERE, [] {}, true);
    EXPECT_EQ(rec.Values(), (std::vector<int>{0, 1, 2}));
}

TEST(UVThreadTest, TaskPostedByATaskRunsInTheSamePassAfterTheQueuedOnes)
{
    Recorder rec;
    Started loop("repost");
    std::promise<void> gate;
    std::promise<void> done;
    auto open = gate.get_future().share();
    loop->AddTask(UV_FROM_HERE, [open] { open.wait(); }, false);  // holds the loop while we queue
    loop->AddTask(UV_FROM_HERE, [&] {
        rec.Add(1);
        loop->AddTask(UV_FROM_HERE, [&] {
            rec.Add(3);
            done.set_value();
        }, false);
    }, false);
    loop->AddTask(UV_FROM_HERE, [&rec] { rec.Add(2); }, false);
    gate.set_value();
    done.get_future().wait();
    EXPECT_EQ(rec.Values(), (std::vector<int>{1, 2, 3}));
}

TEST(UVThreadTest, SlowTaskAndSlowPassAreReportedWithLocationAndCounts)
{
    LogCapture log;
    {
        Started loop("slowpoke");
        // The gate holds the loop until everything of the pass is queued, so the counts are exact;
        // the pass ends with a task that lets the test go on.
        auto pass = [&loop](const std::vector<std::function<void()>>& tasks) {
            std::promise<void> gate;
            std::promise<void> done;
            auto open = gate.get_future().share();
            loop->AddTask(UV_FROM_HERE, [open] { open.wait(); }, false);
            for (const auto& task : tasks) {
                loop->AddTask(UV_FROM_HERE, task, false);
            }
            loop->AddTask(UV_FROM_HERE, [&done] { done.set_value(); }, false);
            gate.set_value();
            done.get_future().wait();
        };
        // One 60 ms task with two queued behind it (and the closing one).
        pass({[] { std::this_thread::sleep_for(60ms); }, [] {}, [] {}});
        // Four 30 ms tasks in one pass: the pass is slow, none of the tasks is (with room for a
        // loaded machine to oversleep).
        const std::function<void()> short_sleep = [] { std::this_thread::sleep_for(30ms); };
        pass({short_sleep, short_sleep, short_sleep, short_sleep});
    }
    // Warned about: the 60 ms task, with the two tasks and the closing one still queued. A task
    // is reported only when it went over 50 ms: a loaded machine may oversleep a 30 ms task, so
    // the threshold is checked on the figures the lines give, not on how many lines there are.
    const auto task_lines = log.Matching({"name:slowpoke, location:uvservice_test.cpp:", ", elapse:"});
    EXPECT_FALSE(log.Matching({"name:slowpoke, location:uvservice_test.cpp:", ", task count:3"}).empty());
    for (const auto& line : task_lines) {
        EXPECT_NE(line.find("warning"), std::string::npos) << line;
        EXPECT_GT(std::stoi(line.substr(line.find(", elapse:") + 9)), 50) << line;
    }
    // The pass of the 30 ms tasks ran at least the gate, the four and the closing task (the
    // test may post the next gate before the loop sees its queue empty, so it can be more).
    const auto pass_lines = log.Matching({"name:slowpoke, async elapse:", ", have ran task count:"});
    const bool short_pass_reported = std::any_of(pass_lines.begin(), pass_lines.end(), [](const std::string& line) {
        return std::stoi(line.substr(line.find("task count:") + 11)) >= 6;
    });
    EXPECT_TRUE(short_pass_reported);
}

TEST(UVThreadTest, ThrowingTaskIsLoggedAndTheQueueGoesOn)
{
    LogCapture log;
    Recorder rec;
    {
        Started loop("thrower");
        loop->AddTask(UV_FROM_HERE, [] { throw std::runtime_error("boom"); }, false);
        loop->AddTask(UV_FROM_HERE, [] { throw 42; }, false);
        loop->AddTask(UV_FROM_HERE, [&rec] { rec.Add(1); }, false);
        // A blocking task that throws reports failure to its poster instead of hanging it.
        EXPECT_FALSE(loop->AddTask(UV_FROM_HERE, [] { throw std::logic_error("sync boom"); }, true));
        EXPECT_TRUE(loop->AddTask(UV_FROM_HERE, [&rec] { rec.Add(2); }, true));
    }
    EXPECT_EQ(rec.Values(), (std::vector<int>{1, 2}));
    for (const char* what : {"task threw:boom", "task threw a non-standard exception", "task threw:sync boom"}) {
        const auto lines = log.Matching({"name:thrower, location:uvservice_test.cpp:", what});
        ASSERT_EQ(lines.size(), 1u) << what;
        EXPECT_NE(lines[0].find("error"), std::string::npos) << lines[0];
    }
}

TEST(UVThreadTest, BlockingTaskReturnsAfterItRan)
{
    Started loop("sync");
    std::atomic<bool> ran{false};
    EXPECT_TRUE(loop->AddTask(UV_FROM_HERE, [&ran] {
        std::this_thread::sleep_for(20ms);
        ran = true;
    }, true));
    EXPECT_TRUE(ran);
}

TEST(UVThreadDeathTest, BlockingTaskOnItsOwnLoopAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto thread = std::make_shared<UVThread>("selfsync");
            thread->Start();
            thread->AddTask(UV_FROM_HERE, [thread] { thread->AddTask(UV_FROM_HERE, [] {}, true); }, false);
            std::this_thread::sleep_for(5s);
        },
        "\"!IsOwn\\(\\)\" is false\\. name:selfsync,loc:uvservice_test.cpp:[0-9]+@operator\\(\\),do not add sync task in "
        "same thread!!!");
}

TEST(UVThreadTest, StopOfAThreadNeverStartedOnlyLogs)
{
    LogCapture log;
    {
        UVThread thread("idle");
        thread.Stop();
        thread.Stop();
    }
    EXPECT_EQ(log.Matching({"stopping libuv loop, thread:idle"}).size(), 2u);
    EXPECT_EQ(log.Matching({"libuv loop stopped, thread:idle"}).size(), 2u);
    EXPECT_TRUE(log.Matching({"starting libuv loop, thread:idle"}).empty());
}

TEST(UVThreadTest, LoopThreadCarriesItsNameCutToFifteenBytes)
{
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"tcpthread", "tcpthread"},
        {"exactly15bytes_", "exactly15bytes_"},
        {std::string(70, 'n'), std::string(15, 'n')},
    };
    for (const auto& c : cases) {
        Started loop(c.name);
        std::string name;
        std::string comm;
        loop->AddTask(UV_FROM_HERE, [&] {
            name = PlatformThread::GetName();
            std::ifstream in("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
            std::getline(in, comm);
        }, true);
        EXPECT_EQ(name, c.expected);
        EXPECT_EQ(comm, c.expected);
    }
}

// A context driven by hand, to reach the states between Run and Destroy.
TEST(UVServiceTest, TaskPostedAfterFinishRunsDuringDestroy)
{
    auto service = std::make_shared<UVService>("manual");
    std::thread::id loop_thread;
    std::thread::id late_ran_on;
    std::thread runner([&] {
        loop_thread = std::this_thread::get_id();
        service->Init();
        service->AddTask(UV_FROM_HERE, [&] { service->Finish(); }, false);
        service->Run();
        std::thread([&] {
            EXPECT_TRUE(service->AddTask(UV_FROM_HERE, [&] { late_ran_on = std::this_thread::get_id(); }, false));
        }).join();
        EXPECT_EQ(late_ran_on, std::thread::id());  // not yet: the loop has stopped
        service->Destroy();
    });
    runner.join();
    EXPECT_EQ(late_ran_on, loop_thread);
}

TEST(UVThreadTest, DestroyReportsAndClosesLeakedHandles)
{
    LogCapture log;
    std::atomic<bool> close_task_ran{false};
    {
        Started loop("leaky");
        loop->AddTask(UV_FROM_HERE, [&] {
            auto timer = UVContext::GetLoop()->resource<uvw::timer_handle>();
            timer->start(uvw::timer_handle::time{100000}, uvw::timer_handle::time{0});
            // A close listener that posts work: it still runs, after the loop has closed.
            timer->on<uvw::close_event>([&](uvw::close_event&, uvw::timer_handle&) {
                loop->AddTask(UV_FROM_HERE, [&] { close_task_ran = UVContext::GetLoop()->closed(); }, false);
            });
            // Dropped without close: the handle keeps itself alive until the loop closes it.
        }, true);
    }
    EXPECT_TRUE(close_task_ran);
    const auto lines = log.Matching({"alive UV handle found (this shouldn't happen) name:leaky, type:13, active:1, closing:0, referenced:1"});
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_TRUE(log.Matching({"name:leaky", "Failed to close libuv loop"}).empty());
}

// A close still under way (a socket sending its last datagrams) is waited for; only a handle that
// nobody closes is reported.
TEST(UVThreadTest, DestroyLetsDeferredClosesFinishAndReportsOnlyTrueLeaks)
{
    LogCapture log;
    std::atomic<bool> deferred_done{false};
    {
        Started loop("settling");
        loop->AddTask(UV_FROM_HERE, [&] {
            auto closing = UVContext::GetLoop()->resource<uvw::timer_handle>();
            closing->on<uvw::timer_event>([&, token = UVContext::GetLoop()->defer_close()](uvw::timer_event&,
                                                                                           uvw::timer_handle& timer) {
                deferred_done = true;
                timer.reset();  // drops the token with the listener
                timer.close();
            });
            closing->start(uvw::timer_handle::time{20}, uvw::timer_handle::time{0});
            auto leaked = UVContext::GetLoop()->resource<uvw::timer_handle>();
            leaked->start(uvw::timer_handle::time{100000}, uvw::timer_handle::time{0});
        }, true);
    }
    EXPECT_TRUE(deferred_done);
    EXPECT_EQ(log.Matching({"alive UV handle found"}).size(), 1u);
    EXPECT_EQ(log.Matching({"alive UV handle found (this shouldn't happen) name:settling, type:13, active:1"}).size(), 1u);
    EXPECT_TRUE(log.Matching({"deferred closes still pending"}).empty());
}

TEST(UVThreadTest, DeferredCloseThatNeverEndsHoldsDestroyOnlyUntilItsLimit)
{
    LogCapture log;
    std::chrono::steady_clock::duration took{};
    {
        Started loop("stuck-close");
        loop->AddTask(UV_FROM_HERE, [&] {
            auto timer = UVContext::GetLoop()->resource<uvw::timer_handle>();
            timer->on<uvw::timer_event>([token = UVContext::GetLoop()->defer_close()](uvw::timer_event&,
                                                                                      uvw::timer_handle&) {});
            timer->start(uvw::timer_handle::time{100000}, uvw::timer_handle::time{0});
        }, true);
        const auto start = std::chrono::steady_clock::now();
        loop.thread->Stop();
        took = std::chrono::steady_clock::now() - start;
    }
    // The limit is judged by the one the wait set itself; the clock only shows it was not cut
    // short, and that the wait ended at all (a busy machine may finish it late, never early).
    EXPECT_EQ(log.Matching({"name:stuck-close, waiting for deferred closes, limit:"}).size(), 1u);
    EXPECT_EQ(log.Matching({"name:stuck-close, waiting for deferred closes, limit:500 ms"}).size(), 1u);
    EXPECT_GE(took, std::chrono::milliseconds(UVService::kDeferredCloseWaitMs));
    EXPECT_LT(took, std::chrono::milliseconds(UVService::kDeferredCloseWaitMs * 10));
    EXPECT_EQ(log.Matching({"name:stuck-close, deferred closes still pending at loop close, count:1"}).size(), 1u);
    EXPECT_EQ(log.Matching({"alive UV handle found (this shouldn't happen) name:stuck-close, type:13"}).size(), 1u);
}

TEST(UVThreadTest, DestroyFinishesWhenOtherCodeLeavesHandlesOpen)
{
    LogCapture log;
    // A handle made directly with libuv and never closed by its owner, as a library running on
    // the loop might leave behind. Destroy must neither spin for ever nor close it silently.
    static uv_timer_t foreign;
    {
        Started loop("stubborn");
        loop->AddTask(UV_FROM_HERE, [] {
            uv_timer_init(UVContext::GetLoop()->raw(), &foreign);
            uv_timer_start(&foreign, [](uv_timer_t*) {}, 100000, 0);
        }, true);
    }
    EXPECT_EQ(log.Matching({"name:stubborn, UV handle left open at loop close, type:13, active:1, closing:0"}).size(), 1u);
    EXPECT_TRUE(log.Matching({"name:stubborn", "Failed to close libuv loop"}).empty());
}

TEST(UVThreadTest, BlockingWorkAfterStopFailsAtOnce)
{
    auto thread = std::make_shared<UVThread>("stopped");
    thread->Start();
    ASSERT_NE(thread->GetUvLoop(), nullptr);
    thread->Stop();
    const auto begin = std::chrono::steady_clock::now();
    bool ran = false;
    EXPECT_FALSE(thread->AddTask(UV_FROM_HERE, [&ran] { ran = true; }, true));
    EXPECT_FALSE(thread->AddTask(UV_FROM_HERE, [&ran] { ran = true; }, false));
    EXPECT_EQ(thread->GetUvLoop(), nullptr);
    EXPECT_EQ(thread->GetResource<uvw::timer_handle>(), nullptr);
    EXPECT_EQ(thread->GetResource<uvw::udp_handle>(), nullptr);
    // Nothing here waits on the stopped loop: a call that did would block for good, so the bound
    // only ends a stuck test.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    EXPECT_FALSE(ran);
}

TEST(UVThreadTest, AStoppedLoopBelongsToNoThreadNotEvenOneThatInheritsItsId)
{
    auto first = std::make_shared<UVThread>("first");
    first->Start();
    std::thread::id first_id;
    first->AddTask(UV_FROM_HERE, [&first_id] { first_id = std::this_thread::get_id(); }, true);
    first->Stop();

    // The system gives an ended thread's id to the next thread it starts: on that thread the
    // stopped loop must not pass for its own, or its work would run there and blocking posts abort.
    Started second("second");
    bool inherited = false;
    bool owns = true;
    bool blocking_accepted = true;
    second->AddTask(UV_FROM_HERE, [&] {
        inherited = std::this_thread::get_id() == first_id;
        owns = first->IsOwn();
        blocking_accepted = first->AddTask(UV_FROM_HERE, [] {}, true);
    }, true);
    EXPECT_FALSE(owns) << "same id as the stopped loop's thread:" << inherited;
    EXPECT_FALSE(blocking_accepted);
    EXPECT_EQ(first->GetUvLoop(), nullptr);
}

TEST(UVThreadTest, BlockingPostersRacingWithStopAllReturn)
{
    for (int round = 0; round < 20; ++round) {
        auto thread = std::make_shared<UVThread>("race");
        thread->Start();
        std::atomic<int> returned{0};
        std::vector<std::thread> posters;
        for (int p = 0; p < 4; ++p) {
            posters.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    thread->AddTask(UV_FROM_HERE, [] {}, true);
                    (void)thread->GetResource<uvw::timer_handle>();
                }
                returned.fetch_add(1);
            });
        }
        thread->Stop();
        for (auto& t : posters) {
            t.join();
        }
        EXPECT_EQ(returned.load(), 4);
    }
}

// Producers post bursts timed to race the loop going back to sleep: each waits, spinning, until
// its previous burst has run and posts the next at once, while the loop is still finishing its
// pass. Every task runs, in each producer's order, with no later post to wake the loop for it.
TEST(UVThreadTest, PostsRacingTheLoopGoingIdleAreNeitherLostNorLeftForALaterWakeUp)
{
    Started loop("idle-race");
    constexpr int kProducers = 3;
    constexpr int kBursts = 400;
    std::vector<std::vector<int>> seen(kProducers);  // only the loop thread touches seen
    std::vector<std::thread> producers;
    std::atomic<bool> stranded{false};
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            std::atomic<int> ran{0};
            int posted = 0;
            for (int burst = 0; burst < kBursts && !stranded; ++burst) {
                for (int i = 0; i <= (burst + p) % 3; ++i) {
                    loop->AddTask(UV_FROM_HERE, [&, p, value = posted++] {
                        seen[p].push_back(value);
                        ran.store(value + 1, std::memory_order_release);
                    }, false);
                }
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (ran.load(std::memory_order_acquire) != posted) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        ADD_FAILURE() << "producer " << p << ", burst " << burst << ": "
                                      << posted - ran.load() << " task(s) posted and never run";
                        stranded = true;
                        break;
                    }
                    std::this_thread::yield();
                }
            }
            // The tasks capture ran: none may be left to run once this thread is gone.
            loop->AddTask(UV_FROM_HERE, [] {}, true);
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    ASSERT_FALSE(stranded);
    for (int p = 0; p < kProducers; ++p) {
        size_t posted = 0;
        for (int burst = 0; burst < kBursts; ++burst) {
            posted += 1 + static_cast<size_t>((burst + p) % 3);
        }
        ASSERT_EQ(seen[p].size(), posted) << "producer " << p;
        for (size_t i = 0; i < seen[p].size(); ++i) {
            ASSERT_EQ(seen[p][i], static_cast<int>(i)) << "producer " << p;
        }
    }
}

// A pass runs until nothing is pending: what a task posts, and what another thread posts while
// the pass runs, run in that same pass (the same loop iteration), not at a later wake-up.
TEST(UVThreadTest, TasksPostedWhileAPassRunsRunInThatPass)
{
    Started loop("same-pass");
    // Counts the loop's iterations: a prepare handle's callback runs once before each wait for
    // events.
    struct Counter {
        uv_prepare_t handle{};
        int iterations = 0;
    };
    auto* counter = new Counter;
    loop->AddTask(UV_FROM_HERE, [counter] {
        counter->handle.data = counter;
        uv_prepare_init(UVContext::GetLoop()->raw(), &counter->handle);
        uv_prepare_start(&counter->handle, [](uv_prepare_t* h) { ++static_cast<Counter*>(h->data)->iterations; });
    }, true);

    std::promise<void> gate;
    auto open = gate.get_future().share();
    std::promise<void> holding;
    std::promise<void> done;
    int in_holder = -1;
    int in_child = -1;
    int in_other = -1;
    loop->AddTask(UV_FROM_HERE, [&, open] {
        holding.set_value();
        open.wait();
        in_holder = counter->iterations;
        loop->AddTask(UV_FROM_HERE, [&] {
            in_child = counter->iterations;
            done.set_value();
        }, false);
    }, false);
    const bool held = holding.get_future().wait_for(10s) == std::future_status::ready;
    loop->AddTask(UV_FROM_HERE, [&] { in_other = counter->iterations; }, false);
    gate.set_value();
    const bool finished = held && done.get_future().wait_for(10s) == std::future_status::ready;
    loop->AddTask(UV_FROM_HERE, [counter] {
        uv_close(reinterpret_cast<uv_handle_t*>(&counter->handle),
                 [](uv_handle_t* h) { delete static_cast<Counter*>(h->data); });
    }, true);
    ASSERT_TRUE(finished) << "the task posted by a task never ran";
    EXPECT_EQ(in_other, in_holder);
    EXPECT_EQ(in_child, in_holder);
}

// Tasks posted while the loop stops either run or are dropped, and by the time Stop returns every
// one of them is gone, with what it held: none waits for the context to be destroyed.
TEST(UVThreadTest, TasksRacingStopRunOrAreDroppedAndReleasedByTheTimeStopReturns)
{
    LogCapture log;
    int accepted_total = 0;
    int ran_total = 0;
    for (int round = 0; round < 10; ++round) {
        auto thread = std::make_shared<UVThread>("teardown");
        thread->Start();
        auto token = std::make_shared<int>(0);
        std::atomic<int> accepted{0};
        std::atomic<int> ran{0};
        std::thread poster([&] {
            // Until the context refuses, giving way after each post so that the loop keeps up and
            // its final drain ends while posts still arrive.
            for (int i = 0; i < 1000000; ++i) {
                if (!thread->AddTask(UV_FROM_HERE, [token, &ran] { ran.fetch_add(1); }, false)) {
                    return;
                }
                accepted.fetch_add(1);
                std::this_thread::yield();
            }
        });
        while (accepted.load() < 100) {
            std::this_thread::yield();
        }
        thread->Stop();
        poster.join();
        // The context is still there: a copy held now would be a task it kept.
        EXPECT_EQ(token.use_count(), 1) << "round " << round;
        accepted_total += accepted.load();
        ran_total += ran.load();
    }
    int dropped_total = 0;
    for (const auto& line : log.Matching({"name:teardown, tasks posted after the loop closed were dropped, count:"})) {
        dropped_total += std::stoi(line.substr(line.find("count:") + 6));
    }
    EXPECT_EQ(ran_total + dropped_total, accepted_total);
}

TEST(UVThreadTest, ResourcesAreMadeOnTheLoopFromAnyThread)
{
    Started loop("resources");
    auto timer = loop->GetResource<uvw::timer_handle>();
    auto udp = loop->GetResource<uvw::udp_handle>();
    auto lookup = loop->GetResource<uvw::get_addr_info_req>();
    ASSERT_NE(timer, nullptr);
    ASSERT_NE(udp, nullptr);
    ASSERT_NE(lookup, nullptr);
    auto uv_loop = loop->GetUvLoop();
    ASSERT_NE(uv_loop, nullptr);
    EXPECT_EQ(&timer->parent(), uv_loop.get());
    EXPECT_EQ(&lookup->parent(), uv_loop.get());

    const auto tracked = uv_loop->tracked_handles_snapshot();
    EXPECT_EQ(tracked.count(reinterpret_cast<const uv_handle_t*>(timer->raw())), 1u);
    EXPECT_EQ(tracked.count(reinterpret_cast<const uv_handle_t*>(udp->raw())), 1u);
    EXPECT_EQ(tracked.size(), 3u);  // with the context's own async handle; never the request

    // On the loop thread the same calls answer at once, without posting.
    loop->AddTask(UV_FROM_HERE, [&] {
        EXPECT_EQ(loop->GetUvLoop(), uv_loop);
        auto own = loop->GetResource<uvw::timer_handle>();
        EXPECT_NE(own, nullptr);
        own->close();
        timer->close();
        udp->close();
    }, true);
}

// Timers whose callbacks together take longer than their period (three re-armed for 10 ms after
// 5 ms of work each, as the links' ticks on a busy media loop) still leave the loop its turns: a
// datagram sent and a task posted from a timer's callback are read and run before that timer
// fires again. A loop that counts the next arming from a clock each arming moves on never leaves
// its timers while they re-arm.
TEST(UVThreadTest, TimersTakingLongerThanTheirPeriodLeaveEveryTurnToSocketsAndTasks)
{
    constexpr int kTimers = 3;
    constexpr int kFirings = 20;  // per timer
    constexpr auto kWork = 5ms;
    struct Event {
        char kind;  // 't' the timer fired, 'd' its datagram was read, 'p' its posted task ran
        int timer;
        int firing;
    };
    Started loop("busy-timers");
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0);
    std::vector<Event> events;  // loop thread only until done is set
    std::vector<std::shared_ptr<uvw::timer_handle>> timers;
    std::shared_ptr<uvw::udp_handle> udp;
    std::promise<void> done;
    int finished = 0;
    sockaddr_in to{};
    bool set_up = false;
    loop->AddTask(UV_FROM_HERE, [&] {
        udp = loop->GetResource<uvw::udp_handle>();
        if (!udp || udp->bind("127.0.0.1", 0) != 0) {
            return;
        }
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(udp->sock().port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        udp->on<uvw::udp_data_event>([&](uvw::udp_data_event& e, uvw::udp_handle&) {
            int which[2] = {-1, -1};
            if (e.length == sizeof which) {
                std::memcpy(which, e.data.get(), sizeof which);
            }
            events.push_back({'d', which[0], which[1]});
        });
        if (udp->recv() != 0) {
            return;
        }
        for (int i = 0; i < kTimers; ++i) {
            auto timer = loop->GetResource<uvw::timer_handle>();
            if (!timer) {
                return;
            }
            timer->on<uvw::timer_event>([&, i, firing = 0](uvw::timer_event&, uvw::timer_handle& t) mutable {
                events.push_back({'t', i, firing});
                const auto until = std::chrono::steady_clock::now() + kWork;
                while (std::chrono::steady_clock::now() < until) {
                }
                const int which[2] = {i, firing};
                (void)::sendto(sender, which, sizeof which, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                // The datagram is waiting before the loop goes on: what follows never depends on
                // when the machine delivers it.
                uv_os_fd_t fd = -1;
                uv_fileno(reinterpret_cast<const uv_handle_t*>(udp->raw()), &fd);
                pollfd readable{fd, POLLIN, 0};
                ::poll(&readable, 1, 5000);
                loop->AddTask(UV_FROM_HERE, [&events, i, firing] { events.push_back({'p', i, firing}); }, false);
                if (++firing < kFirings) {
                    t.start(uvw::timer_handle::time{10}, uvw::timer_handle::time{0});
                    return;
                }
                t.close();
                if (++finished == kTimers) {
                    // Posted last, so it runs after the tasks of the last firings.
                    loop->AddTask(UV_FROM_HERE, [&] {
                        udp->close();
                        done.set_value();
                    }, false);
                }
            });
            timer->start(uvw::timer_handle::time{10}, uvw::timer_handle::time{0});
            timers.push_back(timer);
        }
        set_up = true;
    }, true);
    ASSERT_TRUE(set_up);
    ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
    ::close(sender);

    // Where each timer's firings, datagrams and tasks came in the loop's order.
    const auto at = [&events](char kind, int timer, int firing) {
        for (size_t n = 0; n < events.size(); ++n) {
            if (events[n].kind == kind && events[n].timer == timer && events[n].firing == firing) {
                return static_cast<std::ptrdiff_t>(n);
            }
        }
        return std::ptrdiff_t{-1};
    };
    int fired = 0;
    int unread = 0;  // firings that came before the datagram of the timer's previous firing was read
    int unrun = 0;   // ... before the task of its previous firing ran
    for (int i = 0; i < kTimers; ++i) {
        for (int firing = 1; firing < kFirings; ++firing) {
            const auto next = at('t', i, firing);
            ASSERT_GE(next, 0) << "timer " << i << " firing " << firing;
            ++fired;
            const auto read = at('d', i, firing - 1);
            const auto ran = at('p', i, firing - 1);
            unread += read < 0 || read > next ? 1 : 0;
            unrun += ran < 0 || ran > next ? 1 : 0;
        }
    }
    EXPECT_EQ(unread, 0) << "of " << fired << " firings";
    EXPECT_EQ(unrun, 0) << "of " << fired << " firings";
}

}  // namespace
}  // namespace orrin::uvw2
