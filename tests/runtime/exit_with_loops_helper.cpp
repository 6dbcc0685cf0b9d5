// Ends the process with exit(7) while the library's loop threads are busy, the way an application
// does when it cannot go on:
//   exit_with_loops_helper main|thread|loop|fork|stuck
//     main:   the main thread calls exit(7);
//     thread: a thread of the program's own calls exit(7) while the main thread waits;
//     loop:   a task on one of the loops calls exit(7) while the main thread waits;
//     fork:   a child forked now (without any of the loop threads) calls exit(7); the program then
//             ends with exit() and the child's status (100 + the signal when it had one);
//     stuck:  a loop is blocked for good in one of its tasks, then the main thread calls exit(7).
// Every loop is kept busy by a timer ticking every millisecond; once each has ticked a few times
// the program prints "busy". A task posted to each loop (but the one calling exit) just before
// the exit prints "ran <loop>" when it runs.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/uvw2/uvthread_pool.h"
#include "common/uvw2/uvw/timer.h"

using namespace orrin;

namespace {

const std::map<uint32_t, std::string> kLoops = {{0, "loop0"}, {1, "loop1"}, {2, "loop2"}, {3, "loop3"}};
constexpr uint32_t kExitingLoop = 2;
constexpr int kBusyRounds = 20;

struct Busy {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<uint32_t, int> rounds;
};

// Made before main, so destroyed only after the library's exit handler has stopped the loops
// whose tasks use it.
Busy busy;

// No reference to the pool is held across exit(), as in a host: the pool goes with the
// process's static objects.
uvw2::UVThreadPool& Pool() { return *uvw2::GetUVThreadPool(); }

// A timer firing every millisecond on each loop keeps it busy until the loop closes it.
void StartTicking(const std::shared_ptr<uvw2::UVThread>& loop, uint32_t index)
{
    loop->AddTask(UV_FROM_HERE, [index] {
        auto timer = uvw2::UVContext::GetLoop()->resource<uvw::timer_handle>();
        timer->on<uvw::timer_event>([index](uvw::timer_event&, uvw::timer_handle&) {
            {
                std::lock_guard<std::mutex> lock(busy.mutex);
                ++busy.rounds[index];
            }
            busy.changed.notify_all();
        });
        timer->start(uvw::timer_handle::time{1}, uvw::timer_handle::time{1});
    }, false);
}

void PostLastWords(uint32_t skip)
{
    for (const auto& [index, name] : kLoops) {
        if (index == skip) {
            continue;
        }
        Pool().Get(index)->AddTask(UV_FROM_HERE, [name = name] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::printf("ran %s\n", name.c_str());
            std::fflush(stdout);
        }, false);
    }
}

[[noreturn]] void WaitForEver()
{
    for (;;) {
        ::pause();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc == 2 ? argv[1] : "";
    if (mode != "main" && mode != "thread" && mode != "loop" && mode != "fork" && mode != "stuck") {
        std::fprintf(stderr, "usage: exit_with_loops_helper main|thread|loop|fork|stuck\n");
        return 2;
    }
    Pool().Create(kLoops);
    for (const auto& [index, name] : kLoops) {
        StartTicking(Pool().Get(index), index);
    }
    {
        std::unique_lock<std::mutex> lock(busy.mutex);
        busy.changed.wait(lock, [] {
            for (const auto& [index, name] : kLoops) {
                if (busy.rounds[index] < kBusyRounds) {
                    return false;
                }
            }
            return true;
        });
    }
    std::printf("busy\n");
    std::fflush(stdout);

    if (mode == "main") {
        PostLastWords(kLoops.size());
        std::exit(7);
    }
    if (mode == "thread") {
        std::thread([] {
            PostLastWords(kLoops.size());
            std::exit(7);
        }).detach();
        WaitForEver();
    }
    if (mode == "loop") {
        PostLastWords(kExitingLoop);
        Pool().Get(kExitingLoop)->AddTask(UV_FROM_HERE, [] { std::exit(7); }, false);
        WaitForEver();
    }
    if (mode == "fork") {
        const pid_t child = ::fork();
        if (child == 0) {
            std::exit(7);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        PostLastWords(kLoops.size());
        std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
    }
    // stuck
    Pool().Get(1)->AddTask(UV_FROM_HERE, [] { WaitForEver(); }, false);
    std::exit(7);
}
