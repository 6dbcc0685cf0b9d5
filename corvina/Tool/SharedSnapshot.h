#pragma once

#include <memory>
#include <mutex>

// An immutable value published by pointer: readers take the current snapshot and keep it alive
// while they use it; a writer publishes a new one and never touches the old. This is what
// std::atomic<std::shared_ptr> gives; libstdc++ 12 builds that on a lock bit that ThreadSanitizer
// cannot see, so the pointer swap here is guarded by a mutex held only for the copy.
template <typename T>
class SharedSnapshot {
public:
    std::shared_ptr<const T> load() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    void store(std::shared_ptr<const T> value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        value_.swap(value);
        // The old value is released after the lock, outside the readers' way.
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const T> value_;
};
