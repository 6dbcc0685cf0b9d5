// Latency of a touch move from the touch forwarder through input sync, QorClient and libvelmo.so
// to its receipt at the device simulator on loopback (the simulator's CLOCK_MONOTONIC stamp of the
// decoded request, the same clock as the steady clock here), paced at 250 moves/s: p50, p99 and
// max, for a device alone and for the main device of an input-sync group of ten (each device on a
// simulator of its own), where the group's last replayed device is measured too.
//
//   communicator-sim-bench [<moves, default 1500>]
#include <unistd.h>

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CloudPhoneCommunicator.h"
#include "CloudPhoneDeviceHandle.h"
#include "CloudPhoneReplayClock.h"
#include "CloudPhoneTouchEventForwarder.h"
#include "QorCloudPhoneLibrary.h"
#include "bench_stats.h"
#include "device_sim_process.h"
#include "move_receipts.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Types = CloudPhoneCommunicatorTypes;

using benchstats::kMoveScale;
// Due times are multiples of this from the run's start: move 250 is due 1 s in, and the default
// 1500 moves take about 6 s.
constexpr auto kInterval = 4ms;  // 250 moves/s

uint64_t NowNs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Keeps the calling thread's Qt events running for at least `time`. The do-while processes events
// once even for a zero time, and the short sleep keeps the wait from spinning a core.
void Pump(std::chrono::milliseconds time)
{
    const auto until = Clock::now() + time;
    do {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(200us);
    } while (Clock::now() < until);
}

void Print(const char* what, const std::vector<double>& ns, std::size_t received, std::size_t sent)
{
    // Percentile sorts its own copy, so the latencies may come in any order, and an empty list
    // gives 0. With 1500 values p50 is sorted index 750 and p99 index 1485; the fraction 1.0 is
    // clamped to the last index, the maximum.
    std::printf("%-52s p50 %7.1f us  p99 %7.1f us  max %7.1f us  (%zu of %zu received)\n", what,
                benchstats::Percentile(ns, 0.5) / 1000.0, benchstats::Percentile(ns, 0.99) / 1000.0,
                benchstats::Percentile(ns, 1.0) / 1000.0, received, sent);
}

