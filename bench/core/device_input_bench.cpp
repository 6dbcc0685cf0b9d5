// A device session's input path, against the device simulator over KCP on loopback:
//  - caller-side ns and heap allocations per SendMoveEvent (1 and 10 points) and SendTouchEvent,
//    calls back to back and paced at 1000 calls/s;
//  - at 1000 calls/s, how many moves the simulator decoded and whether they came in call order
//    (each call's point carries its index as x).
//
//   device-input-bench [<paced calls, default 3000>]
#include <libwebsockets.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "bench_stats.h"
#include "common/net/dns_session.h"
#include "common/uvw2/uvthread_pool.h"
#include "device_sim_process.h"
#include "source/client_core_sdk/thread_names.h"
#include "source/core/device.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orrin::core::Device;

double NsSince(Clock::time_point start)
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// Sums allocations over all calls, while ns keeps one entry per call for the percentiles.
struct Figures {
    std::vector<double> ns;
    uint64_t allocations = 0;
    size_t calls = 0;
};

void Print(const char* what, const Figures& f)
{
    // The guard covers a measurement of zero calls, which prints as zeros.
    std::printf("%-34s p50 %6.0f ns  p99 %6.0f ns  max %7.0f ns  %.1f allocations/call\n", what,
                benchstats::Percentile(f.ns, 0.5), benchstats::Percentile(f.ns, 0.99),
                benchstats::Percentile(f.ns, 1.0),
                f.calls ? static_cast<double>(f.allocations) / static_cast<double>(f.calls) : 0.0);
}

// Runs call `count` times, every `interval` (0: back to back), timing each on this thread.
template <typename Call>
Figures Measure(int count, std::chrono::microseconds interval, Call&& call)
{
    Figures f;
    // Reserved up front because push_back below runs before the allocation counter is read again:
    // a growing vector would be charged to the call.
    f.ns.reserve(static_cast<size_t>(count));
    const auto begin = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (interval.count() != 0) {
            // Due times count from `begin`, so a slow call does not shift the rest: at 1000 us,
            // call 500 is due 0.5 s in. Calls that are overdue follow without a pause until the
            // schedule is met.
            std::this_thread::sleep_until(begin + interval * i);
        }
        // The counter belongs to this thread, so what worker threads allocate for the call is left
        // out, in line with the caller-side timing.
        const uint64_t allocations = benchstats::t_allocations;
        const auto start = Clock::now();
        call(i);
        f.ns.push_back(NsSince(start));
        f.allocations += benchstats::t_allocations - allocations;
    }
    f.calls = static_cast<size_t>(count);
    return f;
}

// The x of each decoded move event of the simulator, in arrival order (the first point's only).
std::vector<long> MovesSeen(devsim::DeviceSimProcess& sim, size_t expected, std::chrono::milliseconds limit)
{
    std::vector<long> xs;
    const auto deadline = Clock::now() + limit;
    // Stops at the expected count or at the limit, so lost moves give a shorter list. Waiting in
    // slices of 200 ms lets the deadline be checked while nothing arrives.
    while (xs.size() < expected && Clock::now() < deadline) {
        auto e = sim.WaitEvent("request", 200ms, [](const auto& l) { return l.Text("sub_type") == "10002"; });
        if (!e) {
            continue;
        }
        // moves=index:x:y:timestamp:sync,...
        std::istringstream moves(e->Text("moves"));
        long index = 0;
        // Text starting "1:42:" leaves 42 here. An empty text leaves -1, which equals no call
        // index.
        long x = -1;
        char colon = 0;
        moves >> index >> colon >> x;
        xs.push_back(x);
    }
    return xs;
}

}  // namespace

