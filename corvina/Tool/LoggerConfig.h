#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "LogLevel.h"
#include "LogTag.h"

// How the application log filters and lays out its lines. maxFileSize and maxFileCount are carried
// with the configuration; the log file is neither limited nor rotated.
struct LoggerConfig {
    LogLevel level = LogLevel::debug;
    bool enableFileLogging = false;
    std::optional<std::string> logFilePath;
    int64_t maxFileSize = 10 * 1024 * 1024;
    int64_t maxFileCount = 5;
    bool showTimestamp = true;
    bool showFileLine = true;
    bool showFunction = false;
    // Present: only these tags are written (an empty set lets nothing through).
    std::optional<std::set<LogTag>> whitelistTags;
    std::set<LogTag> blacklistTags;
};
