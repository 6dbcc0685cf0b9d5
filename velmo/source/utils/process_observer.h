#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/uvw2/singleton.h"
#include "source/utils/flag_observer.h"

namespace orrin::core {

// Whether the host process is in the background, as the host reports it
// (QOR_SDK_ProcessBackground). Starts in the foreground. Every report is passed on.
class ProcessObserver : public uvw2::SingletonBase<ProcessObserver> {
public:
    void SetProcessPriority(bool background) { flag_.Set(background); }
    bool GetIsBackground() const { return flag_.Get(); }
    // A key already registered keeps its first callback.
    void AddOnProcessPriorityCallback(uint64_t key, FlagObserver::Callback callback)
    {
        flag_.Add(key, std::move(callback));
    }
    void RemoveOnProcessPriorityCallback(uint64_t key) { flag_.Remove(key); }

protected:
    ProcessObserver() = default;

private:
    FlagObserver flag_{false};
};

std::shared_ptr<ProcessObserver> GetProcessObserver();

}  // namespace orrin::core
