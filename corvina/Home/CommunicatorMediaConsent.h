#pragma once

#include <memory>
#include <string>

#include "DeviceMediaConsent.h"

class CloudPhoneCommunicator;

// The user's answer to a device's camera or microphone request, handed to the device library
// through the communicator (which lifts or puts back its ban on the playing device).
class CommunicatorMediaConsent : public DeviceMediaConsent {
public:
    explicit CommunicatorMediaConsent(std::weak_ptr<CloudPhoneCommunicator> communicator)
        : communicator_(std::move(communicator))
    {
    }
    void setAllowed(const std::string& deviceID, Kind kind, bool allowed) override;

private:
    std::weak_ptr<CloudPhoneCommunicator> communicator_;
};
