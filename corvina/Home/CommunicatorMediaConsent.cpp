/*
 * Forwards the answer while the weakly held communicator still exists; after that it is dropped.
 */
#include "CommunicatorMediaConsent.h"

#include "CloudPhoneCommunicator.h"

void CommunicatorMediaConsent::setAllowed(const std::string& deviceID, Kind kind, bool allowed)
{
    if (auto communicator = communicator_.lock()) communicator->setMediaCaptureAllowed(deviceID, kind, allowed);
}
