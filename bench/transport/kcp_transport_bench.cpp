// Media from the device simulator to the KCP link's stream callback, beside the same stream read
// straight off a KcpSession (the session benchmark's path), in one run: per rate and injected
// loss, frame latency p50/p99 (simulator send to callback) and the loop thread's CPU per MB, and
// the link's figures as a ratio to the session's. Then the request round trip of a business link.
// 60 frames/s; one key frame a second (150 KB at 8 Mbit/s, 200 KB at 16), the others 5-30 KB.
//
//   kcp-transport-bench [seconds per run, default 3]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/dns_session.h"
#include "common/net/kcp_session.h"
#include "common/uvw2/source_location.h"
#include "common/uvw2/uvthread.h"
#include "bench_stats.h"
#include "device_sim_process.h"
#include "pattern.h"
#include "source/transport/kcp_transport.h"

namespace {

using namespace std::chrono_literals;
using benchstats::Percentile;
using benchstats::ThreadCpuNs;
using orrin::core::KCPTransport;
using orrin::core::PBTransport;
using orrin::core::SdkErrorPtr;
using orrin::core::TransportState;

constexpr uint16_t kVideoFrame = 1046;
constexpr int kFps = 60;

// One second of frames: a key frame, then 59 of 5-30 KB.
std::string Sizes(int mbit)
{
    const std::vector<uint32_t> others8 = {5000, 9000, 14000, 19000, 25000};
    std::string out = std::to_string(mbit == 8 ? 150000 : 200000);
    for (int i = 0; i < kFps - 1; ++i) {
        out += "," + std::to_string(mbit == 8 ? others8[static_cast<size_t>(i) % others8.size()] : 30000);
    }
    return out;
}

struct Result {
    std::vector<double> latency_ms;
    double mb = 0;
    double cpu_ms_per_mb = 0;
    size_t expected = 0;
};

// Collects stamped frames from whichever reader is measured.
struct Collector {
    std::mutex mutex;
    Result result;
    uint64_t bytes = 0;

