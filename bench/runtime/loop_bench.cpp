// Cost of the loop threads' task queue: how many posts per second one loop thread absorbs from
// one and from four producers, how long a posted task waits before it runs (idle loop, and with
// a producer flooding it), and the round trip of a blocking task.
//
// The wait before a task runs is mostly the wake-up of a sleeping thread, which depends on the
// machine (a hypervisor makes it several times longer). The bench measures that floor itself,
// each with nothing but a time stamp on the woken side: a bare libuv loop polling an eventfd (the
// wake-up the loop threads use, with no queue), a thread blocked reading an eventfd, and a bare
// libuv loop woken by uv_async_send. Floor and queue samples are taken in alternating rounds so
// that all see the same load, and the summary gives the ratio of the queue's median to the
// floors'.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>
#include <uv.h>

#include "common/uvw2/uvthread.h"

using orrin::uvw2::UVThread;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kThroughputRounds = 5;
constexpr int kPostsPerRound = 1000000;
constexpr int kLatencyRounds = 10;
constexpr int kSamplesPerRound = 2000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

int64_t Percentile(std::vector<int64_t> samples, double q)
{
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))];
}

void PrintPercentiles(const char* what, const std::vector<int64_t>& samples)
{
    std::printf("%-46s p50 %8.1f us   p99 %8.1f us   (%zu samples)\n", what, Percentile(samples, 0.50) / 1000.0,
                Percentile(samples, 0.99) / 1000.0, samples.size());
}

// Waits, yielding, for a stamp another thread sets, and returns how long after posted_at it was.
int64_t AwaitStamp(std::atomic<int64_t>& stamp, int64_t posted_at)
{
    int64_t t;
    while ((t = stamp.load(std::memory_order_acquire)) == 0) {
        std::this_thread::yield();
    }
    return t - posted_at;
}

// A libuv loop on its own thread with nothing but an async handle that stamps the time.
class BareAsyncWake {
public:
    BareAsyncWake()
    {
        uv_loop_init(&loop_);
        wake_.data = this;
        uv_async_init(&loop_, &wake_, [](uv_async_t* h) {
            static_cast<BareAsyncWake*>(h->data)->ran_at_.store(NowNs(), std::memory_order_release);
        });
        quit_.data = this;
        uv_async_init(&loop_, &quit_, [](uv_async_t* h) {
            auto* self = static_cast<BareAsyncWake*>(h->data);
            uv_close(reinterpret_cast<uv_handle_t*>(&self->wake_), nullptr);
            uv_close(reinterpret_cast<uv_handle_t*>(&self->quit_), nullptr);
        });
        thread_ = std::thread([this] { uv_run(&loop_, UV_RUN_DEFAULT); });
    }
    ~BareAsyncWake()
    {
        uv_async_send(&quit_);
        thread_.join();
        uv_loop_close(&loop_);
    }
    int64_t Sample()
    {
        ran_at_.store(0, std::memory_order_relaxed);
        const int64_t posted_at = NowNs();
        uv_async_send(&wake_);
        return AwaitStamp(ran_at_, posted_at);
    }

private:
    uv_loop_t loop_{};
    uv_async_t wake_{};
    uv_async_t quit_{};
    std::atomic<int64_t> ran_at_{0};
    std::thread thread_;
};

// An eventfd a waiting thread is woken through, and the stamp that thread leaves when it runs.
class EventfdStamp {
public:
    explicit EventfdStamp(int flags) : fd_(eventfd(0, EFD_CLOEXEC | flags)) {}
    ~EventfdStamp() { close(fd_); }
    int64_t Sample()
    {
        ran_at_.store(0, std::memory_order_relaxed);
        const int64_t posted_at = NowNs();
        Kick();
        return AwaitStamp(ran_at_, posted_at);
    }

protected:
    void Kick()
    {
        const uint64_t one = 1;
        (void)!write(fd_, &one, sizeof one);
    }
    // Tells the waiting thread to end and wakes it.
    void Quit()
    {
        quit_.store(true, std::memory_order_release);
        Kick();
    }

    const int fd_;
    std::atomic<bool> quit_{false};
    std::atomic<int64_t> ran_at_{0};
};

// A libuv loop on its own thread watching an eventfd with a poll handle; the callback reads it and
// stamps the time.
class BarePollWake : public EventfdStamp {
public:
    BarePollWake() : EventfdStamp(EFD_NONBLOCK)
    {
        uv_loop_init(&loop_);
        poll_.data = this;
        uv_poll_init(&loop_, &poll_, fd_);
        uv_poll_start(&poll_, UV_READABLE, [](uv_poll_t* h, int, int) {
            auto* self = static_cast<BarePollWake*>(h->data);
            uint64_t value;
            (void)!read(self->fd_, &value, sizeof value);
            if (self->quit_.load(std::memory_order_acquire)) {
                uv_close(reinterpret_cast<uv_handle_t*>(h), nullptr);
                return;
            }
            self->ran_at_.store(NowNs(), std::memory_order_release);
        });
        thread_ = std::thread([this] { uv_run(&loop_, UV_RUN_DEFAULT); });
    }
    ~BarePollWake()
    {
        Quit();
        thread_.join();
        uv_loop_close(&loop_);
    }

private:
    uv_loop_t loop_{};
    uv_poll_t poll_{};
    std::thread thread_;
};

