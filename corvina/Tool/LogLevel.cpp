/*
 * Converts log levels to their names and integers to levels, refusing integers outside the enum.
 */
#include "LogLevel.h"

std::string_view logLevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::verbose:
        return "VERBOSE";
    case LogLevel::debug:
        return "DEBUG";
    case LogLevel::info:
        return "INFO";
    case LogLevel::warning:
        return "WARN";
    case LogLevel::error:
        return "ERROR";
    // Shares the return after the switch with any value that is no enumerator.
    case LogLevel::none:
        break;
    }
    return "NONE";
}

std::optional<LogLevel> logLevelFromInt(int value)
{
    // Relies on verbose and none staying the lowest and highest values, with no gaps between.
    if (value < static_cast<int>(LogLevel::verbose) || value > static_cast<int>(LogLevel::none)) {
        return std::nullopt;
    }
    return static_cast<LogLevel>(value);
}
