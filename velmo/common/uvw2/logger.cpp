#include "common/uvw2/logger.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <unistd.h>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "LogText.h"
#include "common/uvw2/daily_rotating_file_sink.h"

namespace orrin::uvw2 {

std::atomic<int> Logger::s_threshold{spdlog::level::off};

namespace {

// %P as spdlog writes it (padding included), with the process id read once: spdlog's own asks
// the kernel on every line, a system call per line on the writer thread.
class ProcessIdFlag final : public spdlog::custom_flag_formatter {
public:
    explicit ProcessIdFlag(long pid) : pid_(pid) {}

    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override
    {
        const auto text = fmt::format_int(pid_);
        const size_t size = text.size();
        const size_t width = padinfo_.enabled() ? padinfo_.width_ : 0;
        const size_t pad = width > size ? width - size : 0;
        using side = spdlog::details::padding_info::pad_side;
        const size_t before = padinfo_.side_ == side::left ? pad : padinfo_.side_ == side::center ? pad / 2 : 0;
        dest.append(std::string(before, ' '));
        dest.append(text.data(), text.data() + (padinfo_.truncate_ && width < size ? width : size));
        dest.append(std::string(pad - before, ' '));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ProcessIdFlag>(pid_); }

private:
    long pid_;
};

void ApplyPattern(spdlog::logger& logger, const std::string& pattern)
{
    spdlog::pattern_formatter::custom_flags flags;
    flags['P'] = std::make_unique<ProcessIdFlag>(static_cast<long>(::getpid()));
    logger.set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local,
                                                                     spdlog::details::os::default_eol,
                                                                     std::move(flags)));
}

}  // namespace

std::shared_ptr<Logger> GetLogger() { return Logger::GetInstance(); }

Logger::Logger()
{
    // spdlog's registry is a function-local static too, and statics are released at exit in the
    // reverse order of their construction. Made here, before this instance is complete, it
    // outlives the instance, so a host that returns from main without Uninit still has its
    // queue drained by the destructor below instead of shutting down a registry already gone.
    spdlog::details::registry::instance();
}

Logger::~Logger() { Uninit(); }

void Logger::Init(const std::string& directory, const std::string& file_name, uint16_t max_files, uint64_t max_size,
                  const std::string& /*name*/)
{
    std::unique_lock lock(mutex_);
    if (enabled_.load()) {
        return;
    }
    pool_ = std::make_shared<spdlog::details::thread_pool>(kQueueSize, 1);
    console_sink_ = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();

    std::string path = directory.empty() ? std::string(".") : directory;
    if (path.back() != '/' && path.back() != '\\') {
        path.push_back('/');
    }
    path += file_name;
    try {
        file_sink_ = std::make_shared<spdlog::sinks::daily_rotating_file_sink_mt>(path, 0, 0, max_size, max_files);
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        file_sink_.reset();
    }

    std::vector<spdlog::sink_ptr> sinks{console_sink_};
    if (file_sink_) {
        sinks.push_back(file_sink_);
    }
    logger_ = std::make_shared<spdlog::async_logger>("", sinks.begin(), sinks.end(), pool_,
                                                     spdlog::async_overflow_policy::block);
    // Errors inside the writer thread (a failed rotation, a full disk) must not end the process;
    // they are reported on standard error and logging goes on.
    logger_->set_error_handler([](const std::string& msg) { std::fprintf(stderr, "[velmo log] %s\n", msg.c_str()); });
    spdlog::set_default_logger(logger_);

    ApplyLevelLocked();
    ApplyPattern(*logger_, pattern_);
    logger_->flush_on(flush_level_);
    spdlog::flush_every(std::chrono::seconds(flush_interval_));
    enabled_.store(true, std::memory_order_release);
    UpdateThreshold();
}

void Logger::Uninit()
{
    std::unique_lock lock(mutex_);
    if (!enabled_.exchange(false)) {
        return;
    }
    UpdateThreshold();
    try {
        // Stops the periodic flush and drops the registered loggers; the pool's destructor then
        // writes what is still queued and joins the writer thread. The sinks are released only
        // after that join, so their files are closed by a thread that saw every write.
        spdlog::shutdown();
        pool_.reset();
        logger_.reset();
        file_sink_.reset();
        console_sink_.reset();
    } catch (...) {
    }
}

