#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/uvw2/singleton.h"
#include "source/utils/flag_observer.h"

namespace orrin::core {

// Whether the host has a usable network, as the host reports it (QOR_SDK_NetworkChanged).
// Starts available. Registered components hear every report, also one that changes nothing.
class NetworkObserver : public uvw2::SingletonBase<NetworkObserver> {
public:
    void SetNetworkChange(bool available) { flag_.Set(available); }
    bool GetIsNetworkAvailable() const { return flag_.Get(); }
    // A key already registered keeps its first callback.
    void AddNetworkChangeCallback(uint64_t key, FlagObserver::Callback callback) { flag_.Add(key, std::move(callback)); }
    void RemoveNetworkChangeCallback(uint64_t key) { flag_.Remove(key); }

protected:
    NetworkObserver() = default;

private:
    FlagObserver flag_{true};
};

std::shared_ptr<NetworkObserver> GetNetworkObserver();

}  // namespace orrin::core
