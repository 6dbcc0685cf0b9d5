/*
 * Shares ownership of the communicator and forwards player lookups to it by device ID;
 * communicator_ must not be null.
 */
#include "CloudPhoneMediaController.h"

#include "CloudPhoneCommunicator.h"

CloudPhoneMediaController::CloudPhoneMediaController(std::shared_ptr<CloudPhoneCommunicator> communicator)
    : communicator_(std::move(communicator))
{
}

CloudPhonePlayerView* CloudPhoneMediaController::playerView(const std::string& deviceID) const
{
    return communicator_->playerView(deviceID);
}
