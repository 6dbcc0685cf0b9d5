// Cost of the loop threads' task queue: how many posts per second one loop thread absorbs from
// one and from four producers, how long a posted task waits before it runs (idle loop, and with
// a producer flooding it), and the round trip of a blocking task.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "common/uvw2/uvthread.h"

using orrin::uvw2::UVThread;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

void PrintPercentiles(const char* what, std::vector<int64_t> samples)
{
    std::sort(samples.begin(), samples.end());
    auto at = [&samples](double q) { return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))]; };
    std::printf("%-44s p50 %8.1f us   p99 %8.1f us   (%zu samples)\n", what, at(0.50) / 1000.0, at(0.99) / 1000.0,
                samples.size());
}

void PostThroughput(UVThread& loop, int producers, int per_producer)
{
    std::atomic<int64_t> ran{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < per_producer; ++i) {
                loop.AddTask(UV_FROM_HERE, [&ran] { ran.fetch_add(1, std::memory_order_relaxed); }, false);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const auto posted = Clock::now();
    loop.AddTask(UV_FROM_HERE, [] {}, true);  // everything before it has run
    const auto done = Clock::now();
    const double total = static_cast<double>(producers) * per_producer;
    std::printf("posts, %d producer(s): %10.0f tasks/s run   %6.0f ns per post (caller side)\n", producers,
                total / Seconds(done - start), Seconds(posted - start) * 1e9 / per_producer);
}

std::vector<int64_t> PostToRun(UVThread& loop, int samples)
{
    std::vector<int64_t> out;
    out.reserve(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        std::atomic<int64_t> ran_at{0};
        const int64_t posted_at = NowNs();
        loop.AddTask(UV_FROM_HERE, [&ran_at] { ran_at.store(NowNs(), std::memory_order_release); }, false);
        int64_t t;
        while ((t = ran_at.load(std::memory_order_acquire)) == 0) {
            std::this_thread::yield();
        }
        out.push_back(t - posted_at);
    }
    return out;
}

}  // namespace

int main()
{
    auto loop = std::make_shared<UVThread>("bench");
    loop->Start();

    PostThroughput(*loop, 1, 1000000);
    PostThroughput(*loop, 4, 250000);

    PrintPercentiles("post-to-run latency, idle loop:", PostToRun(*loop, 20000));
    {
        // One producer keeps the queue busy with small tasks while the samples are taken.
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                loop->AddTask(UV_FROM_HERE, [] {}, false);
                std::this_thread::sleep_for(std::chrono::microseconds(2));
            }
        });
        PrintPercentiles("post-to-run latency, with a flooding producer:", PostToRun(*loop, 20000));
        stop = true;
        flood.join();
    }

    std::vector<int64_t> round_trips;
    for (int i = 0; i < 20000; ++i) {
        const int64_t start = NowNs();
        loop->AddTask(UV_FROM_HERE, [] {}, true);
        round_trips.push_back(NowNs() - start);
    }
    PrintPercentiles("blocking task round trip:", round_trips);

    loop->Stop();
    return 0;
}
