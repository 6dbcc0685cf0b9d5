#pragma once

#include <cstdint>
#include <unordered_map>

namespace orrin::uvw2 {

// Per-key limiter: lets at most `limit` runs through per window of `period` seconds (windows
// aligned to multiples of the period on the steady clock) and counts the attempts between reads.
// Not thread-safe: one limiter belongs to one thread.
class Limiter {
public:
    struct ExecuteInfo {
        uint32_t key = 0;
        uint32_t period = 0;
        uint32_t limit_count = 0;
        uint32_t executed = 0;
        uint32_t attempts = 0;
        uint64_t window = 0;
        bool rolled = false;
    };

    bool Execute(uint32_t key, uint32_t period, uint32_t limit);
    // Attempts since the last read (reset once the window has moved); scaled gives the rate per
    // second of window: attempts * limit / period.
    uint32_t GetExecuteCount(uint32_t key, bool scaled);

    // Same as Execute, with the steady-clock time given by the caller (tests).
    bool ExecuteAt(uint32_t key, uint32_t period, uint32_t limit, uint64_t now_ms);

private:
    std::unordered_map<uint32_t, ExecuteInfo> infos_;
};

}  // namespace orrin::uvw2
