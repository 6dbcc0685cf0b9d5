// Cost of key mapping at the device window: a QKeyEvent press and release handed to the window's
// hooks, down to simulateTap at a counting communicator, with 1, 20 and 100 applied mappings (the
// key bound to the last one, so matching walks the whole list); and one mouse-look motion down to
// simulateTouchMove. Nanoseconds per event (mean, p50, p99) and heap allocations per event, on
// standard error (the trace lines of key mapping go to standard output: send it to /dev/null).
#include <QApplication>
#include <QKeyEvent>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "KeyMappingStubWindow.h"
#include "allocation_count.h"
#include "bench_stats.h"
#include "web_fakes.h"

using benchstats::g_allocations;

namespace {

// The recording fake without its recording: touches are only counted.
class CountingCommunicator : public testsupport::RecordingCommunicator {
public:
    void simulateTap(const std::string&, double, double) override { ++touches; }
    void simulateTouchDown(const std::string&, double, double, int) override { ++touches; }
    void simulateTouchMove(const std::string&, double, double, int) override { ++touches; }
    void simulateTouchUp(const std::string&, double, double, int) override { ++touches; }
    void cancelSimulatedTouches(const std::string&) override {}
    uint64_t touches = 0;
};

struct Result {
    double mean, p50, p99, allocations;
};

template <typename Step>
Result measure(int n, Step step)
{
    for (int i = 0; i < 1000; ++i) step(i);
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(n));
    const uint64_t allocations = g_allocations.load();
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        step(i);
        samples.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    }
    const double total = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
    const double allocated = static_cast<double>(g_allocations.load() - allocations);
    return {total / n, benchstats::Percentile(samples, 0.50), benchstats::Percentile(samples, 0.99), allocated / n};
}

}  // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    CountingCommunicator device;
    KeyMappingStubWindow window(7, device, [] { return true; });
    window.resize(800, 450);
    window.mainView().setGeometry(0, 0, 800, 450);
    auto& hooks = window.hooks();
    constexpr int kEvents = 100000;

    for (int count : {1, 20, 100}) {
        std::vector<KeyMappingItem> mappings;
        for (int i = 0; i < count; ++i) {
            KeyMappingItem item(KeyMappingType::tap, {0.01 * (i % 100), 0.5});
            item.windowsKey = i + 1 == count ? 74 : 1000 + i;  // J on the last one
            mappings.push_back(item);
        }
        hooks.viewModel.appliedKeyMappings = mappings;
        QKeyEvent press(QEvent::KeyPress, Qt::Key_J, Qt::NoModifier, 36 + 8, 0, 0);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_J, Qt::NoModifier, 36 + 8, 0, 0);
        const uint64_t before = device.touches;
        Result r = measure(kEvents, [&](int) {
            hooks.keyEvent(press);
            hooks.keyEvent(release);
        });
        std::fprintf(stderr, "key press+release -> simulateTap, %3d mappings: mean %7.1f ns  p50 %7.1f  p99 %7.1f  "
                    "%.2f allocations/pair  (%llu taps)\n",
                    count, r.mean, r.p50, r.p99, r.allocations,
                    static_cast<unsigned long long>(device.touches - before));
    }

    hooks.viewModel.appliedMouseConfiguration.drag =
        ImportedMouseConfiguration::Drag{70, ImportedMouseConfiguration::DragMode::view, {0.5, 0.5}, 0.5, 0.5};
    hooks.runtime().handleMouseLookKey(70, true, false);
    MouseEventInfo motion;
    motion.type = MouseEventInfo::Type::mouseMoved;
    const uint64_t before = device.touches;
    Result r = measure(kEvents, [&](int i) {
        motion.deltaX = i % 2 ? 3 : -3;
        motion.deltaY = i % 2 ? -2 : 2;
        hooks.runtime().handleKeyMappingMouseEvent(motion);
    });
    std::fprintf(stderr, "mouse-look motion -> simulateTouchMove:      mean %7.1f ns  p50 %7.1f  p99 %7.1f  "
                "%.2f allocations/motion  (%llu moves)\n",
                r.mean, r.p50, r.p99, r.allocations, static_cast<unsigned long long>(device.touches - before));
    hooks.runtime().releaseAllKeyMappingInput();
    return 0;
}
