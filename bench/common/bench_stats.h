#pragma once

// Small figures shared by the benchmarks: the calling thread's CPU time and percentiles.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace benchstats {

inline uint64_t ThreadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// CPU time (ns) of each live thread of this process whose name starts with `prefix` (every thread
// for an empty one), by thread id. Worker threads inherit their creator's name, so a codec's own
// threads count with the queue that made them.
inline std::map<int, uint64_t> ThreadsCpuNs(const std::string& prefix)
{
    std::map<int, uint64_t> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        uint64_t ns = 0;
        if (name.rfind(prefix, 0) == 0 && (std::ifstream(task.path() / "schedstat") >> ns)) {
            out[std::stoi(task.path().filename().string())] = ns;
        }
    }
    return out;
}

// CPU time the threads of `after` spent since `before` (threads new since then count in full).
inline uint64_t CpuSpentNs(const std::map<int, uint64_t>& before, const std::map<int, uint64_t>& after)
{
    uint64_t sum = 0;
    for (const auto& [tid, ns] : after) {
        const auto it = before.find(tid);
        sum += ns - (it == before.end() ? 0 : std::min(ns, it->second));
    }
    return sum;
}

// The value at fraction p of the sorted values (0 when there are none).
inline double Percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

}  // namespace benchstats
