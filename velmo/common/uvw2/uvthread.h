#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/uvw2/uvservice.h"

namespace orrin::uvw2 {

// A UVService on a named thread of its own. Start returns once tasks can be posted; Stop finishes
// the loop, runs what is left, closes it and joins. Stop before releasing a started thread.
class UVThread : public UVService {
public:
    explicit UVThread(const std::string& name);
    ~UVThread() override;

    void Start();
    // Called from any thread but the loop's own (a loop thread cannot join itself).
    void Stop();
    // On the loop's own thread only, at the process's end (exit() called by one of its tasks):
    // the thread cannot join itself and never returns to the loop, so it is let go as it is and
    // counts as stopped. The object must then be kept until the process ends.
    void LeaveToProcessEnd();
    bool IsRunning() const { return running_.load(std::memory_order_acquire); }

protected:
    virtual void OnThreadStart() {}
    virtual void OnThreadStop() {}

private:
    void Body(std::promise<void>& started);

    std::shared_ptr<std::thread> thread_;
    std::recursive_mutex thread_mutex_;
    std::atomic<bool> running_{false};
};

}  // namespace orrin::uvw2
