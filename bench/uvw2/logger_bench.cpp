// Cost of logging: what a caller pays per line (the queue not full), split into the line's text
// (the stream) and the hand-over to the writer (the queue); what a line below the level costs;
// and how many lines per second the writer sustains into the rotating file. Each caller figure is
// the median over the rounds, with the lower and upper quartiles: a machine shared with other
// work moves single rounds a lot, so no single round (the best one least of all) stands for it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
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

struct Spread {
    double q1, median, q3;
};

// Runs one burst per round, each on a freshly started (empty) logger; drained between rounds.
Spread Rounds(const std::string& dir, const std::function<void(int)>& line)
{
    constexpr int kRounds = 21;
    constexpr int kBurst = 4000;  // well below the queue size: the caller never waits for room
    std::vector<double> per_line;
    for (int round = 0; round < kRounds; ++round) {
        Init(dir);
        const auto start = Clock::now();
        for (int i = 0; i < kBurst; ++i) {
            line(i);
        }
        per_line.push_back(NsSince(start, kBurst));
        GetLogger()->Uninit();
    }
    std::sort(per_line.begin(), per_line.end());
    return {per_line[kRounds / 4], per_line[kRounds / 2], per_line[kRounds - 1 - kRounds / 4]};
}

void Print(const char* what, Spread s)
{
    std::printf("%s: median %.0f ns (quartiles %.0f .. %.0f)\n", what, s.median, s.q1, s.q3);
}

}  // namespace

int main()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "velmo-bench-XXXXXX").string();
    const std::string dir = mkdtemp(pattern.data());

    const Spread caller = Rounds(dir, [](int i) {
        LOG_INFO << "frame seq:" << i << ", size:" << 1234 << ", conv:" << 0x1234abcd;
    });
    // The same line's text alone, made the way the log macros make it, and never logged.
    const Spread text = Rounds(dir, [](int i) {
        std::ostringstream line;
        line << "frame seq:" << i << ", size:" << 1234 << ", conv:" << 0x1234abcd;
        asm volatile("" : : "r"(line.view().data()) : "memory");
    });
    // The hand-over alone: a ready text queued for the writer.
    const spdlog::source_loc here{"logger_bench.cpp", 1, "main"};
    const Spread queue = Rounds(dir, [&here](int) {
        GetLogger()->Log(here, spdlog::level::info, "frame seq:1234, size:1234, conv:305441741");
    });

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

    Print("caller cost per line (queue not full)", caller);
    Print("  of which the line's text (stream)", text);
    Print("  of which the hand-over (queue)", queue);
    std::printf("line below the level: %.1f ns\n", filtered_ns);
    std::printf("sustained to file: %.0f lines/s (%d lines in %.2f s)\n", kSustained / seconds, kSustained, seconds);
    std::filesystem::remove_all(dir);
    return 0;
}
