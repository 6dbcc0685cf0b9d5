/*
 * Appends page log text to daily files, deletes old ones and lists the folder, with all of this
 * file work done on one serial queue. append and listFiles only post a task, and write and cleanUp
 * run inside such tasks, so they need no lock and a listing sees the appends posted before it.
 * append's caller learns of no failure: write keeps the first error text and posts it to the main
 * executor as an application log line.
 */
#include "WebLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "AppPaths.h"
#include "FileLogger.h"
#include "LogText.h"
#include "MainExecutor.h"

namespace fs = std::filesystem;

WebLogFile::WebLogFile(fs::path folder)
    : folder_(std::move(folder)), queue_(std::make_unique<platform::SerialQueue>("com.orrin.web-log"))
{
}

// Queued tasks hold a bare this, so the queue is shut down while folder_ still exists.
WebLogFile::~WebLogFile() { queue_->Shutdown(); }

fs::path WebLogFile::defaultFolder() { return fs::path(AppPaths::documentsDir()) / "videoLogs"; }

std::string WebLogFile::fileNameFor(std::chrono::system_clock::time_point when)
{
    // The day in the name is local while the stamp inside a line is UTC: at UTC+8, a line written
    // at 07:00 on 2 May goes into the file of 2 May, stamped 23:00 on 1 May.
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "web-%Y-%m-%d.log", &local);
    return buffer;
}

void WebLogFile::append(const std::string& text)
{
    queue_->Post([this, text] { write(text); });
}

void WebLogFile::listFiles(std::function<void(std::vector<fs::path>)> done)
{
    queue_->Post([this, done = std::move(done)] {
        cleanUp();
        std::vector<fs::path> files;
        std::error_code ec;
        for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
            const auto name = it->path().filename().string();
            std::error_code statError;
            if (!name.empty() && name[0] != '.' && it->is_regular_file(statError) && !statError) {
                files.push_back(it->path());
            }
        }
        done(std::move(files));
    });
}

void WebLogFile::flush()
{
    // An empty task is enough: the queue is serial, so the earlier tasks have run before it.
    queue_->PostAndWait([] {});
}

void WebLogFile::cleanUp() const
{
    // 259200 seconds are three days; a file aged exactly that is kept. If the folder does not
    // exist yet, the iterator sets ec and the loop body never runs, which lets write call this
    // before it creates the folder.
    const auto cutoff = std::chrono::system_clock::now() - kRetention;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.empty() || name[0] == '.') {
            continue;
        }
        struct stat info {};
        // lstat: a link is not a regular file, so neither it nor its target is removed.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
        if (modified < cutoff) {
            // A file that cannot be removed stays, and the next cleanup tries again.
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

void WebLogFile::write(const std::string& text) const
{
    const auto now = std::chrono::system_clock::now();
    const fs::path file = folder_ / fileNameFor(now);
    cleanUp();
    std::string failure;
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) {
        failure = ec.message();
    } else {
        const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm utc{};
        gmtime_r(&t, &utc);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
        // One line per append, whatever the text holds: a line break in it cannot forge a line.
        const std::string line = std::string(stamp) + " " + LogText::escaped(text) + "\n";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            failure = std::strerror(errno);
        } else {
            size_t written = 0;
            // write may take fewer bytes than offered, so the loop goes on at the first unwritten
            // one; EINTR means nothing was written, and the call is repeated.
            while (written < line.size()) {
                const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    failure = std::strerror(errno);
                    break;
                }
                written += static_cast<size_t>(n);
            }
            // Some file systems report a failed write only at close. An error found earlier is
            // kept, being nearer the cause.
            if (::close(fd) != 0 && failure.empty()) {
                failure = std::strerror(errno);
            }
        }
    }
    if (!failure.empty()) {
        platform::MainExecutor::Post([failure] { LogError("❌ 写入日志失败: " + failure, LogTag::web); });
    }
}
