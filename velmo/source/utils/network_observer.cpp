/*
 * Hands out the one network observer that the whole process shares.
 */
#include "source/utils/network_observer.h"

namespace orrin::core {

std::shared_ptr<NetworkObserver> GetNetworkObserver() { return NetworkObserver::GetInstance(); }

}  // namespace orrin::core
