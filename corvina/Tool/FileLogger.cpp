/*
 * Turns log calls into filtered, formatted lines on standard output and, when configured, in a
 * file. The free functions at the end go through shared() to a level method, and these meet in
 * write(), which takes one snapshot and uses it for the whole line. Changes copy the current State
 * under changeMutex_, edit the copy and publish it, so a line being written keeps the settings it
 * started with. Each change is announced with info() after publishing, so the announcement itself
 * passes through the new filters and file.
 */
#include "FileLogger.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "AppPaths.h"
#include "LogText.h"

namespace {

// One write call for the whole text; the loop only finishes a write the kernel cut short (a
// signal, a full pipe), which a line of ordinary length never meets.
void writeAll(int fd, std::string_view text)
{
    // A short write continues with the rest: if 6 of 10 bytes were taken, the next pass offers the
    // last 4.
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            // An interrupted call wrote nothing, so the same bytes are tried again. After another
            // error the rest of the text is dropped without a report, as a logger has nowhere to
            // send one.
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Bypasses level, tags and log file; openLogFile uses it while the new state is still unpublished.
void printLine(std::string line)
{
    line.push_back('\n');
    writeAll(STDOUT_FILENO, line);
}

std::string timeOfDay()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Milliseconds within the current second: 1700000000123 since the epoch gives 123.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    // Fills a caller-owned struct, unlike localtime, whose shared result another logging thread
    // could overwrite.
    localtime_r(&seconds, &local);
    // "23:59:59.999" takes 12 characters and the terminating null, so 16 is enough.
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text;
}

// Returns a view into `path`, valid as long as its characters are. "src/Tool/A.cpp" has its last
// slash at 8 and gives "A.cpp"; a path without a slash comes back whole.
std::string_view baseName(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Owns one open descriptor and closes it on destruction. Copying is deleted because two owners
// would close the same number twice. States share it through shared_ptr, so a snapshot still in
// use keeps the descriptor open.
class FileLogger::LogFile {
public:
    LogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~LogFile() { ::close(fd_); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // O_APPEND: every write lands at the end, also after another writer's.
    void append(std::string_view text) const { writeAll(fd_, text); }
    // Asks the kernel whether the descriptor number is open; this does not show that the path
    // still exists.
    bool valid() const { return ::fcntl(fd_, F_GETFD) != -1; }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

FileLogger& FileLogger::shared()
{
    // Never destroyed: components may still log while static objects are torn down at exit.
    static FileLogger* const instance = new FileLogger();
    return *instance;
}

FileLogger::FileLogger()
{
    // setup() copies the state behind snapshot(), so an initial one has to be there first.
    publish(std::make_shared<const State>());
    setup(std::nullopt);
}

FileLogger::~FileLogger() = default;

std::string FileLogger::defaultLogFilePath()
{
    return AppPaths::cachesDir() + "/corvina.log";
}

// Works on an unpublished copy, with changeMutex_ held by the callers. A configured path takes
// precedence over the default one.
void FileLogger::openLogFile(State& state)
{
    const std::string path = state.config.logFilePath.value_or(defaultLogFilePath());
    std::error_code ignored;
    // A failure here needs no handling of its own: the open below then fails too and is reported.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    // The log names devices and users: readable by its owner only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        printLine("❌ Failed to create log file at: " + path);
        return;
    }
    state.file = std::make_shared<LogFile>(fd, path);
    // Printed directly, since write() would still read the old snapshot and miss the file just
    // opened.
    printLine("✅ Log file opened: " + path);
}

void FileLogger::setup(const std::optional<LoggerConfig>& config)
{
    {
        // Held from reading the snapshot to publishing the copy. Otherwise two simultaneous
        // changes could start from the same state and the later publish would undo the earlier
        // one.
        std::lock_guard<std::mutex> lock(changeMutex_);
        auto next = std::make_shared<State>(*snapshot());
        if (config) {
            next->config = *config;
        }
        if (config && config->enableFileLogging) {
            openLogFile(*next);
        } else {
            // Drops only this copy's reference; the descriptor closes when the last snapshot
            // holding it is released.
            next->file.reset();
        }
        publish(std::move(next));
    }
    const LogLevel level = config ? config->level : LogLevel::debug;
    const bool fileOn = config && config->enableFileLogging;
    info(std::string("FileLogger initialized - Level: ") + std::string(logLevelName(level)) +
         ", File: " + (fileOn ? "ON" : "OFF"));
}

void FileLogger::setLogLevel(LogLevel level)
{
    {
        std::lock_guard<std::mutex> lock(changeMutex_);
        auto next = std::make_shared<State>(*snapshot());
        next->config.level = level;
        publish(std::move(next));
    }
    // Logged at info level under the new setting, so a threshold above info suppresses this very
    // line.
    info("Log level changed to: " + std::string(logLevelName(level)));
}

// No value and an empty set are opposites: without a value the whitelist is not consulted, while
// an empty set contains no tag and so blocks every line, including the announcement below.
void FileLogger::setWhitelist(const std::optional<std::set<LogTag>>& tags)
{
    {
        std::lock_guard<std::mutex> lock(changeMutex_);
        auto next = std::make_shared<State>(*snapshot());
        next->config.whitelistTags = tags;
        publish(std::move(next));
    }
    std::string listed;
    if (!tags) {
        listed = "ALL";
    }
    for (const LogTag tag : tags.value_or(std::set<LogTag>{})) {
        // The separator goes before each tag but the first, so two tags read "a, b".
        listed += (listed.empty() ? "" : ", ") + std::string(logTagValue(tag));
    }
    info("Log whitelist: " + listed);
}

// Replaces the whole set instead of adding to it; an empty set blocks nothing.
void FileLogger::setBlacklist(const std::set<LogTag>& tags)
{
    {
        std::lock_guard<std::mutex> lock(changeMutex_);
        auto next = std::make_shared<State>(*snapshot());
        next->config.blacklistTags = tags;
        publish(std::move(next));
    }
    std::string listed;
    for (const LogTag tag : tags) {
        listed += (listed.empty() ? "" : ", ") + std::string(logTagValue(tag));
    }
    info("Log blacklist: " + listed);
}

LogLevel FileLogger::currentLevel() const
{
    return snapshot()->config.level;
}

LoggerConfig FileLogger::config() const
{
    return snapshot()->config;
}

std::optional<std::string> FileLogger::currentLogFilePath() const
{
    const auto state = snapshot();
    // Each test covers a different case: logging switched off, a file that could not be opened,
    // and a descriptor no longer open.
    if (!state->config.enableFileLogging || !state->file || !state->file->valid()) {
        return std::nullopt;
    }
    return state->config.logFilePath.value_or(defaultLogFilePath());
}

// Removes the file and creates a new one instead of truncating it. A writer still holding the old
// snapshot appends to the unlinked file, so its line does not show up in the new one. Does nothing
// while no log file is in use.
void FileLogger::clearLogFile()
{
    {
        std::lock_guard<std::mutex> lock(changeMutex_);
        const auto current = snapshot();
        if (!current->config.enableFileLogging || !current->file || !current->file->valid()) {
            return;
        }
        auto next = std::make_shared<State>(*current);
        std::error_code ignored;
        std::filesystem::remove(current->config.logFilePath.value_or(defaultLogFilePath()), ignored);
        // Reset before opening: if that fails, the state has no file and lines go to standard
        // output only, rather than into the removed file.
        next->file.reset();
        openLogFile(*next);
        publish(std::move(next));
    }
    info("Log file cleared");
}

void FileLogger::write(LogLevel level, std::string_view message, LogTag tag, const std::source_location& where) const
{
    const auto state = snapshot();
    const LoggerConfig& c = state->config;
    // A line passes when its level is at least the configured one, its tag is in the whitelist if
    // there is one, and not in the blacklist. A tag in both lists is blocked.
    if (c.level > level || (c.whitelistTags && !c.whitelistTags->contains(tag)) || c.blacklistTags.contains(tag)) {
        return;
    }
    std::string line;
    // Room for the prefix beside the message, to save reallocations; a longer line still grows as
    // needed.
    line.reserve(message.size() + 64);
    if (c.showTimestamp) {
        line += timeOfDay();
        line += ' ';
    }
    line += '[';
    line += logLevelName(level);
    line += "][";
    line += logTagValue(tag);
    line += "] ";
    if (c.showFileLine) {
        line += baseName(where.file_name());
        line += ':';
        line += std::to_string(where.line());
        line += ' ';
    }
    if (c.showFunction) {
        line += where.function_name();
        line += ' ';
    }
    // A message carrying an outside text must not start lines of its own.
    line += LogText::escaped(message);
    line += '\n';
    writeAll(STDOUT_FILENO, line);
    // The file may be null although logging is on, when opening it failed.
    if (c.enableFileLogging && state->file) {
        state->file->append(line);
    }
}

void FileLogger::verbose(std::string_view message, LogTag tag, std::source_location where)
{
    write(LogLevel::verbose, message, tag, where);
}

void FileLogger::debug(std::string_view message, LogTag tag, std::source_location where)
{
    write(LogLevel::debug, message, tag, where);
}

void FileLogger::info(std::string_view message, LogTag tag, std::source_location where)
{
    write(LogLevel::info, message, tag, where);
}

void FileLogger::warning(std::string_view message, LogTag tag, std::source_location where)
{
    write(LogLevel::warning, message, tag, where);
}

void FileLogger::error(std::string_view message, LogTag tag, std::source_location where)
{
    write(LogLevel::error, message, tag, where);
}

// Maps a level given as a value to the matching method. LogLevel::none writes nothing.
void QorLog(std::string_view message, LogTag tag, LogLevel level)
{
    FileLogger& logger = FileLogger::shared();
    switch (level) {
    case LogLevel::verbose:
        logger.verbose(message, tag);
        break;
    case LogLevel::debug:
        logger.debug(message, tag);
        break;
    case LogLevel::info:
        logger.info(message, tag);
        break;
    case LogLevel::warning:
        logger.warning(message, tag);
        break;
    case LogLevel::error:
        logger.error(message, tag);
        break;
    case LogLevel::none:
        break;
    }
}

// The default location is taken at this call, so with file and line shown the log names this
// wrapper, not its caller. The same holds for the four wrappers below.
void LogVerbose(std::string_view message, LogTag tag)
{
    FileLogger::shared().verbose(message, tag);
}

void LogDebug(std::string_view message, LogTag tag)
{
    FileLogger::shared().debug(message, tag);
}

void LogInfo(std::string_view message, LogTag tag)
{
    FileLogger::shared().info(message, tag);
}

void LogWarning(std::string_view message, LogTag tag)
{
    FileLogger::shared().warning(message, tag);
}

void LogError(std::string_view message, LogTag tag)
{
    FileLogger::shared().error(message, tag);
}

void LogSetLevel(LogLevel level)
{
    FileLogger::shared().setLogLevel(level);
}

LogLevel LogGetLevel()
{
    return FileLogger::shared().currentLevel();
}

void LogSetWhitelist(const std::optional<std::set<LogTag>>& tags)
{
    FileLogger::shared().setWhitelist(tags);
}

void LogSetBlacklist(const std::set<LogTag>& tags)
{
    FileLogger::shared().setBlacklist(tags);
}
