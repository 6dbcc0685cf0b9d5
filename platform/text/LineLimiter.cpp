/*
 * Limits how many lines each key may print per time window and counts the rest. admit finds or
 * creates the key's window, or falls back to one shared window when the table is full, and admitTo
 * decides. takeLeftOut collects the counts of ended windows, and reportDue tells when the next one
 * falls due.
 */
#include "LineLimiter.h"

#include <iterator>

LineLimiter::LineLimiter(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

bool LineLimiter::ended(const Window& window, std::chrono::steady_clock::time_point now) const
{
    return now >= window.start + limits_.window;
}

LineLimiter::Verdict LineLimiter::admitTo(Window& window, std::chrono::steady_clock::time_point now)
{
    Verdict verdict;
    if (ended(window, now)) {
        // Handed over before the window is overwritten, or the count would be lost. With a limit
        // of 3, five lines print three, and the first line after the window carries 2.
        verdict.leftOutBefore = window.leftOut;
        window = Window{now, 0, 0};
    }
    if (window.printed < limits_.linesPerWindow) {
        ++window.printed;
        verdict.print = true;
    } else {
        ++window.leftOut;
    }
    return verdict;
}

LineLimiter::Verdict LineLimiter::admit(const std::string& key)
{
    const auto now = clock_();
    auto it = keys_.find(key);
    if (it == keys_.end() && keys_.size() >= limits_.maxKeys) {
        // Keys whose window has ended with nothing left out have nothing more to say.
        for (auto at = keys_.begin(); at != keys_.end();) {
            // Ended windows that still hold a count stay, keeping their place in the table until
            // admitTo or takeLeftOut reports it.
            at = ended(at->second, now) && at->second.leftOut == 0 ? keys_.erase(at) : std::next(at);
        }
    }
    if (it == keys_.end() && keys_.size() < limits_.maxKeys) {
        it = keys_.emplace(key, Window{now, 0, 0}).first;
    }
    if (it == keys_.end()) {
        if (!shared_) {
            shared_ = Window{now, 0, 0};
        }
        Verdict verdict = admitTo(*shared_, now);
        verdict.shared = true;
        return verdict;
    }
    return admitTo(it->second, now);
}

std::vector<LineLimiter::LeftOut> LineLimiter::takeLeftOut()
{
    const auto now = clock_();
    std::vector<LeftOut> told;
    for (auto it = keys_.begin(); it != keys_.end();) {
        if (!ended(it->second, now)) {
            ++it;
            continue;
        }
        if (it->second.leftOut > 0) {
            told.push_back({it->first, it->second.leftOut});
        }
        it = keys_.erase(it);
    }
    if (shared_ && ended(*shared_, now)) {
        if (shared_->leftOut > 0) {
            // No key marks the shared window, whose count mixes several keys.
            told.push_back({std::nullopt, shared_->leftOut});
        }
        shared_.reset();
    }
    return told;
}

std::optional<std::chrono::steady_clock::time_point> LineLimiter::reportDue() const
{
    std::optional<std::chrono::steady_clock::time_point> due;
    const auto consider = [&](const Window& window) {
        if (window.leftOut > 0 && (!due || window.start + limits_.window < *due)) {
            due = window.start + limits_.window;
        }
    };
    for (const auto& [key, window] : keys_) {
        consider(window);
    }
    if (shared_) {
        consider(*shared_);
    }
    return due;
}