int main(int argc, char** argv)
{
    const int paced = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3000;
    // Turns off libwebsockets' own log lines, which would otherwise mix with the figures.
    lws_set_log_level(0, nullptr);
    // The pool is created before the device and, at the end, destroyed after the block that holds
    // the device and the simulator.
    orrin::uvw2::GetUVThreadPool()->Create(orrin::sdk::kThreadNames);
    {
        devsim::DeviceSimProcess sim;
        std::promise<void> ready;
        // A promise may be set only once, and a second set_value would throw. The exchange lets
        // just the first ready notification through, however many come.
        std::atomic<bool> once{false};
        // The notification is a plain function pointer and cannot capture, so both objects travel
        // through the user pointer. They are declared before the device and so outlive this
        // function's hold on it.
        struct Ready {
            std::promise<void>* promise;
            std::atomic<bool>* once;
        } ready_user{&ready, &once};
        QorDeviceNotifies notifies{};
        notifies.ready_notify = [](void*, void* user) {
            auto* r = static_cast<Ready*>(user);
            if (!r->once->exchange(true)) {
                r->promise->set_value();
            }
        };
        QorDeviceParam param{};
        param.device_id = "bench-dev";
        param.host = "127.0.0.1";
        param.port = sim.Port();
        param.uid = "bench-user";
        param.token = "bench-token-0123456789";
        param.client_type = 8;
        param.transport = 2;  // KCP
        auto device = std::make_shared<Device>("bench-app", false, &param, &notifies, &ready_user);
        device->Init();
        if (ready.get_future().wait_for(10s) != std::future_status::ready) {
            std::printf("device not ready\n");
            device->Close(true);
            orrin::uvw2::GetUVThreadPool()->Destroy();
            return 1;
        }

        QorMoveEvent one{};
        one.index = 1;
        one.y = 0.5f;
        std::vector<QorMoveEvent> ten(10);
        for (uint32_t i = 0; i < ten.size(); ++i) {
            ten[i].index = static_cast<uint8_t>(i);
            ten[i].x = 0.1f * static_cast<float>(i);
            ten[i].y = 0.5f;
            ten[i].sync = i + 1 == ten.size();
        }
        QorTouchEvent touch{};
        touch.action = 1;

        // Back to back, with a pause between kinds so the link drains.
        constexpr int kBurst = 2000;
        std::printf("caller side, %d calls back to back:\n", kBurst);
        Print("  SendMoveEvent (1 point)", Measure(kBurst, 0us, [&](int) { device->SendMoveEvent(&one, 1); }));
        std::this_thread::sleep_for(500ms);
        Print("  SendMoveEvent (10 points)",
              Measure(kBurst, 0us, [&](int) { device->SendMoveEvent(ten.data(), 10); }));
        std::this_thread::sleep_for(500ms);
        Print("  SendTouchEvent", Measure(kBurst, 0us, [&](int) { device->SendTouchEvent(&touch); }));
        std::this_thread::sleep_for(1s);
        // Drops what the bursts left behind. Their moves would otherwise fill the first places in
        // the list read by MovesSeen and spoil the order check.
        sim.TakeEvents("request");
        sim.TakeEvents("msg");

        // Paced: the move's x is its call index.
        std::printf("caller side, %d calls at 1000/s:\n", paced);
        const Figures moves = Measure(paced, 1000us, [&](int i) {
            QorMoveEvent move = one;
            // A float holds whole numbers exactly up to 16777216, so the index survives the trip
            // unchanged.
            move.x = static_cast<float>(i);
            device->SendMoveEvent(&move, 1);
        });
        Print("  SendMoveEvent (1 point)", moves);
        const std::vector<long> seen = MovesSeen(sim, static_cast<size_t>(paced), 10s);
        size_t in_order = 0;
        for (size_t i = 0; i < seen.size(); ++i) {
            // Compares places, not just neighbours: if calls 0 1 2 3 arrive as 0 2 3, only the
            // first counts. One early loss therefore pulls the figure down for everything after
            // it.
            in_order += seen[i] == static_cast<long>(i) ? 1 : 0;
        }
        std::printf("at the simulator: %zu of %d moves decoded, %zu at their call's place%s\n", seen.size(), paced,
                    in_order, in_order == static_cast<size_t>(paced) ? " (all, in order)" : " (LOST OR REORDERED)");
        Print("  SendTouchEvent",
              Measure(paced / 3, 1000us, [&](int) { device->SendTouchEvent(&touch); }));
        // Closed while the simulator and the thread pool still exist.
        device->Close(true);
    }
    orrin::uvw2::GetUVThreadPool()->Destroy();
    orrin::net::DnsSession::JoinReapers(5s);
    return 0;
}
