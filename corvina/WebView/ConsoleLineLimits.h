#pragma once

#include <chrono>

#include "LineLimiter.h"

// The console lines of every page reach standard output through one limiter with these limits:
// fifty lines a second, all pages as one source.
inline constexpr LineLimiter::Limits kConsoleLineLimits{50, std::chrono::seconds(1), 1};