// A thread blocked reading an eventfd, stamping the time each time it wakes.
class BareEventfdWake : public EventfdStamp {
public:
    BareEventfdWake() : EventfdStamp(0)
    {
        thread_ = std::thread([this] {
            uint64_t value;
            while (read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
                if (quit_.load(std::memory_order_acquire)) {
                    return;
                }
                ran_at_.store(NowNs(), std::memory_order_release);
            }
        });
    }
    ~BareEventfdWake()
    {
        Quit();
        thread_.join();
    }

private:
    std::thread thread_;
};

// Posts per second run by the loop (from the first post until all have run).
double PostThroughput(UVThread& loop, int producers, int per_producer, bool print)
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
    const double rate = total / Seconds(done - start);
    if (print) {
        std::printf("posts, %d producer(s): %10.0f tasks/s run   %6.0f ns per post (caller side)\n", producers, rate,
                    Seconds(posted - start) * 1e9 / per_producer);
    }
    return rate;
}

int64_t PostToRunSample(UVThread& loop)
{
    std::atomic<int64_t> ran_at{0};
    const int64_t posted_at = NowNs();
    loop.AddTask(UV_FROM_HERE, [&ran_at] { ran_at.store(NowNs(), std::memory_order_release); }, false);
    return AwaitStamp(ran_at, posted_at);
}

std::vector<int64_t> PostToRun(UVThread& loop, int samples)
{
    std::vector<int64_t> out;
    out.reserve(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        out.push_back(PostToRunSample(loop));
    }
    return out;
}

}  // namespace

// With the argument "posts" only the posting rates are measured (for a profiler).
int main(int argc, char** argv)
{
    const bool posts_only = argc > 1 && std::string(argv[1]) == "posts";
    auto loop = std::make_shared<UVThread>("bench");
    loop->Start();

    PostThroughput(*loop, 1, kPostsPerRound / 10, false);  // warms the allocator and the caches
    std::vector<double> rates;
    for (int round = 0; round < kThroughputRounds; ++round) {
        rates.push_back(PostThroughput(*loop, 1, kPostsPerRound, true));
    }
    std::sort(rates.begin(), rates.end());
    const double one_producer_rate = rates[rates.size() / 2];
    PostThroughput(*loop, 4, kPostsPerRound / 4, true);
    if (posts_only) {
        loop->Stop();
        std::printf("summary: %.2f M posts/s from one producer (median of %d)\n", one_producer_rate / 1e6,
                    kThroughputRounds);
        return 0;
    }

    std::vector<int64_t> queue;
    std::vector<int64_t> async_floor;
    std::vector<int64_t> eventfd_floor;
    std::vector<int64_t> poll_floor;
    {
        BarePollWake poll_wake;
        BareAsyncWake async_wake;
        BareEventfdWake eventfd_wake;
        for (int round = 0; round < kLatencyRounds; ++round) {
            for (int i = 0; i < kSamplesPerRound; ++i) {
                async_floor.push_back(async_wake.Sample());
            }
            for (int i = 0; i < kSamplesPerRound; ++i) {
                eventfd_floor.push_back(eventfd_wake.Sample());
            }
            for (int i = 0; i < kSamplesPerRound; ++i) {
                poll_floor.push_back(poll_wake.Sample());
            }
            for (int i = 0; i < kSamplesPerRound; ++i) {
                queue.push_back(PostToRunSample(*loop));
            }
        }
    }
    PrintPercentiles("wake-up floor, bare uv_async_send:", async_floor);
    PrintPercentiles("wake-up floor, bare eventfd read:", eventfd_floor);
    PrintPercentiles("wake-up floor, libuv poll on an eventfd:", poll_floor);
    PrintPercentiles("post-to-run latency, idle loop:", queue);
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

    const auto p50_us = [](const std::vector<int64_t>& samples) {
        return static_cast<double>(Percentile(samples, 0.5)) / 1000.0;
    };
    const double queue_p50 = p50_us(queue);
    const double poll_p50 = p50_us(poll_floor);
    const double read_p50 = p50_us(eventfd_floor);
    std::printf("summary: %.2f M posts/s from one producer (median of %d); post-to-run p50 %.1f us; wake-up floor p50 "
                "%.1f us (libuv loop woken through an eventfd), %.1f us (thread blocked reading an eventfd), %.1f us "
                "(libuv loop woken by uv_async_send); ratio %.2f to the libuv eventfd floor, %.2f to the blocked read\n",
                one_producer_rate / 1e6, kThroughputRounds, queue_p50, poll_p50, read_p50, p50_us(async_floor),
                queue_p50 / poll_p50, queue_p50 / read_p50);
    return 0;
}
