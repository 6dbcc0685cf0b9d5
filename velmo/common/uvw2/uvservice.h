#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/uvw2/uvcontext.h"

namespace orrin::uvw2 {

// A libuv loop with a task queue woken by an async handle. Lifecycle, on the loop thread:
// Init, Run (returns after Finish), Destroy.
class UVService : public UVContext {
public:
    struct UVTask {
        std::function<void()> task;
        std::shared_ptr<const SourceLocation> location;
    };

    // Slow work is reported: one task over kSlowTaskMs, one wake-up pass over kSlowPassMs.
    static constexpr uint64_t kSlowTaskMs = 50;
    static constexpr uint64_t kSlowPassMs = 100;
    // Destroy runs the loop at most this many rounds for handles to finish closing before it
    // closes what is left by force.
    static constexpr int kCloseRounds = 100;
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
    bool AddTaskImpl(UVTask task);
    void OnAsync();
    bool DispatchTask();
    void SettleDeferredCloses();
    void CloseLoop();
    // Tasks left after the final drain are released now, so no blocked poster waits for ever.
    void DropQueued();

    const std::string name_;
    std::shared_ptr<uvw::async_handle> async_handle_;
    std::deque<UVTask> queue_;
    std::mutex queue_mutex_;
    bool closed_ = false;  // under queue_mutex_: Destroy has finished, nothing will run again
    std::atomic<std::thread::id> owner_;
    std::recursive_mutex state_mutex_;
    std::atomic<bool> stopped_{true};
};

}  // namespace orrin::uvw2
