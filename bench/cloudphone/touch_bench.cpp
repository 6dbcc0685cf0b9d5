// Cost of one mouse move on a device's picture, from the Qt event to touchMove at the device
// (the recording fake, counting only): nanoseconds and heap allocations per move, with no
// simulated touch and with all nine simulated touches down (ten touches per move).
#include <QApplication>
#include <QMouseEvent>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "CloudPhoneTouchView.h"
#include "allocation_count.h"
#include "bench_stats.h"
#include "recording_cloud_phone_library.h"

using benchstats::g_allocations;

namespace {

constexpr int kMoves = 200000;

void Run(CloudPhoneTouchView& view, testsupport::RecordingDeviceHandle& device, int simulated)
{
    view.cancelSimulatedTouches();
    for (int index = 1; index <= simulated; ++index) {
        view.simulateTouchDown(QPointF(10.0 * index, 20.0 * index), index);
    }
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(100, 100), view.mapToGlobal(QPointF(100, 100)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &press);

    // The events exist before the clock starts: their own allocations are Qt's, not the path's.
    std::vector<std::unique_ptr<QMouseEvent>> moves;
    moves.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
        const QPointF at(50 + i % 300, 60 + (i * 7) % 700);
        moves.push_back(std::make_unique<QMouseEvent>(QEvent::MouseMove, at, view.mapToGlobal(at), Qt::NoButton,
                                                      Qt::LeftButton, Qt::NoModifier));
    }
    // Warm-up: the touch list reaches its size once.
    for (auto& move : moves) {
        QApplication::sendEvent(&view, move.get());
    }
    const uint64_t calls = device.touchCalls;
    const uint64_t allocations = g_allocations.load();
    const uint64_t cpu = benchstats::ThreadCpuNs();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMoves; ++i) {
        QApplication::sendEvent(&view, moves[static_cast<size_t>(i % 1000)].get());
    }
    const double wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    const double cpuNs = static_cast<double>(benchstats::ThreadCpuNs() - cpu);
    const uint64_t allocated = g_allocations.load() - allocations;
    std::printf("mouse move -> touchMove, %d simulated touches: %7.1f ns/move (cpu %7.1f)   %.3f allocations/move"
                "   (%llu moves, %llu touchMove calls)\n",
                simulated, wall / kMoves, cpuNs / kMoves, static_cast<double>(allocated) / kMoves,
                static_cast<unsigned long long>(kMoves), static_cast<unsigned long long>(device.touchCalls - calls));
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(100, 100), view.mapToGlobal(QPointF(100, 100)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &release);
}

}  // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    testsupport::RecordingCloudPhoneLibrary library;
    QorDeviceParamsObc params;
    params.deviceID = "1";
    params.ipAddress = "127.0.0.1";
    params.uid = "u";
    params.token = "t";
    auto handle = library.createDevice(params, {}, nullptr);
    auto device = library.device("1");
    device->recordTouches = false;

    CloudPhoneTouchView view;
    view.resize(400, 800);
    view.setRotationDegrees(90);
    view.setDelegate(handle);
    view.show();
    QApplication::processEvents();

    Run(view, *device, 0);
    Run(view, *device, 9);
    return 0;
}
