/*
 * Limits how often refusals of one peer are logged: admit returns a count when the line is to be
 * written and nothing when it is left out.
 */
#include "RefusalLog.h"

#include <iterator>

RefusalLog::RefusalLog(std::chrono::milliseconds window, size_t maxPeers, Clock clock)
    : window_(window), maxPeers_(maxPeers), clock_(std::move(clock))
{
}

std::optional<uint64_t> RefusalLog::admit(const std::string& peer)
{
    const auto now = clock_();
    std::string key = peer;
    if (!peers_.contains(key) && peers_.size() >= maxPeers_) {
        // Peers whose window has ended and who had nothing left out would only be written again.
        for (auto it = peers_.begin(); it != peers_.end();) {
            const bool done = now - it->second.written >= window_ && it->second.leftOut == 0;
            it = done ? peers_.erase(it) : std::next(it);
        }
        if (peers_.size() >= maxPeers_) {
            key.clear();
        }
    }
    const auto [it, fresh] = peers_.try_emplace(key, Entry{now, 0});
    if (fresh) {
        return 0;
    }
    Entry& entry = it->second;
    if (now - entry.written < window_) {
        // With a window of 1000 ms, refusals at 0, 200, 900 and 1000 ms give 0, nothing, nothing
        // and 2; the window then starts again at 1000.
        ++entry.leftOut;
        return std::nullopt;
    }
    const uint64_t leftOut = entry.leftOut;
    entry = Entry{now, 0};
    return leftOut;
}
