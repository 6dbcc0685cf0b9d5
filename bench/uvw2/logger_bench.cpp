// Cost of logging: what a caller pays per line (the queue not full), what a line below the level
// costs, and how many lines per second the writer sustains into the rotating file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/uvw2/logger.h"

using orrin::uvw2::GetLogger;
using Clock = std::chrono::steady_clock;

namespace {

double NsSince(Clock::time_point start, int n)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

void Init(const std::string& dir)
{
    GetLogger()->EnableConsole(false);
    GetLogger()->Init(dir, "QOR_SDK_sdk.log", 7, 104857600, "core-sdk");
}

}  // namespace

int main()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "velmo-bench-XXXXXX").string();
    const std::string dir = mkdtemp(pattern.data());

    // Caller side: bursts well below the queue size, drained between bursts (Uninit waits for
    // the writer), so the figure is the enqueue cost and not the writer's speed.
    constexpr int kBurst = 4000;
    std::vector<double> per_line;
    for (int round = 0; round < 20; ++round) {
        Init(dir);
        const auto start = Clock::now();
        for (int i = 0; i < kBurst; ++i) {
            LOG_INFO << "frame seq:" << i << ", size:" << 1234 << ", conv:" << 0x1234abcd;
        }
        per_line.push_back(NsSince(start, kBurst));
        GetLogger()->Uninit();
    }
    std::sort(per_line.begin(), per_line.end());

    Init(dir);
    constexpr int kFiltered = 1'000'000;
    auto start = Clock::now();
    for (int i = 0; i < kFiltered; ++i) {
        LOG_TRACE << "below the level " << i;
    }
    const double filtered_ns = NsSince(start, kFiltered);

    // Sustained: one producer, far more lines than the queue holds, until the file has them all.
    constexpr int kSustained = 300'000;
    start = Clock::now();
    for (int i = 0; i < kSustained; ++i) {
        LOG_INFO << "frame seq:" << i << ", size:" << 1234 << ", conv:" << 0x1234abcd;
    }
    GetLogger()->Uninit();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("caller cost per line (queue not full): median %.0f ns, best %.0f ns\n", per_line[per_line.size() / 2],
                per_line.front());
    std::printf("line below the level: %.1f ns\n", filtered_ns);
    std::printf("sustained to file: %.0f lines/s (%d lines in %.2f s)\n", kSustained / seconds, kSustained, seconds);
    std::filesystem::remove_all(dir);
    return 0;
}
