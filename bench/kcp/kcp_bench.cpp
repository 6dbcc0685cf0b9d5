// KCP engine benchmarks with the device link's settings (stream mode, nodelay 1/10 ms/4/no
// congestion window, windows 512/4096, MTU 1024).
//
//   LinkBulk/<loss %>    1 MB per iteration as fast as the window allows over the simulated link
//                        (one-way delay 20-50 ms): virtual goodput, time-out resends, engine allocations.
//   LinkPaced/<loss %>   a media-like 1 MB/s stream over the same link: delivery latency p50/p99
//                        in virtual ms from send to delivery, engine allocations.
//   Engine/<loss %>      the engine alone (two engines wired through reused buffers, seeded loss,
//                        no simulator): CPU time per delivered MB. For instruction counts run it
//                        under `valgrind --tool=callgrind --toggle-collect='ikcp_*'`.
//
// Allocations are the engine's own, counted through ikcp_allocator.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/net/ikcp.h"
#include "link_sim.h"

namespace {

constexpr size_t kMegabyte = 1 << 20;

uint64_t g_allocations = 0;
// Megabytes delivered by BM_Engine over all its runs, to turn a whole-process instruction
// count into instructions per MB.
uint64_t g_engine_megabytes = 0;

void* CountingMalloc(size_t n) {
    ++g_allocations;
    return malloc(n);
}

double Percentile(std::vector<uint32_t>& v, double p) {
    if (v.empty()) {
        return 0;
    }
    size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

kcpsim::LinkConfig MediaLink(int loss_percent) {
    kcpsim::LinkConfig link;
    link.loss = loss_percent / 100.0;
    link.delay_min = 20;
    link.delay_max = 50;
    return link;
}

// Runs the pair until `check` has delivered `target` bytes in all; returns the virtual ms it took.
uint32_t RunUntil(kcpsim::Pair& pair, kcpsim::StreamCheck& check, size_t target) {
    uint32_t start = pair.now();
    while (check.received() < target) {
        pair.Step();
        check.Pump(pair.now());
    }
    return pair.now() - start;
}

// One continuous stream, measured a megabyte per iteration after a megabyte of warm-up (which
// fills the segment pool and the buffers' rings).
void LinkBench(benchmark::State& state, size_t rate) {
    const int loss = static_cast<int>(state.range(0));
    kcpsim::Pair pair(MediaLink(loss), 1234 + static_cast<uint64_t>(loss));
    kcpsim::ApplyDeviceLinkSettings(pair.a());
    kcpsim::ApplyDeviceLinkSettings(pair.b());
    kcpsim::StreamCheck check(pair.a(), pair.b(), size_t{1} << 40, 99, rate);
    size_t target = kMegabyte;
    RunUntil(pair, check, target);
    const size_t warm_latencies = check.latencies().size();
    const uint64_t allocs_before = g_allocations;
    const uint32_t xmit_before = pair.a()->xmit;
    uint64_t virtual_ms = 0;
    for (auto _ : state) {
        target += kMegabyte;
        virtual_ms += RunUntil(pair, check, target);
    }
    if (!check.ok()) {
        state.SkipWithError("delivered bytes differ");
        return;
    }
    const double mb = static_cast<double>(target - kMegabyte) / kMegabyte;
    std::vector<uint32_t> latencies(check.latencies().begin() + static_cast<long>(warm_latencies),
                                    check.latencies().end());
    state.SetBytesProcessed(static_cast<int64_t>(target - kMegabyte));
    state.counters["virtual_MB/s"] = mb / (static_cast<double>(virtual_ms) / 1000.0);
    state.counters["allocs/MB"] = static_cast<double>(g_allocations - allocs_before) / mb;
    state.counters["rto_resends/MB"] = (pair.a()->xmit - xmit_before) / mb;
    state.counters["p50_ms"] = Percentile(latencies, 0.50);
    state.counters["p99_ms"] = Percentile(latencies, 0.99);
}

void BM_LinkBulk(benchmark::State& state) { LinkBench(state, 0); }
// 1000 bytes every virtual ms: about 8 Mbit/s, a high-quality video stream.
void BM_LinkPaced(benchmark::State& state) { LinkBench(state, 1000); }

// Two engines joined through reused buffers: measures the engine, not the simulator.
class DirectWire {
public:
    DirectWire(int loss_percent, uint32_t seed) : loss_(static_cast<uint32_t>(loss_percent) * 42949673u), rng_(seed | 1) {}

    static int Output(const char* buf, int len, IKCPCB*, void* user) {
        auto* w = static_cast<DirectWire*>(user);
        w->rng_ ^= w->rng_ << 13;
        w->rng_ ^= w->rng_ >> 17;
        w->rng_ ^= w->rng_ << 5;
        if (w->rng_ < w->loss_) {
            return 0;
        }
        if (w->count_ == w->queue_.size()) {
            w->queue_.emplace_back();
        }
        w->queue_[w->count_++].assign(buf, static_cast<size_t>(len));
        return 0;
    }

    void DeliverTo(IKCPCB* kcp, uint32_t now) {
        for (size_t i = 0; i < count_; ++i) {
            kcp->current = now;
            ikcp_input(kcp, queue_[i].data(), static_cast<long>(queue_[i].size()));
            if (kcp->ackcount > 0) {
                ikcp_flush(kcp);
            }
        }
        count_ = 0;
    }

private:
    uint32_t loss_;
    uint32_t rng_;
    std::vector<std::string> queue_;
    size_t count_ = 0;
};

void BM_Engine(benchmark::State& state) {
    const int loss = static_cast<int>(state.range(0));
    DirectWire ab(loss, 7), ba(loss, 8);
    IKCPCB* a = ikcp_create(1, &ab);
    IKCPCB* b = ikcp_create(1, &ba);
    ikcp_setoutput(a, &DirectWire::Output);
    ikcp_setoutput(b, &DirectWire::Output);
    kcpsim::ApplyDeviceLinkSettings(a);
    kcpsim::ApplyDeviceLinkSettings(b);
    std::string chunk(16384, 'e'), sink(2000, '\0');
    uint32_t now = 0;
    uint64_t bytes = 0;
    const uint64_t allocs_before = g_allocations;
    for (auto _ : state) {
        size_t written = 0, received = 0;
        while (received < kMegabyte) {
            ++now;
            ab.DeliverTo(b, now);
            ba.DeliverTo(a, now);
            ikcp_update(a, now);
            ikcp_update(b, now);
            if (written < kMegabyte && ikcp_waitsnd(a) < 1024) {
                int n = static_cast<int>(std::min(chunk.size(), kMegabyte - written));
                ikcp_send(a, chunk.data(), n);
                ikcp_flush(a);
                written += static_cast<size_t>(n);
            }
            for (int n; (n = ikcp_recv(b, sink.data(), static_cast<int>(sink.size()))) > 0;) {
                received += static_cast<size_t>(n);
            }
        }
        bytes += received;
        ++g_engine_megabytes;
    }
    const double mb = static_cast<double>(bytes) / kMegabyte;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["allocs/MB"] = static_cast<double>(g_allocations - allocs_before) / mb;
    ikcp_release(a);
    ikcp_release(b);
}

}  // namespace

BENCHMARK(BM_LinkBulk)->ArgName("loss%")->Arg(0)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkPaced)->ArgName("loss%")->Arg(0)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_Engine)->ArgName("loss%")->Arg(0)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    ikcp_allocator(CountingMalloc, free);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_engine_megabytes > 0) {
        fprintf(stderr, "BM_Engine delivered %llu MB in all runs\n", static_cast<unsigned long long>(g_engine_megabytes));
    }
    return 0;
}