// Use it in this order: construct, WaitReady, Group if a group is wanted, Run, then read the
// receipts through Sim. It needs a live QApplication, because its waits process Qt events.
class Bench {
public:
    explicit Bench(int devices)
    {
        for (int d = 0; d < devices; ++d) {
            sims_.push_back(std::make_unique<devsim::DeviceSimProcess>());
        }
        // The process id keeps the directories of two concurrent runs apart, since each Bench
        // deletes its directory at the end.
        logs_ = std::filesystem::temp_directory_path() / ("communicator-sim-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(logs_);
        communicator_ = CloudPhoneCommunicator::make(CloudPhoneCommunicator::Services{
            std::make_shared<QorCloudPhoneLibrary>(), nullptr, nullptr, nullptr,
            CloudPhoneReplayClock::makeMainThreadClock(), [] { return std::optional<int>(); }});
        communicator_->setupWithLogPath(logs_.string());
        communicator_->configClient({std::nullopt, Types::Area::international}, nullptr);
        for (int d = 0; d < devices; ++d) {
            const std::string id = std::to_string(d);
            communicator_->add(id, Types::DeviceOptions{"127.0.0.1", sims_[static_cast<std::size_t>(d)]->Port(), {}},
                               "bench-user", "bench-token-0123456789", nullptr);
            ids_.push_back(id);
        }
        // The callback holds only a weak reference, so the forwarder does not keep the
        // communicator alive past the destructor's reset(). Every action enters as device "0", the
        // main device of the group.
        std::weak_ptr<CloudPhoneCommunicator> weak = communicator_;
        forwarder_ = std::make_shared<CloudPhoneTouchEventForwarder>([weak](const auto& action) {
            if (auto self = weak.lock()) {
                self->performInputSyncAction("0", action);
            }
        });
    }
    ~Bench()
    {
        // Events still pending after the teardown run in Pump, before the logs are removed and
        // while the simulators exist: sims_ is the first member, so it is destroyed last.
        communicator_->destroy();
        communicator_.reset();
        Pump(100ms);
        // With an error_code the removal reports failure instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(logs_, ec);
    }

    // Every device answers a move (a device takes input once its login is through).
    bool WaitReady()
    {
        for (std::size_t d = 0; d < sims_.size(); ++d) {
            auto device = communicator_->device(ids_[d]);
            if (!device) {
                return false;
            }
            std::vector<QorTouchObc> probe(1);
            const auto deadline = Clock::now() + 10s;
            bool seen = false;
            while (!seen && Clock::now() < deadline) {
                // The probe goes to the device handle, not through the forwarder, so each device
                // must answer for itself. It is repeated because a move sent before the login is
                // not taken; each device has 10 s.
                device->touchMove(probe);
                Pump(50ms);
                seen = sims_[d]->WaitEvent("request", 50ms,
                                          [](const auto& l) { return l.Text("sub_type") == "10002"; }).has_value();
            }
            if (!seen) {
                return false;
            }
        }
        // Late probes get time to arrive and are then dropped. A probe left in the list would be
        // paired by its x like a move of the run.
        Pump(200ms);
        for (auto& sim : sims_) {
            sim->TakeEvents("request");
        }
        return true;
    }

    void Group() { communicator_->startInputSync("0", ids_); }

    // Sends `count` paced moves through the forwarder; the send time of each by its number.
    std::vector<uint64_t> Run(int count)
    {
        std::vector<uint64_t> sent(static_cast<std::size_t>(count), 0);
        std::vector<QorTouchObc> touches(1);
        touches[0].y = 0.5f;
        const auto begin = Clock::now();
        for (int i = 0; i < count; ++i) {
            // The due time is absolute, so a slow move does not shift the later ones; an overdue
            // move is sent at once.
            std::this_thread::sleep_until(begin + kInterval * i);
            // Move 1500 gets x = 0.015, and the receipt side rounds 0.015 * 100000 back to 1500.
            // Below x = 1 the float error is far under half a step.
            touches[0].x = static_cast<float>(i / kMoveScale);
            sent[static_cast<std::size_t>(i)] = NowNs();
            forwarder_->touchMove(touches);
            QCoreApplication::processEvents();
        }
        // Gives the last moves time to reach the simulators before the caller collects receipts.
        Pump(500ms);
        return sent;
    }

    devsim::DeviceSimProcess& Sim(std::size_t d) { return *sims_[d]; }

private:
    std::vector<std::unique_ptr<devsim::DeviceSimProcess>> sims_;
    std::vector<std::string> ids_;
    std::filesystem::path logs_;
    std::shared_ptr<CloudPhoneCommunicator> communicator_;
    std::shared_ptr<CloudPhoneTouchEventForwarder> forwarder_;
};

}  // namespace

int main(int argc, char** argv)
{
    const int moves = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1500;
    // From this count on x would reach 1.0, so the largest run is 99999 moves. Text that is no
    // number reads as 0 and is raised to 10 above.
    if (moves >= kMoveScale) {
        std::printf("at most %d moves\n", static_cast<int>(kMoveScale) - 1);
        return 1;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    std::printf("touch move -> forwarder -> input sync -> QorClient -> libvelmo.so -> simulator receipt, %d moves at "
                "250/s (KCP on loopback):\n",
                moves);
    {
        // The block tears this Bench down before the group's simulators start, so they do not run
        // side by side.
        Bench alone(1);
        if (!alone.WaitReady()) {
            std::printf("device not ready\n");
            return 1;
        }
        const auto sent = alone.Run(moves);
        std::size_t received = 0;
        const auto ns = benchstats::MoveReceiptLatencies(alone.Sim(0), sent, &received);
        Print("alone", ns, received, sent.size());
    }
    {
        Bench group(10);
        if (!group.WaitReady()) {
            std::printf("group not ready\n");
            return 1;
        }
        group.Group();
        const auto sent = group.Run(moves);
        std::size_t received = 0;
        // Reading the receipts takes them out of the simulator, so each simulator is read once per
        // run. `received` is reset by each call and must be printed before the next.
        const auto main = benchstats::MoveReceiptLatencies(group.Sim(0), sent, &received);
        Print("group of 10, main device", main, received, sent.size());
        // Replays run in ascending text order of the ids: "9" is the last one.
        const auto last = benchstats::MoveReceiptLatencies(group.Sim(9), sent, &received);
        Print("group of 10, last replayed device (9)", last, received, sent.size());
    }
    return 0;
}
