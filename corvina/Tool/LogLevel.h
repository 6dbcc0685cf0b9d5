#pragma once

#include <optional>
#include <string_view>

// Levels of the application log, ordered by value. `none` is a threshold only: nothing is
// written at it, and a logger set to it lets nothing through.
enum class LogLevel : int {
    verbose = 0,
    debug = 1,
    info = 2,
    warning = 3,
    error = 4,
    none = 5,
};

// "VERBOSE", "DEBUG", "INFO", "WARN", "ERROR", "NONE".
std::string_view logLevelName(LogLevel level);
// The level of an integer 0 to 5; any other integer gives none.
std::optional<LogLevel> logLevelFromInt(int value);
