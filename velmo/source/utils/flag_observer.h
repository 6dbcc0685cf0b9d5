#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "source/utils/keyed_callbacks.h"

namespace orrin::core {

// One process-wide flag fed by the host, and the components to tell when it is set.
class FlagObserver {
public:
    using Callback = std::function<void(bool)>;

    explicit FlagObserver(bool initial) : flag_(initial) {}

    // Every set notifies, changed or not. Sets are serialised, so the last value every callback
    // saw is the stored one; callbacks run outside the registry lock (see KeyedCallbacks).
    void Set(bool value)
    {
        std::lock_guard lock(set_mutex_);
        flag_.store(value, std::memory_order_release);
        callbacks_.CallAll(value);
    }
    bool Get() const { return flag_.load(std::memory_order_acquire); }
    void Add(uint64_t key, Callback callback) { callbacks_.Add(key, std::move(callback)); }
    void Remove(uint64_t key) { callbacks_.Remove(key); }

private:
    std::atomic<bool> flag_;
    // Recursive: a callback that sets the flag again notifies again instead of deadlocking.
    std::recursive_mutex set_mutex_;
    KeyedCallbacks<bool> callbacks_;
};

}  // namespace orrin::core
