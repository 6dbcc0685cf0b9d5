#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>

#include "LogLevel.h"
#include "LogTag.h"
#include "LoggerConfig.h"
#include "SharedSnapshot.h"

// The application log: filters a line by level and tag, formats it and prints it to standard
// output, and appends it to the log file when file logging is on. A message is one line whatever
// it holds: its line breaks and control characters are escaped (LogText::escaped).
//
// Every line is written with one write call to standard output and one to the file, so lines of
// several threads never interleave. Writers read an immutable snapshot of the configuration and
// the open file; a configuration change publishes a new snapshot, and a file that was replaced is
// closed only once the last writer holding it is done, so no line goes to a closed or reused fd.
class FileLogger {
public:
    static FileLogger& shared();

    // Applies the default configuration as setup(std::nullopt) does, which writes the first line
    // "FileLogger initialized - Level: DEBUG, File: OFF".
    FileLogger();
    ~FileLogger();
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    void setup(const std::optional<LoggerConfig>& config);
    void setLogLevel(LogLevel level);
    // None lets every tag pass.
    void setWhitelist(const std::optional<std::set<LogTag>>& tags);
    void setBlacklist(const std::set<LogTag>& tags);
    LogLevel currentLevel() const;
    LoggerConfig config() const;
    // The file lines go to, while file logging is on and the file is open.
    std::optional<std::string> currentLogFilePath() const;
    void clearLogFile();

    // The caller's location is the one a line shows.
    void verbose(std::string_view message, LogTag tag = LogTag::app,
                 std::source_location where = std::source_location::current());
    void debug(std::string_view message, LogTag tag = LogTag::app,
               std::source_location where = std::source_location::current());
    void info(std::string_view message, LogTag tag = LogTag::app,
              std::source_location where = std::source_location::current());
    void warning(std::string_view message, LogTag tag = LogTag::app,
                 std::source_location where = std::source_location::current());
    void error(std::string_view message, LogTag tag = LogTag::app,
               std::source_location where = std::source_location::current());

    // "<caches>/corvina.log".
    static std::string defaultLogFilePath();

private:
    class LogFile;
    struct State {
        LoggerConfig config;
        std::shared_ptr<LogFile> file;
    };

    void write(LogLevel level, std::string_view message, LogTag tag, const std::source_location& where) const;
    // Opens (creating) the configured file into `state`; leaves `state` as it was on failure.
    static void openLogFile(State& state);
    std::shared_ptr<const State> snapshot() const { return state_.load(); }
    void publish(std::shared_ptr<const State> state) { state_.store(std::move(state)); }

    SharedSnapshot<State> state_;
    // Configuration changes read, modify and publish: one at a time.
    std::mutex changeMutex_;
};

// The one logging call of the application's components. A line shows this function's own
// location, the same for every line of one level.
void QorLog(std::string_view message, LogTag tag, LogLevel level);

void LogVerbose(std::string_view message, LogTag tag);
void LogDebug(std::string_view message, LogTag tag);
void LogInfo(std::string_view message, LogTag tag);
void LogWarning(std::string_view message, LogTag tag);
void LogError(std::string_view message, LogTag tag);

inline void LogNet(std::string_view message, LogLevel level) { QorLog(message, LogTag::network, level); }
inline void LogWeb(std::string_view message, LogLevel level) { QorLog(message, LogTag::web, level); }
inline void LogNative(std::string_view message, LogLevel level) { QorLog(message, LogTag::native, level); }
inline void LogVideo(std::string_view message, LogLevel level) { QorLog(message, LogTag::video, level); }
inline void LogWindow(std::string_view message, LogLevel level) { QorLog(message, LogTag::window, level); }
inline void LogFile(std::string_view message, LogLevel level) { QorLog(message, LogTag::file, level); }
inline void LogSettings(std::string_view message, LogLevel level) { QorLog(message, LogTag::settings, level); }
inline void LogUpload(std::string_view message, LogLevel level) { QorLog(message, LogTag::upload, level); }
inline void LogObs(std::string_view message, LogLevel level) { QorLog(message, LogTag::obs, level); }

void LogSetLevel(LogLevel level);
LogLevel LogGetLevel();
void LogSetWhitelist(const std::optional<std::set<LogTag>>& tags);
void LogSetBlacklist(const std::set<LogTag>& tags);
