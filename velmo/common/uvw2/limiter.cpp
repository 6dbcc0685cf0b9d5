/*
 * Keeps one record per key with its current window number, the runs let through in it and the
 * attempts made; the first call for a key creates the record.
 */
#include "common/uvw2/limiter.h"

#include "common/uvw2/clock.h"
#include "common/uvw2/logger.h"

namespace orrin::uvw2 {

bool Limiter::Execute(uint32_t key, uint32_t period, uint32_t limit)
{
    return ExecuteAt(key, period, limit, Time::Now(false));
}

bool Limiter::ExecuteAt(uint32_t key, uint32_t period, uint32_t limit, uint64_t now_ms)
{
    auto [it, inserted] = infos_.try_emplace(key);
    ExecuteInfo& info = it->second;
    if (inserted) {
        info.key = key;
        info.period = period;
        info.limit_count = limit;
    }
    ++info.attempts;
    // With period 5, times 10000 to 14999 ms all give window 2. Period 0 always gives window 0, so
    // time alone never renews the allowance.
    const uint64_t window = period == 0 ? 0 : now_ms / (static_cast<uint64_t>(period) * 1000);
    if (window != info.window) {
        info.window = window;
        info.executed = 0;
        info.rolled = true;
    }
    if (info.executed < info.limit_count) {
        ++info.executed;
        return true;
    }
    return false;
}

uint32_t Limiter::GetExecuteCount(uint32_t key, bool scaled)
{
    auto it = infos_.find(key);
    if (it == infos_.end()) {
        return 0;
    }
    ExecuteInfo& info = it->second;
    const uint32_t n = info.attempts;
    // rolled is never cleared, so after the first window change each read restarts the count.
    if (info.rolled) {
        info.attempts = 0;
    }
    if (!scaled) {
        return n;
    }
    CHECK(info.limit_count > 0);
    if (info.period == 0) {
        return 0;
    }
    return n * info.limit_count / info.period;
}

}  // namespace orrin::uvw2
