#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/uvw2/singleton.h"
#include "common/uvw2/uvthread.h"

namespace orrin::uvw2 {

// The library's named loop threads, from initialisation to clean-up. A process that ends by
// exit() with threads still up has them stopped by an exit handler (registered when the first
// thread starts, so it runs before the pool and the log are destroyed), bounded by ExitWatchdog.
class UVThreadPool : public SingletonBase<UVThreadPool> {
public:
    // Starts one loop thread per entry, in ascending index order. An index already present gets
    // a new thread; the old one is stopped.
    void Create(const std::map<uint32_t, std::string>& names);
    // The thread under index, or null (unknown index, or stopped by Destroy).
    std::shared_ptr<UVThread> Get(uint32_t index);
    // Stops the threads in ascending index order; each is gone from the table before it stops.
    void Destroy();
    // Destroy for the process's end, from an exit handler: a thread whose own task called exit()
    // cannot be joined and is left to the process's end instead (kept, never destroyed); the
    // others stop as Destroy stops them.
    void StopAtExit();
    bool Empty();
    // Whether this process is a child forked since the threads were created.
    bool Forked() const;

protected:
    UVThreadPool() = default;

private:
    void StopAll(bool exiting);

    // Get may race with Destroy (a late caller on another thread): the table has its own lock,
    // never held while a thread starts or stops.
    std::shared_mutex mutex_;
    std::map<uint32_t, std::shared_ptr<UVThread>> threads_;
    std::atomic<pid_t> creator_{0};  // the process that created the threads
};

std::shared_ptr<UVThreadPool> GetUVThreadPool();

}  // namespace orrin::uvw2
