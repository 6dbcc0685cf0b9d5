// A key press at the device window to the touch at the device simulator: the window's key
// handler, the runtime, the communicator and touch view, the device library over KCP on loopback,
// up to the simulator's decoded move request as its control channel reports it (so the figure
// includes the simulator's decoding and its report through a pipe). p50 and p99 of 300 taps.
#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_stats.h"
#include "device_sim_process.h"
#include "sim_device_window.h"
#include "test_files.h"

using namespace std::chrono_literals;

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    testsupport::TempDir dir;
    devsim::DeviceSimProcess sim;
    testsupport::SimDeviceWindow device(sim.Port(), dir.path());
    const auto isMove = [](const devsim::SimLine& l) { return l.Text("sub_type") == "10002"; };

    // Until the device's session is up.
    bool up = false;
    for (int attempt = 0; attempt < 100 && !up; ++attempt) {
        device.tapA();
        PumpUntil([] { return false; }, 20ms);
        up = sim.WaitEvent("request", 100ms, isMove).has_value();
    }
    if (!up) {
        std::fprintf(stderr, "no touch reached the simulator\n");
        return 1;
    }
    constexpr int kTaps = 300;
    std::vector<double> samples;
    for (int i = 0; i < kTaps + 20; ++i) {
        PumpUntil([] { return false; }, 2ms);
        sim.TakeEvents("request");
        const auto t0 = std::chrono::steady_clock::now();
        device.tapA();
        if (!sim.WaitEvent("request", 2s, isMove)) {
            std::fprintf(stderr, "tap %d did not arrive\n", i);
            return 1;
        }
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        if (i >= 20) samples.push_back(us);  // the first ones warm up
    }
    std::fprintf(stderr, "key press -> touch at the device simulator (KCP, loopback), %d taps: p50 %7.1f us  p99 %7.1f us\n",
                 kTaps, benchstats::Percentile(samples, 0.50), benchstats::Percentile(samples, 0.99));
    return 0;
}
