#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/uvw2/uvcontext.h"

namespace orrin::uvw2 {

// A libuv loop with a task queue woken by a wake handle (an eventfd the loop polls). Lifecycle, on the loop thread:
// Init, Run (returns after Finish), Destroy.
//
// Posters append to a pending list under a short lock; the loop thread takes the whole list at
// once and runs it without the lock, then takes the next list, until it finds none. A list is a
// chain of fixed blocks of tasks, and the loop thread hands a few emptied blocks back for reuse,
// so a steady flow of posts allocates nothing. Only
// the post that finds the list empty while the loop sleeps sends a wake-up: a post made while a
// pass runs is picked up by that pass.
class UVService : public UVContext {
public:
    struct UVTask {
        std::function<void()> task;
        // Who posted it. A pinned location (UV_FROM_HERE's) is only pointed at; any other is held
        // by the task itself, which lives until after the report of a slow or throwing run.
        const SourceLocation* where = nullptr;
    };

    // Slow work is reported: one task over kSlowTaskMs, one wake-up pass over kSlowPassMs. A task
    // is timed on the coarse clock (one cheap read a task), so its figure is good to a kernel tick.
    static constexpr uint64_t kSlowTaskMs = 50;
    static constexpr uint64_t kSlowPassMs = 100;
    // Destroy runs the loop at most this many rounds for handles to finish closing before it
    // closes what is left by force.
    static constexpr int kCloseRounds = 100;
    // Tasks in one block of a list, and blocks kept for reuse (a longer list, a burst, gives the
    // rest of its memory back).
    static constexpr size_t kBlockTasks = 128;
    static constexpr size_t kSpareBlocks = 4;
    // Destroy gives the library's deferred closes (uvw::loop::defer_close) this long to finish
    // before it looks for leaked handles; a socket draining its last datagrams needs about 50 ms.
    static constexpr uint64_t kDeferredCloseWaitMs = 500;

    explicit UVService(const std::string& name);
    ~UVService() override;

    bool IsOwn() override;
    void Init() override;
    void Destroy() override;
    void Run() override;
    void Finish() override;
    bool AddTask(const std::shared_ptr<const SourceLocation>& location, std::function<void()> task,
                 bool sync) override;

    const std::string& Name() const { return name_; }

private:
    struct Block;

    bool AddTaskImpl(UVTask&& task);
    void OnAsync();
    // Runs the next task, if any; mark is the coarse time the previous one ended.
    bool DispatchTask(uint64_t& mark);
    // Takes the pending list once the running one is done; false when nothing is pending.
    bool TakePending();
    // Tasks not run yet: the rest of the running list and the pending one.
    size_t Waiting();
    void SettleDeferredCloses();
    void CloseLoop();
    // Tasks left after the final drain are released now, so no blocked poster waits for ever.
    void DropQueued();

    const std::string name_;
    std::shared_ptr<uvw::wake_handle> wake_handle_;
    // Under queue_mutex_: the pending list (first and last block) and the blocks kept for reuse.
    Block* pending_ = nullptr;
    Block* pending_last_ = nullptr;
    Block* spare_ = nullptr;
    size_t spare_count_ = 0;
    std::mutex queue_mutex_;
    bool closed_ = false;  // under queue_mutex_: Destroy has finished, nothing will run again
    // True while a pass runs or a wake-up is on its way: a post that finds the pending list
    // empty then need not send one, as the pass looks at the list again after clearing this.
    std::atomic<bool> awake_{false};
    // Loop thread only: the list being run, the index of its next task in its first block, and
    // the blocks already run, handed back with the next take.
    Block* running_ = nullptr;
    size_t next_ = 0;
    Block* ran_ = nullptr;
    std::atomic<std::thread::id> owner_;
    std::recursive_mutex state_mutex_;
    std::atomic<bool> stopped_{true};
};

}  // namespace orrin::uvw2
