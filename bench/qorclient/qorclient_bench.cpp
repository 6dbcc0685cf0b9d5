// Figures of QorClient's dispatch on the video path: how long a task posted from a worker thread
// waits before it runs on the Qt main loop (decoded frames go to display this way) and on a
// serial queue (frames go to the decoder this way), and what one registry lookup with its lock
// costs (every received frame makes one).
#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "MainExecutor.h"
#include "QorCallbackRegistry.h"
#include "QorDevice.h"
#include "SerialQueue.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSamples = 20000;

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double PercentileUs(std::vector<int64_t>& samples, double q)
{
    auto nth = samples.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), nth, samples.end());
    return static_cast<double>(*nth) / 1000.0;
}

void Report(const char* what, std::vector<int64_t> samples)
{
    double p50 = PercentileUs(samples, 0.50);
    double p99 = PercentileUs(samples, 0.99);
    std::printf("%-44s p50 %8.1f us   p99 %8.1f us   (%zu posts)\n", what, p50, p99, samples.size());
}

// One post at a time, each after the previous one ran: the latency of an idle receiver, as a
// paced frame stream sees it.
template <class PostFn>
std::vector<int64_t> PacedLatency(PostFn post)
{
    std::vector<int64_t> samples(kSamples);
    std::atomic<int> done{-1};
    for (int i = 0; i < kSamples; ++i) {
        int64_t start = NowNs();
        post([i, start, &samples, &done] {
            samples[i] = NowNs() - start;
            done.store(i, std::memory_order_release);
        });
        while (done.load(std::memory_order_acquire) != i) {
            std::this_thread::yield();
        }
    }
    return samples;
}

void RegistryLookup()
{
    std::vector<std::shared_ptr<QorDevice>> devices;
    for (int i = 0; i < 64; ++i) {
        devices.push_back(std::make_shared<QorDevice>());
        QorCallbackRegistry::addDevice(devices.back(), devices.back()->notifyCtx());
    }
    const uint64_t ctx = devices[17]->notifyCtx();
    constexpr int kLookups = 2000000;
    uint64_t hits = 0;
    QorCallbackRegistry::DeviceBlock block = [&hits](const std::shared_ptr<QorDevice>&) { ++hits; };
    auto start = Clock::now();
    for (int i = 0; i < kLookups; ++i) {
        QorCallbackRegistry::doDeviceCallbalckNoMain(ctx, block);
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kLookups;
    std::printf("%-44s %8.1f ns per lookup (64 devices, %llu hits)\n", "registry lookup (doDeviceCallbalckNoMain)", ns,
                static_cast<unsigned long long>(hits));
    for (auto& d : devices) {
        d->close();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTimer::singleShot(0, [&] {
        std::thread worker([&] {
            Report("MainExecutor: worker thread -> Qt main loop",
                             PacedLatency([](std::function<void()> f) { platform::MainExecutor::Post(std::move(f)); }));
            {
                platform::SerialQueue queue("bench.serial");
                Report("SerialQueue: worker thread -> queue thread",
                                 PacedLatency([&](std::function<void()> f) { queue.Post(std::move(f)); }));
            }
            RegistryLookup();
            platform::MainExecutor::Post([] { QCoreApplication::quit(); });
        });
        worker.detach();
    });
    int rc = app.exec();
    platform::MainExecutor::Shutdown();
    return rc;
}
