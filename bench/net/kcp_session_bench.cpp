// A paced media-like stream from the device simulator through a KCP session on loopback:
// 20 Mbit/s at 60 frames per second, mixing 100 KB and 1 KB frames. Prints, per injected loss,
// the session thread's CPU time per received Mbit and as a share of one core at 20 Mbit/s, the
// heap allocations (operator new) on the session thread per video frame, and the latency from the
// simulator's send to the read callback for each frame size.
//
//   kcp-session-bench [seconds per run, default 5]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/kcp_session.h"
#include "common/uvw2/source_location.h"
#include "common/uvw2/uvthread.h"
#include "allocation_count.h"
#include "bench_stats.h"
#include "device_sim_process.h"
#include "pattern.h"

namespace {

using namespace std::chrono_literals;
using benchstats::Percentile;
using benchstats::ThreadCpuNs;

constexpr uint16_t kVideoFrame = 1046;
constexpr double kFps = 60;
// Two 100 KB frames in five: 41.6 KB a frame on average, 19.96 Mbit/s at 60 frames a second.
const std::vector<uint32_t> kSizes = {102400, 1024, 102400, 1024, 1024};

struct Result {
    double cpu_ms_per_mbit = 0;
    double allocations_per_frame = 0;
    double mbit = 0;
    size_t frames = 0;
    size_t expected = 0;
    std::map<uint32_t, std::vector<double>> latency_ms;  // by frame size
};

Result Run(int loss_percent, int seconds)
{
    devsim::DeviceSimProcess sim({"--loss", std::to_string(loss_percent), "--seed", "11"});
    auto loop = std::make_shared<orrin::uvw2::UVThread>("avthread");
    loop->Start();

    Result result;
    std::mutex mutex;
    uint64_t bytes = 0;
    auto session = std::make_shared<orrin::net::KcpSession>(77, loop, "127.0.0.1", sim.Port());
    session->SetOnRead([&](const orrin::net::tlv& header, const uint8_t* payload) {
        const uint64_t now = devsim::MonotonicNs();
        if (header.type != kVideoFrame || header.length < devsim::kStampLength) {
            return;
        }
        uint64_t stamp;
        std::memcpy(&stamp, payload, sizeof stamp);
        std::lock_guard lock(mutex);
        result.latency_ms[header.length].push_back(static_cast<double>(now - stamp) / 1e6);
        bytes += header.length + orrin::net::head_len;
        ++result.frames;
    });
    session->Connect();
    if (!sim.WaitEvent("peer", 5s)) {
        std::fprintf(stderr, "the session did not reach the simulator\n");
        std::exit(1);
    }
    std::this_thread::sleep_for(200ms);  // MTU probing settles

    // The session thread's CPU time and its own allocation count, read on that thread.
    struct Sample {
        uint64_t cpu_ns;
        uint64_t allocations;
    };
    auto sample_loop = [&loop] {
        std::promise<Sample> sample;
        auto answer = sample.get_future();
        loop->AddTask(UV_FROM_HERE, [&sample] { sample.set_value({ThreadCpuNs(), benchstats::t_allocations}); }, false);
        return answer.get();
    };
    result.expected = static_cast<size_t>(kFps * seconds);
    {
        // The read callback's own storage is made before counting starts.
        std::lock_guard lock(mutex);
        for (uint32_t size : kSizes) {
            result.latency_ms[size].reserve(result.expected);
        }
    }
    const Sample start = sample_loop();
    std::string sizes;
    for (uint32_t size : kSizes) {
        sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
    }
    sim.Command("pace " + std::to_string(kVideoFrame) + " " + std::to_string(kFps) + " " +
                std::to_string(result.expected) + " " + sizes);
    sim.WaitEvent("pace-done", std::chrono::seconds(seconds + 10));
    // The last frames may still be on their way, resent after a loss.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(mutex);
            if (result.frames >= result.expected) {
                break;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    const Sample end = sample_loop();

    session->SetOnRead(nullptr);
    session->Disconnect();
    session.reset();
    loop->AddTask(UV_FROM_HERE, [] {}, true);
    loop->Stop();

    std::lock_guard lock(mutex);
    result.mbit = static_cast<double>(bytes) * 8 / 1e6;
    result.cpu_ms_per_mbit = static_cast<double>(end.cpu_ns - start.cpu_ns) / 1e6 / result.mbit;
    result.allocations_per_frame =
        result.frames ? static_cast<double>(end.allocations - start.allocations) / static_cast<double>(result.frames) : 0;
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::printf("KCP session, %d s of 60 frames/s at 19.96 Mbit/s (100 KB and 1 KB frames) from the device simulator\n",
                seconds);
    std::printf("%-6s %-10s %-9s %-12s %-14s %-12s %-22s %-22s\n", "loss", "frames", "Mbit", "cpu ms/Mbit",
                "% core@20Mbit", "allocs/frame", "1 KB p50/p99 ms", "100 KB p50/p99 ms");
    for (int loss : {0, 5}) {
        const Result r = Run(loss, seconds);
        const auto& small = r.latency_ms.count(1024) ? r.latency_ms.at(1024) : std::vector<double>{};
        const auto& large = r.latency_ms.count(102400) ? r.latency_ms.at(102400) : std::vector<double>{};
        char frames[32];
        std::snprintf(frames, sizeof frames, "%zu/%zu", r.frames, r.expected);
        // ms of CPU per Mbit times 20 Mbit a second is ms of CPU per second: tenths of a percent.
        const double core_percent = r.cpu_ms_per_mbit * 20 / 10;
        std::printf("%-6s %-10s %-9.1f %-12.3f %-14.2f %-12.1f %7.2f / %-12.2f %7.2f / %-12.2f\n",
                    (std::to_string(loss) + "%").c_str(), frames, r.mbit, r.cpu_ms_per_mbit, core_percent,
                    r.allocations_per_frame, Percentile(small, 0.5), Percentile(small, 0.99), Percentile(large, 0.5),
                    Percentile(large, 0.99));
    }
    return 0;
}
