#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <string_view>

#include <spdlog/common.h>

#include "common/uvw2/singleton.h"

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
namespace details {
class thread_pool;
}
}  // namespace spdlog

namespace orrin::uvw2 {

// The library's one log: console plus the daily-rotating, size-limited file, written by one
// background thread. Levels are spdlog's: 0 trace ... 5 critical, 6 off.
class Logger : public SingletonBase<Logger> {
public:
    static constexpr const char* kDefaultPattern = "%Y-%m-%d %T.%e|<P%P:T%t>%^%l%$ %s(%#) %v";
    static constexpr size_t kQueueSize = 8192;

    ~Logger() override;

    void Init(const std::string& directory, const std::string& file_name, uint16_t max_files, uint64_t max_size,
              const std::string& name);
    void Uninit();

    // Writes one line, its line breaks and control characters escaped (LogText). A critical line
    // is only a line: ending the process is CHECK's job.
    void Log(const spdlog::source_loc& location, spdlog::level::level_enum level, std::string_view text);

    // Level outside 0..6 is refused (returns false) and changes nothing.
    bool SetLevel(int level);
    void EnableConsole(bool on);
    void SetPattern(const std::string& pattern);
    void SetFlushOn(spdlog::level::level_enum level);
    void SetFlushEvery(int seconds);
    void Reset();

    bool IsEnabled() const { return enabled_.load(std::memory_order_acquire); }
    int Level() const { return level_.load(std::memory_order_relaxed); }
    // Used by the log macros before any text is formatted.
    static bool ShouldLog(int level)
    {
        return level >= s_threshold.load(std::memory_order_relaxed);
    }

    // For a failed CHECK: writes everything queued (the CHECK line included) to the sinks,
    // synchronously, then aborts.
    [[noreturn]] void FlushAndAbort();

protected:
    Logger();

private:
    void ApplyLevelLocked();
    void UpdateThreshold();

    mutable std::shared_mutex mutex_;  // writers: Init, Uninit, settings; readers: Log
    std::atomic<bool> enabled_{false};
    std::shared_ptr<spdlog::sinks::sink> console_sink_;
    std::shared_ptr<spdlog::sinks::sink> file_sink_;
    std::shared_ptr<spdlog::details::thread_pool> pool_;
    std::shared_ptr<spdlog::logger> logger_;
    std::atomic<int> level_{spdlog::level::debug};
    spdlog::level::level_enum flush_level_ = spdlog::level::warn;
    bool console_ = true;
    std::string pattern_ = kDefaultPattern;
    int flush_interval_ = 1;

    // Lowest level that can reach a sink right now: off while disabled.
    static std::atomic<int> s_threshold;
};

std::shared_ptr<Logger> GetLogger();

// Collects one line and hands it to the logger when destroyed. With abort_after set it is the
// CHECK form: the line is written, the queue drained to disk, and the process aborts.
class StreamLogger : public std::ostringstream {
public:
    StreamLogger(const spdlog::source_loc& location, spdlog::level::level_enum level, bool abort_after = false);
    ~StreamLogger() override;
    StreamLogger(const StreamLogger&) = delete;
    StreamLogger& operator=(const StreamLogger&) = delete;

    void Flush();
    std::ostream& stream() { return *this; }

private:
    spdlog::source_loc location_;
    spdlog::level::level_enum level_;
    bool abort_after_;
    bool flushed_ = false;
};

// Turns the streamed expression into void so that the macros below work as a ?: branch.
struct LogVoidify {
    void operator&(std::ostream&) {}
};

}  // namespace orrin::uvw2

#if defined(__FILE_NAME__)
#define VELMO_FILE_NAME __FILE_NAME__
#else
#define VELMO_FILE_NAME __FILE__
#endif

#define VELMO_SOURCE_LOC ::spdlog::source_loc{VELMO_FILE_NAME, __LINE__, static_cast<const char*>(__func__)}

#define VELMO_LOG(level)                                                     \
    !::orrin::uvw2::Logger::ShouldLog(level)                                 \
        ? (void)0                                                            \
        : ::orrin::uvw2::LogVoidify() &                                      \
              ::orrin::uvw2::StreamLogger(VELMO_SOURCE_LOC, level).stream()

#define LOG_TRACE VELMO_LOG(::spdlog::level::trace)
#define LOG_DEBUG VELMO_LOG(::spdlog::level::debug)
#define LOG_INFO VELMO_LOG(::spdlog::level::info)
#define LOG_WARN VELMO_LOG(::spdlog::level::warn)
#define LOG_ERROR VELMO_LOG(::spdlog::level::err)
#define LOG_CRITICAL VELMO_LOG(::spdlog::level::critical)

// Guards programming errors only; bad input from outside is logged and dropped, never CHECKed.
#define CHECK(condition)                                                                         \
    (condition) ? (void)0                                                                        \
                : ::orrin::uvw2::LogVoidify() &                                                  \
                      ::orrin::uvw2::StreamLogger(VELMO_SOURCE_LOC, ::spdlog::level::critical, true) \
                              .stream()                                                          \
                          << "\"" #condition "\" is false. "
