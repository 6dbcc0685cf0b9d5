#include "common/uvw2/uvthread_pool.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/uvw2/exit_watchdog.h"
#include "common/uvw2/logger.h"

namespace orrin::uvw2 {

namespace {

void StopPoolAtExit(int status, void*)
{
    auto pool = GetUVThreadPool();
    if (pool->Empty()) {
        return;
    }
    if (pool->Forked()) {
        ExitWatchdog::EndNow(status);
    }
    ExitWatchdog watchdog(status, "loop threads");
    pool->StopAtExit();
}

// Exit handlers and static destructors run in the reverse order of their registration: the pool
// and the log exist before the handler is registered, so they are still there when it runs.
void StopAtExitOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        GetLogger();
        if (::on_exit(&StopPoolAtExit, nullptr) != 0) {
            LOG_WARN << "no exit handler for the loop threads";
        }
    });
}

// Threads left to the process's end by their own task's exit(): never destroyed, as their
// thread is still inside one of their tasks.
void KeepToProcessEnd(std::shared_ptr<UVThread> thread)
{
    static auto* kept = new std::vector<std::shared_ptr<UVThread>>();
    kept->push_back(std::move(thread));
}

}  // namespace

void UVThreadPool::Create(const std::map<uint32_t, std::string>& names)
{
    StopAtExitOnce();
    creator_.store(::getpid(), std::memory_order_release);
    for (const auto& [index, name] : names) {
        auto thread = std::make_shared<UVThread>(name);
        thread->Start();
        std::shared_ptr<UVThread> replaced;
        {
            std::unique_lock<std::shared_mutex> lock(mutex_);
            replaced = std::exchange(threads_[index], std::move(thread));
        }
        if (replaced) {
            replaced->Stop();
        }
    }
}

std::shared_ptr<UVThread> UVThreadPool::Get(uint32_t index)
{
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = threads_.find(index);
    return it == threads_.end() ? nullptr : it->second;
}

void UVThreadPool::Destroy()
{
    StopAll(false);
}

void UVThreadPool::StopAtExit()
{
    StopAll(true);
}

bool UVThreadPool::Forked() const
{
    const pid_t creator = creator_.load(std::memory_order_acquire);
    return creator != 0 && creator != ::getpid();
}

bool UVThreadPool::Empty()
{
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return threads_.empty();
}

void UVThreadPool::StopAll(bool exiting)
{
    for (;;) {
        std::shared_ptr<UVThread> thread;
        {
            std::unique_lock<std::shared_mutex> lock(mutex_);
            if (threads_.empty()) {
                return;
            }
            auto first = threads_.begin();
            thread = std::move(first->second);
            threads_.erase(first);
        }
        if (exiting && thread->IsOwn()) {
            thread->LeaveToProcessEnd();
            KeepToProcessEnd(std::move(thread));
        } else {
            thread->Stop();
        }
    }
}

std::shared_ptr<UVThreadPool> GetUVThreadPool() { return UVThreadPool::GetInstance(); }

}  // namespace orrin::uvw2