void Logger::Log(const spdlog::source_loc& location, spdlog::level::level_enum level, std::string_view text)
{
    if (!enabled_.load(std::memory_order_acquire)) {
        return;
    }
    std::shared_lock lock(mutex_);
    if (!logger_) {
        return;
    }
    try {
        // A text that came from a device must not start lines of its own in the log.
        if (LogText::needsEscape(text)) {
            const std::string escaped = LogText::escaped(text);
            logger_->log(location, level, spdlog::string_view_t(escaped.data(), escaped.size()));
        } else {
            logger_->log(location, level, spdlog::string_view_t(text.data(), text.size()));
        }
    } catch (...) {
    }
}

void Logger::FlushAndAbort()
{
    {
        std::unique_lock lock(mutex_);
        try {
            if (logger_) {
                logger_->flush();
                spdlog::shutdown();
                pool_.reset();  // joins the writer after it has written the whole queue
                logger_.reset();
                file_sink_.reset();
                console_sink_.reset();
            }
        } catch (...) {
        }
    }
    std::abort();
}

bool Logger::SetLevel(int level)
{
    if (level < spdlog::level::trace || level > spdlog::level::off) {
        return false;
    }
    std::unique_lock lock(mutex_);
    level_.store(level);
    ApplyLevelLocked();
    UpdateThreshold();
    return true;
}

void Logger::ApplyLevelLocked()
{
    // The level is applied where lines are made, never on the sinks: the writer thread checks a
    // sink's level when it writes, so a level change would also drop lines already queued.
    if (logger_) {
        logger_->set_level(static_cast<spdlog::level::level_enum>(level_.load()));
    }
    if (console_sink_) {
        console_sink_->set_level(console_ ? spdlog::level::trace : spdlog::level::off);
    }
}

void Logger::EnableConsole(bool on)
{
    std::unique_lock lock(mutex_);
    console_ = on;
    ApplyLevelLocked();
}

void Logger::SetPattern(const std::string& pattern)
{
    std::unique_lock lock(mutex_);
    pattern_ = pattern;
    if (logger_) {
        ApplyPattern(*logger_, pattern_);
    }
}

void Logger::SetFlushOn(spdlog::level::level_enum level)
{
    std::unique_lock lock(mutex_);
    flush_level_ = level;
    if (logger_) {
        logger_->flush_on(level);
    }
}

void Logger::SetFlushEvery(int seconds)
{
    std::unique_lock lock(mutex_);
    flush_interval_ = seconds;
    if (logger_) {
        spdlog::flush_every(std::chrono::seconds(seconds));
    }
}

void Logger::Reset()
{
    std::unique_lock lock(mutex_);
    ApplyLevelLocked();
    if (logger_) {
        ApplyPattern(*logger_, pattern_);
        logger_->flush_on(flush_level_);
        spdlog::flush_every(std::chrono::seconds(flush_interval_));
    }
}

void Logger::UpdateThreshold()
{
    s_threshold.store(enabled_.load() ? level_.load() : static_cast<int>(spdlog::level::off),
                      std::memory_order_relaxed);
}

StreamLogger::StreamLogger(const spdlog::source_loc& location, spdlog::level::level_enum level, bool abort_after)
    : location_(location), level_(level), abort_after_(abort_after)
{
}

StreamLogger::~StreamLogger() { Flush(); }

void StreamLogger::Flush()
{
    if (flushed_) {
        return;
    }
    flushed_ = true;
    // The singleton lives until exit; a raw pointer spares every line two atomic count updates.
    static Logger* const logger = GetLogger().get();
    logger->Log(location_, level_, view());
    if (abort_after_) {
        // Also on stderr when a log file is open: the process is about to end, and whoever watches
        // it (a terminal, a test runner) should see why without hunting for the file.
        std::fprintf(stderr, "%s(%d) %.*s\n", location_.filename, location_.line, static_cast<int>(view().size()),
                     view().data());
        logger->FlushAndAbort();
    }
}

}  // namespace orrin::uvw2
