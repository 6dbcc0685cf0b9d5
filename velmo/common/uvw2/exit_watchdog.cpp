/*
 * A helper thread waits for the destructor's signal; if the limit passes first, it reports this on
 * standard error and ends the process. Destruction in time cancels that and joins the thread.
 */
#include "common/uvw2/exit_watchdog.h"

#include <unistd.h>

#include <cstdio>
#include <exception>

#include "common/uvw2/platform_thread.h"

namespace orrin::uvw2 {

ExitWatchdog::ExitWatchdog(int status, std::string what, std::chrono::milliseconds limit) : what_(std::move(what))
{
    try {
        thread_ = std::thread([this, status, limit] { Watch(status, limit); });
    } catch (const std::exception& e) {
        // No thread to be had: the clean-up goes on unwatched.
        std::fprintf(stderr, "[velmo] %s: clean-up at exit unwatched: %s\n", what_.c_str(), e.what());
    }
}

ExitWatchdog::~ExitWatchdog()
{
    {
        // Setting done_ under the mutex keeps the change from falling between Watch's test of it
        // and its sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ExitWatchdog::Watch(int status, std::chrono::milliseconds limit)
{
    PlatformThread::SetName("exit_watchdog");
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_for(lock, limit, [this] { return done_; })) {
            return;
        }
    }
    std::fprintf(stderr, "[velmo] %s: clean-up at exit not over after %lld ms, the process ends now with status %d\n",
                 what_.c_str(), static_cast<long long>(limit.count()), status);
    EndNow(status);
}

void ExitWatchdog::EndNow(int status)
{
    // _exit does not flush stdio buffers, so text still in them would be lost.
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace orrin::uvw2
