// Media from the device simulator to the KCP link's stream callback, beside the same stream read
// straight off a KcpSession (the session benchmark's path), in one run: per rate and injected
// loss, frame latency p50/p99 (simulator send to callback) and the loop thread's CPU per MB, and
// the link's figures as a ratio to the session's. Then the request round trip of a business link.
// 60 frames/s; one key frame a second (150 KB at 8 Mbit/s, 200 KB at 16), the others 5-30 KB.
// Then the WebSocket link: the same stream (each frame after its head) as a ratio to the KCP
// link in the same run, and upstream touch moves under its one-write-per-writable-event rule
// (a burst, then a steady 1000 a second), with the deepest its write queue got.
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
#include "source/transport/ws_transport.h"

namespace {

using namespace std::chrono_literals;
using benchstats::Percentile;
using benchstats::ThreadCpuNs;
using orrin::core::KCPTransport;
using orrin::core::PBTransport;
using orrin::core::SdkErrorPtr;
using orrin::core::TransportState;
using orrin::core::WSTransport;

// The frame type Pace asks the simulator to send; RunSession filters on the same value, so the two
// have to agree.
constexpr uint16_t kVideoFrame = 1046;
constexpr int kFps = 60;

// One second of frames: a key frame, then 59 of 5-30 KB.
std::string Sizes(int mbit)
{
    // Worked out for 8: the 59 smaller frames are 11 full cycles of 72000 bytes plus 47000, so
    // with the key frame a second holds 989000 bytes, about 7.9 Mbit. Any other rate takes the
    // second set: 200000 + 59 * 30000 = 1970000 bytes, about 15.8 Mbit.
    const std::vector<uint32_t> others8 = {5000, 9000, 14000, 19000, 25000};
    std::string out = std::to_string(mbit == 8 ? 150000 : 200000);
    for (int i = 0; i < kFps - 1; ++i) {
        out += "," + std::to_string(mbit == 8 ? others8[static_cast<size_t>(i) % others8.size()] : 30000);
    }
    return out;
}

// One run's figures. latency_ms gains an entry per stamped frame received, in order of arrival,
// while expected is the number asked of the simulator, so fewer entries than expected means frames
// did not arrive in time.
struct Result {
    std::vector<double> latency_ms;
    double mb = 0;
    double cpu_ms_per_mb = 0;
    size_t expected = 0;
};

// Collects stamped frames from whichever reader is measured.
struct Collector {
    // Guards result.latency_ms and bytes, which the reader's callback fills while Pace polls Count
    // from the benchmark's own thread.
    std::mutex mutex;
    Result result;
    uint64_t bytes = 0;

