#pragma once

// Small figures shared by the benchmarks: the calling thread's CPU time and percentiles.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace benchstats {

inline uint64_t ThreadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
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
