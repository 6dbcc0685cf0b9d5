/*
 * Counts lines against a time window: admit() opens a window when none is running and hands over
 * the previous count, while takeLeftOut() closes one that has ended. Both zero the count as they
 * hand it over, so no line is told twice.
 */
#include "ConsoleLineLimiter.h"

ConsoleLineLimiter::ConsoleLineLimiter(Clock clock, uint64_t linesPerWindow, std::chrono::steady_clock::duration window)
    : clock_(std::move(clock)), linesPerWindow_(linesPerWindow), window_(window)
{
}

ConsoleLineLimiter::Verdict ConsoleLineLimiter::admit()
{
    const auto now = clock_();
    Verdict verdict;
    if (!windowStart_ || now >= *windowStart_ + window_) {
        verdict.leftOutBefore = leftOut_;
        leftOut_ = 0;
        printed_ = 0;
        windowStart_ = now;
    }
    if (printed_ < linesPerWindow_) {
        ++printed_;
        verdict.print = true;
    } else {
        ++leftOut_;
    }
    return verdict;
}

uint64_t ConsoleLineLimiter::takeLeftOut()
{
    // The end instant already counts as over, so asking exactly at the reportDue() time works.
    if (!windowStart_ || clock_() < *windowStart_ + window_) {
        return 0;
    }
    // The window is over: the next line opens a new one.
    windowStart_.reset();
    const uint64_t leftOut = leftOut_;
    leftOut_ = 0;
    return leftOut;
}

std::optional<std::chrono::steady_clock::time_point> ConsoleLineLimiter::reportDue() const
{
    if (leftOut_ == 0 || !windowStart_) {
        return std::nullopt;
    }
    return *windowStart_ + window_;
}
