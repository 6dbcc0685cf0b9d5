#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace orrin::uvw2 {

// Bounds the library's clean-up at the process's end. Made when an exit handler starts stopping
// the loop threads, with the status exit() was given; should the clean-up not be over (this
// object gone) within the limit, because a loop is blocked for good, it ends the process with
// that status itself: standard streams flushed, no further exit handlers and no static
// destructors, which would otherwise run while the clean-up still works on them.
class ExitWatchdog {
public:
    // Time the clean-up at the process's end is given before the watchdog ends the process: more
    // than its longest wait of its own (5 s for a DNS lookup thread still in the resolver) and
    // the loops' closing together.
    static constexpr std::chrono::milliseconds kLimit{8000};

    ExitWatchdog(int status, std::string what, std::chrono::milliseconds limit = kLimit);
    ~ExitWatchdog();

    // Ends the process with status at once, standard streams flushed: for a child forked from a
    // process whose loop threads ran, where none of them exists to be stopped and whatever they
    // held (the log's writer included) can be neither stopped nor joined.
    [[noreturn]] static void EndNow(int status);

    ExitWatchdog(const ExitWatchdog&) = delete;
    ExitWatchdog& operator=(const ExitWatchdog&) = delete;

private:
    void Watch(int status, std::chrono::milliseconds limit);

    const std::string what_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace orrin::uvw2
