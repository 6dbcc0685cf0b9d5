/*
 * Keeps one component's copy of the background and network flags current by registering setters
 * with both observers and then reading their values.
 */
#include "source/utils/host_flags.h"

#include "source/utils/network_observer.h"
#include "source/utils/process_observer.h"

namespace orrin::core {

void HostFlags::Follow(uint64_t key)
{
    auto flags = flags_;
    GetProcessObserver()->AddOnProcessPriorityCallback(key, [flags](bool background) { flags->background = background; });
    GetNetworkObserver()->AddNetworkChangeCallback(key, [flags](bool available) { flags->network_available = available; });
    // The observers call back only on later reports, so the values already in force are read here.
    flags_->background = GetProcessObserver()->GetIsBackground();
    flags_->network_available = GetNetworkObserver()->GetIsNetworkAvailable();
}

void HostFlags::Unfollow(uint64_t key)
{
    GetProcessObserver()->RemoveOnProcessPriorityCallback(key);
    GetNetworkObserver()->RemoveNetworkChangeCallback(key);
}

}  // namespace orrin::core