    void Frame(const uint8_t* data, size_t length)
    {
        // Taken before the lock, so that waiting for the mutex does not count as latency.
        const uint64_t now = devsim::MonotonicNs();
        // Too short to hold a stamp: left out of the latencies and the byte count alike, and so
        // out of Count.
        if (length < devsim::kStampLength) {
            return;
        }
        uint64_t stamp;
        // Copied out because data need not be aligned for a 64-bit read. The difference below is
        // unsigned and only makes sense if the sender's stamp comes from the same monotonic clock,
        // which holds for a simulator on this machine.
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

// CPU time used so far by the loop's thread. The clock has to be read on that thread, so a task
// does it and the caller blocks for the answer; called from the loop thread itself it would wait
// forever.
uint64_t CpuOn(const std::shared_ptr<orrin::uvw2::UVThread>& loop)
{
    std::promise<uint64_t> cpu;
    auto answer = cpu.get_future();
    loop->AddTask(UV_FROM_HERE, [&cpu] { cpu.set_value(ThreadCpuNs()); }, false);
    return answer.get();
}

// Runs one paced stream and fills in c's totals. The reader must already deliver to c.Frame, since
// the frames start with the command below. CPU time is the difference between two readings around
// the stream, so it covers whatever the loop thread did in between, not only the reading of
// frames.
void Pace(devsim::DeviceSimProcess& sim, const std::shared_ptr<orrin::uvw2::UVThread>& loop, Collector& c, int mbit,
          int seconds)
{
    std::this_thread::sleep_for(200ms);  // MTU probing settles
    const uint64_t cpu_start = CpuOn(loop);
    // Three seconds give 180 frames, the count sent in the command and the one the wait below
    // stops at.
    c.result.expected = static_cast<size_t>(kFps * seconds);
    sim.Command("pace " + std::to_string(kVideoFrame) + " " + std::to_string(kFps) + " " +
                std::to_string(c.result.expected) + " " + Sizes(mbit));
    sim.WaitEvent("pace-done", std::chrono::seconds(seconds + 10));
    // The simulator is done sending, but frames may still be under way or being resent: allow up
    // to 300 * 10 ms = 3 s more, and leave as soon as all are in.
    for (int i = 0; i < 300 && c.Count() < c.result.expected; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // Read before taking the lock: were the loop thread waiting for this mutex in Frame, it could
    // not run the task CpuOn waits for.
    const uint64_t cpu_end = CpuOn(loop);
    std::lock_guard lock(c.mutex);
    c.result.mb = static_cast<double>(c.bytes) / 1e6;
    c.result.cpu_ms_per_mb = static_cast<double>(cpu_end - cpu_start) / 1e6 / c.result.mb;
}

Result RunSession(int mbit, int loss, int seconds)
{
    // RunTransport starts its simulator with the same loss and seed, so the two runs of a table
    // row are set up alike.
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
    // The callback refers to c on this stack frame, so it is taken off before the session is torn
    // down.
    session->SetOnRead(nullptr);
    session->Disconnect();
    session.reset();
    // A blocking empty task returns once the tasks queued before it have run, so work the teardown
    // posted is finished before the loop stops.
    loop->AddTask(UV_FROM_HERE, [] {}, true);
    loop->Stop();
    return c.result;
}

// Opens the link and blocks until it reports Ready, for at most 5 s; without a ready link there is
// nothing to measure, so the whole program ends.
template <typename Link>
std::shared_ptr<Link> OpenLink(std::shared_ptr<Link> link, uint16_t port)
{
    std::promise<void> ready;
    std::atomic<bool> once{false};
    link->AddStateChangeCallback(1, [&](TransportState::State, TransportState::State s) {
        // A second set_value on the promise would throw, so only the first report of Ready gets
        // through.
        if (s == TransportState::Ready && !once.exchange(true)) {
            ready.set_value();
        }
    });
    link->Open("127.0.0.1", port, {});
    if (ready.get_future().wait_for(5s) != std::future_status::ready) {
        std::fprintf(stderr, "the link did not become ready\n");
        std::exit(1);
    }
    // The callback refers to ready and once, which end with this function.
    link->RemoveStateChangeCallback(1);
    return link;
}

std::shared_ptr<KCPTransport> OpenLink(const std::shared_ptr<orrin::uvw2::UVThread>& loop, uint16_t port, bool is_av)
{
    return OpenLink(std::make_shared<KCPTransport>(false, "bench", is_av, loop), port);
}

// Blocks until the link reports it is closed, whether or not with an error. The loop must still be
// running, so callers stop it only afterwards.
void CloseLink(const std::shared_ptr<PBTransport>& link)
{
    std::promise<void> closed;
    link->Close([&closed](const SdkErrorPtr&) { closed.set_value(); });
    closed.get_future().wait();
}

// The paced video stream through an open link to its stream callback; closes the link.
Result StreamThrough(const std::shared_ptr<PBTransport>& link, devsim::DeviceSimProcess& sim,
                     const std::shared_ptr<orrin::uvw2::UVThread>& loop, int mbit, int seconds)
{
    Collector c;
    link->SetStreamNotify([&c](bool video, const uint8_t* data, size_t length) {
        if (video) {
            c.Frame(data, length);
        }
    });
    Pace(sim, loop, c, mbit, seconds);
    // c is about to go out of scope, so the callback that refers to it is cleared before closing.
    link->SetStreamNotify({});
    CloseLink(link);
    std::lock_guard lock(c.mutex);
    return c.result;
}

Result RunTransport(int mbit, int loss, int seconds)
{
    devsim::DeviceSimProcess sim({"--loss", std::to_string(loss), "--seed", "11"});
    auto loop = std::make_shared<orrin::uvw2::UVThread>("avthread");
    loop->Start();
    // The link is a temporary held only for this statement, so this function's reference to it is
    // gone before the loop stops.
    const Result result = StreamThrough(OpenLink(loop, sim.Port(), true), sim, loop, mbit, seconds);
    loop->Stop();
    orrin::net::DnsSession::JoinReapers(5s);
    return result;
}

void RoundTrip()
{
    devsim::DeviceSimProcess sim;
    auto loop = std::make_shared<orrin::uvw2::UVThread>("bsthread");
    loop->Start();
    // The business link is opened on the port after the one the media link uses.
    auto link = OpenLink(loop, static_cast<uint16_t>(sim.Port() + 1), false);
    std::vector<double> rtt_ms;
    for (int i = 0; i < 500; ++i) {
        std::promise<void> answered;
        orrin::core::transport::Request request;
        request.sub_type = 40001;
        request.timeout_ms = 3000;
        const auto start = std::chrono::steady_clock::now();
        // Each request waits for the previous answer, so no time spent queueing behind others is
        // measured. The error is not looked at: a failed request counts with the time its callback
        // took.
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

Result RunWebSocket(int mbit, int seconds)
{
    // Started without a loss option, which is why main sets this run against a KCP run at 0 loss.
    devsim::DeviceSimProcess sim;
    auto loop = std::make_shared<orrin::uvw2::UVThread>("tcpthread");
    loop->Start();
    const Result result =
        StreamThrough(OpenLink(std::make_shared<WSTransport>(false, "bench", loop), sim.Port()), sim, loop, mbit, seconds);
    loop->Stop();
    return result;
}

// Touch moves up the WebSocket link: as fast as they can be handed over, then 1000 a second.
void UpstreamMoves(int seconds)
{
    devsim::DeviceSimProcess sim;
    auto loop = std::make_shared<orrin::uvw2::UVThread>("tcpthread");
    loop->Start();
    auto link = OpenLink(std::make_shared<WSTransport>(false, "bench", loop), sim.Port());
    std::atomic<bool> sampling{true};
    std::atomic<size_t> deepest{0};
    std::thread sampler([&] {
        while (sampling) {
            // The queue length is read on the loop thread. The task is blocking, so at most one
            // sample is outstanding; a peak that comes and goes between two samples is not seen.
            loop->AddTask(UV_FROM_HERE, [&] { deepest = std::max(deepest.load(), link->QueuedMessages()); }, true);
            std::this_thread::sleep_for(2ms);
        }
    });
    orrin::core::transport::Request move;
    move.sub_type = 10002;
    move.payload = std::make_shared<std::string>(std::string(40, 'm'));
    // Sends a request that gets an answer and waits for it. The timeout is long because after a
    // burst the request has the whole queue ahead of it.
    auto marker = [&link] {
        std::promise<void> answered;
        orrin::core::transport::Request request;
        request.sub_type = 40001;
        request.timeout_ms = 30000;
        link->SendRequest(request, [&answered](const SdkErrorPtr&, const char*, size_t) { answered.set_value(); });
        answered.get_future().wait();
    };
    constexpr int kBurst = 20000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) {
        link->SendRequest(move, nullptr);
    }
    marker();  // written after every move: its answer means they all left
    const double burst_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Takes the burst's maximum and starts again from 0, so the steady phase gets its own.
    const size_t burst_deepest = deepest.exchange(0);
    const auto steady_start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000 * seconds; ++i) {
        link->SendRequest(move, nullptr);
        // The deadlines count from the start of the phase, so a late wake-up does not add up: move
        // 0 is followed by a wait until 1 ms, move 999 until 1 s.
        std::this_thread::sleep_until(steady_start + std::chrono::microseconds(1000 * (i + 1)));
    }
    marker();
    // The sampler's tasks use link, so it is joined before the link is closed and released, and
    // before deepest is read for the last time.
    sampling = false;
    sampler.join();
    std::printf("upstream moves (WebSocket link): burst of %d in %.3f s = %.0f /s, deepest queue %zu; "
                "1000 /s for %d s: deepest queue %zu\n",
                kBurst, burst_s, kBurst / burst_s, burst_deepest, seconds, deepest.load());
    CloseLink(link);
    link.reset();
    loop->Stop();
}

// The rest of a table row: both latencies and CPU figures, then a's as ratios to b's.
void PrintAgainst(const Result& a, const Result& b)
{
    const double ap50 = Percentile(a.latency_ms, 0.5);
    const double ap99 = Percentile(a.latency_ms, 0.99);
    const double bp50 = Percentile(b.latency_ms, 0.5);
    const double bp99 = Percentile(b.latency_ms, 0.99);
    char lat_a[32];
    char lat_b[32];
    char cpu[32];
    // Each pair is formatted into one string first so that it can be padded as a single column
    // under main's headings.
    std::snprintf(lat_a, sizeof lat_a, "%.2f / %.2f", ap50, ap99);
    std::snprintf(lat_b, sizeof lat_b, "%.2f / %.2f", bp50, bp99);
    std::snprintf(cpu, sizeof cpu, "%.2f / %.2f", a.cpu_ms_per_mb, b.cpu_ms_per_mb);
    // A ratio above 1 means a took longer or used more: 1.50 ms against 1.20 ms prints 1.25.
    std::printf("%-24s %-24s %-16s %-10.2f %-10.2f %-10.2f\n", lat_a, lat_b, cpu, ap50 / bp50, ap99 / bp99,
                a.cpu_ms_per_mb / b.cpu_ms_per_mb);
}

}  // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is no number, which the lower bound turns into a one-second run.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::printf("media, %d s a run, 60 frames/s; link = KCP link to stream callback, session = bare KcpSession\n",
                seconds);
    std::printf("%-5s %-5s %-9s %-24s %-24s %-16s %-10s %-10s %-10s\n", "Mbit", "loss", "MB", "link p50/p99 ms",
                "session p50/p99 ms", "cpu ms/MB l/s", "p50 ratio", "p99 ratio", "cpu ratio");
    for (int mbit : {8, 16}) {
        for (int loss : {0, 1, 5}) {
            const Result link = RunTransport(mbit, loss, seconds);
            // The row is printed in two parts: its start needs the link's MB, and PrintAgainst
            // ends the line once the session run, which comes after the link's, is over.
            std::printf("%-5d %-5s %-9.1f ", mbit, (std::to_string(loss) + "%").c_str(), link.mb);
            PrintAgainst(link, RunSession(mbit, loss, seconds));
        }
    }
    RoundTrip();

    std::printf("\nWebSocket link against the KCP link (no loss), same run\n");
    std::printf("%-5s %-24s %-24s %-16s %-10s %-10s %-10s\n", "Mbit", "ws p50/p99 ms", "kcp p50/p99 ms",
                "cpu ms/MB w/k", "p50 ratio", "p99 ratio", "cpu ratio");
    for (int mbit : {8, 16}) {
        const Result ws = RunWebSocket(mbit, seconds);
        std::printf("%-5d ", mbit);
        PrintAgainst(ws, RunTransport(mbit, 0, seconds));
    }
    UpstreamMoves(seconds);
    return 0;
}
