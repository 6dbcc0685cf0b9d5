#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace orrin::core {

// Callbacks registered under caller-chosen 64-bit keys, called together. The walk runs over a
// copy taken under the lock and calls outside it, so a callback may add or remove entries (itself
// included) or take a lock its owner also holds around Add/Remove without deadlocking. The price:
// an entry removed while a walk is under way may still be called once by that walk, so callbacks
// hold weak references to their owners.
template <typename... Args>
class KeyedCallbacks {
public:
    using Callback = std::function<void(Args...)>;

    // Insert-if-absent: a key already present keeps its first callback. Returns whether it was added.
    bool Add(uint64_t key, Callback callback)
    {
        std::lock_guard lock(mutex_);
        return callbacks_.try_emplace(key, std::make_shared<const Callback>(std::move(callback))).second;
    }

    void Remove(uint64_t key)
    {
        std::lock_guard lock(mutex_);
        callbacks_.erase(key);
    }

    size_t Size() const
    {
        std::lock_guard lock(mutex_);
        return callbacks_.size();
    }

    // Calls every callback registered when the walk starts, on the calling thread.
    void CallAll(Args... args) const
    {
        std::vector<std::shared_ptr<const Callback>> copy;
        {
            std::lock_guard lock(mutex_);
            copy.reserve(callbacks_.size());
            for (const auto& [key, callback] : callbacks_) {
                copy.push_back(callback);
            }
        }
        for (const auto& callback : copy) {
            if (*callback) {
                (*callback)(args...);
            }
        }
    }

private:
    mutable std::mutex mutex_;
    std::map<uint64_t, std::shared_ptr<const Callback>> callbacks_;
};

}  // namespace orrin::core