    void Frame(const uint8_t* data, size_t length)
    {
        const uint64_t now = devsim::MonotonicNs();
        if (length < devsim::kStampLength) {
            return;
        }
        uint64_t stamp;
        std::memcpy(&stamp, data, sizeof stamp);
        std::lock_guard lock(mutex);
        result.latency_ms.push_back(static_cast<double>(now - stamp) / 1e6);
        bytes += length;
    }
    size_t Count()
    {
        std::lock_guard lock(mutex);
        return result.latency_ms.size();
    }
};

uint64_t CpuOn(const std::shared_ptr<orrin::uvw2::UVThread>& loop)
{
    std::promise<uint64_t> cpu;
    auto answer = cpu.get_future();
    loop->AddTask(UV_FROM_HERE, [&cpu] { cpu.set_value(ThreadCpuNs()); }, false);
    return answer.get();
}

void Pace(devsim::DeviceSimProcess& sim, const std::shared_ptr<orrin::uvw2::UVThread>& loop, Collector& c, int mbit,
          int seconds)
{
    std::this_thread::sleep_for(200ms);  // MTU probing settles
    const uint64_t cpu_start = CpuOn(loop);
    c.result.expected = static_cast<size_t>(kFps * seconds);
    sim.Command("pace " + std::to_string(kVideoFrame) + " " + std::to_string(kFps) + " " +
                std::to_string(c.result.expected) + " " + Sizes(mbit));
    sim.WaitEvent("pace-done", std::chrono::seconds(seconds + 10));
    for (int i = 0; i < 300 && c.Count() < c.result.expected; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    const uint64_t cpu_end = CpuOn(loop);
    std::lock_guard lock(c.mutex);
    c.result.mb = static_cast<double>(c.bytes) / 1e6;
    c.result.cpu_ms_per_mb = static_cast<double>(cpu_end - cpu_start) / 1e6 / c.result.mb;
}

Result RunSession(int mbit, int loss, int seconds)
{
    devsim::DeviceSimProcess sim({"--loss", std::to_string(loss), "--seed", "11"});
    auto loop = std::make_shared<orrin::uvw2::UVThread>("avthread");
    loop->Start();
    Collector c;
    auto session = std::make_shared<orrin::net::KcpSession>(77, loop, "127.0.0.1", sim.Port());
    session->SetOnRead([&c](const orrin::net::tlv& header, const uint8_t* payload) {
        if (header.type == kVideoFrame) {
            c.Frame(payload, header.length);
        }
    });
    session->Connect();
    sim.WaitEvent("peer", 5s);
    Pace(sim, loop, c, mbit, seconds);
    session->SetOnRead(nullptr);
    session->Disconnect();
    session.reset();
    loop->AddTask(UV_FROM_HERE, [] {}, true);
    loop->Stop();
    return c.result;
}

std::shared_ptr<KCPTransport> OpenLink(const std::shared_ptr<orrin::uvw2::UVThread>& loop, uint16_t port, bool is_av)
{
    auto link = std::make_shared<KCPTransport>(false, "bench", is_av, loop);
    std::promise<void> ready;
    std::atomic<bool> once{false};
    link->AddStateChangeCallback(1, [&](TransportState::State, TransportState::State s) {
        if (s == TransportState::Ready && !once.exchange(true)) {
            ready.set_value();
        }
    });
    link->Open("127.0.0.1", port, {});
    if (ready.get_future().wait_for(5s) != std::future_status::ready) {
        std::fprintf(stderr, "the link did not become ready\n");
        std::exit(1);
    }
    link->RemoveStateChangeCallback(1);
    return link;
}

void CloseLink(const std::shared_ptr<KCPTransport>& link)
{
    std::promise<void> closed;
    link->Close([&closed](const SdkErrorPtr&) { closed.set_value(); });
    closed.get_future().wait();
}

Result RunTransport(int mbit, int loss, int seconds)
{
    devsim::DeviceSimProcess sim({"--loss", std::to_string(loss), "--seed", "11"});
    auto loop = std::make_shared<orrin::uvw2::UVThread>("avthread");
    loop->Start();
    Collector c;
    auto link = OpenLink(loop, sim.Port(), true);
    link->SetStreamNotify([&c](bool video, const uint8_t* data, size_t length) {
        if (video) {
            c.Frame(data, length);
        }
    });
    Pace(sim, loop, c, mbit, seconds);
    link->SetStreamNotify({});
    CloseLink(link);
    link.reset();
    loop->Stop();
    orrin::net::DnsSession::JoinReapers(5s);
    return c.result;
}

void RoundTrip()
{
    devsim::DeviceSimProcess sim;
    auto loop = std::make_shared<orrin::uvw2::UVThread>("bsthread");
    loop->Start();
    auto link = OpenLink(loop, static_cast<uint16_t>(sim.Port() + 1), false);
    std::vector<double> rtt_ms;
    for (int i = 0; i < 500; ++i) {
        std::promise<void> answered;
        orrin::core::transport::Request request;
        request.sub_type = 40001;
        request.timeout_ms = 3000;
        const auto start = std::chrono::steady_clock::now();
        link->SendRequest(request, [&answered](const SdkErrorPtr&, const char*, size_t) { answered.set_value(); });
        answered.get_future().wait();
        rtt_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("request round trip (business link, loopback, 500 sequential): p50 %.3f ms, p99 %.3f ms\n",
                Percentile(rtt_ms, 0.5), Percentile(rtt_ms, 0.99));
    CloseLink(link);
    link.reset();
    loop->Stop();
    orrin::net::DnsSession::JoinReapers(5s);
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::printf("media, %d s a run, 60 frames/s; link = KCP link to stream callback, session = bare KcpSession\n",
                seconds);
    std::printf("%-5s %-5s %-9s %-24s %-24s %-16s %-10s %-10s %-10s\n", "Mbit", "loss", "MB", "link p50/p99 ms",
                "session p50/p99 ms", "cpu ms/MB l/s", "p50 ratio", "p99 ratio", "cpu ratio");
    for (int mbit : {8, 16}) {
        for (int loss : {0, 1, 5}) {
            const Result link = RunTransport(mbit, loss, seconds);
            const Result session = RunSession(mbit, loss, seconds);
            const double lp50 = Percentile(link.latency_ms, 0.5);
            const double lp99 = Percentile(link.latency_ms, 0.99);
            const double sp50 = Percentile(session.latency_ms, 0.5);
            const double sp99 = Percentile(session.latency_ms, 0.99);
            char lat_l[32];
            char lat_s[32];
            char cpu[32];
            std::snprintf(lat_l, sizeof lat_l, "%.2f / %.2f", lp50, lp99);
            std::snprintf(lat_s, sizeof lat_s, "%.2f / %.2f", sp50, sp99);
            std::snprintf(cpu, sizeof cpu, "%.2f / %.2f", link.cpu_ms_per_mb, session.cpu_ms_per_mb);
            std::printf("%-5d %-5s %-9.1f %-24s %-24s %-16s %-10.2f %-10.2f %-10.2f\n", mbit,
                        (std::to_string(loss) + "%").c_str(), link.mb, lat_l, lat_s, cpu, lp50 / sp50, lp99 / sp99,
                        link.cpu_ms_per_mb / session.cpu_ms_per_mb);
        }
    }
    RoundTrip();
    return 0;
}
