// Cost of one touch move from the device's forwarder through input sync to touchMove at the
// device (the recording fake, counting only): nanoseconds and heap allocations per move, for a
// device alone and for the main device of an input-sync group of ten replaying at once.
#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CloudPhoneCommunicator.h"
#include "CloudPhoneReplayClock.h"
#include "CloudPhoneTouchEventForwarder.h"
#include "allocation_count.h"
#include "bench_stats.h"
#include "recording_cloud_phone_library.h"

using benchstats::g_allocations;

namespace {

constexpr int kMoves = 200000;

void Run(const char* name, CloudPhoneTouchEventForwarder& forwarder, testsupport::RecordingCloudPhoneLibrary& library,
         int devices)
{
    std::vector<QorTouchObc> touches(2);
    for (int i = 0; i < 1000; ++i) {
        touches[0].x = static_cast<float>(i % 100) / 100.0f;
        forwarder.touchMove(touches);
    }
    uint64_t calls = 0;
    for (int d = 0; d < devices; ++d) {
        calls += library.device(std::to_string(d))->touchCalls;
    }
    const uint64_t allocations = g_allocations.load();
    const uint64_t cpu = benchstats::ThreadCpuNs();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMoves; ++i) {
        touches[0].x = static_cast<float>(i % 100) / 100.0f;
        forwarder.touchMove(touches);
    }
    const double wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    const double cpuNs = static_cast<double>(benchstats::ThreadCpuNs() - cpu);
    const uint64_t allocated = g_allocations.load() - allocations;
    uint64_t after = 0;
    for (int d = 0; d < devices; ++d) {
        after += library.device(std::to_string(d))->touchCalls;
    }
    std::printf("forwarder touchMove -> input sync -> device, %s: %8.1f ns/move (cpu %8.1f)   %.3f allocations/move"
                "   (%d moves, %llu device calls)\n",
                name, wall / kMoves, cpuNs / kMoves, static_cast<double>(allocated) / kMoves, kMoves,
                static_cast<unsigned long long>(after - calls));
}

}  // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    auto library = std::make_shared<testsupport::RecordingCloudPhoneLibrary>();
    // No settings: the replay delay is 0, so the group is replayed at once, in the move's call.
    auto communicator = CloudPhoneCommunicator::make(
        {library, nullptr, nullptr, nullptr, CloudPhoneReplayClock::makeMainThreadClock(), nullptr});
    communicator->configClient({}, nullptr);
    std::vector<std::string> group;
    for (int d = 0; d < 10; ++d) {
        const std::string id = std::to_string(d);
        communicator->add(id, CloudPhoneCommunicatorTypes::DeviceOptions{"127.0.0.1", 9000, {}}, "u", "t", nullptr);
        library->device(id)->recordTouches = false;
        group.push_back(id);
    }
    QWidget container;
    communicator->startRealTimePlay("0", {{720, 1280}}, nullptr, nullptr, &container);
    auto forwarder = communicator->touchEventForwarder("0");

    Run("alone", *forwarder, *library, 10);
    communicator->startInputSync("0", group);
    Run("group of 10", *forwarder, *library, 10);
    communicator->destroy();
    return 0;
}
