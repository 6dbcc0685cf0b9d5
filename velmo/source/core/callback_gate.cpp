#include "source/core/callback_gate.h"

#include <algorithm>
#include <vector>

namespace orrin::core {

namespace {

// The gates this thread is inside of, innermost last. Its capacity stays once grown, so entering
// allocates nothing after a thread's first callback.
thread_local std::vector<const CallbackGate*> t_inside;

}  // namespace

bool CallbackGate::Enter()
{
    std::lock_guard lock(mutex_);
    if (closed_.load(std::memory_order_relaxed)) {
        return false;
    }
    ++active_;
    t_inside.push_back(this);
    return true;
}

void CallbackGate::Leave()
{
    // Innermost first: scopes nest on one thread.
    const auto it = std::find(t_inside.rbegin(), t_inside.rend(), this);
    if (it != t_inside.rend()) {
        t_inside.erase(std::next(it).base());
    }
    std::lock_guard lock(mutex_);
    --active_;
    if (closed_.load(std::memory_order_relaxed)) {
        left_.notify_all();
    }
}

void CallbackGate::Close()
{
    const auto own = static_cast<int>(std::count(t_inside.begin(), t_inside.end(), this));
    std::unique_lock lock(mutex_);
    closed_.store(true, std::memory_order_release);
    left_.wait(lock, [&] { return active_ <= own; });
}

}  // namespace orrin::core
