#pragma once

#include <string>

#include "CloudPhoneCommunicatorTypes.h"

// The host's side of a device's use of its camera and microphone: the device library keeps both
// banned for a device until the host lifts the ban. Lifting happens only on the user's Allow (now
// or remembered in the settings).
class DeviceMediaConsent {
public:
    using Kind = CloudPhoneCommunicatorTypes::MediaCaptureKind;
    // Where a device's request stands: nothing asked, asked and waiting, capturing.
    using State = CloudPhoneCommunicatorTypes::MediaCaptureState;
    virtual ~DeviceMediaConsent() = default;
    virtual void setAllowed(const std::string& /*deviceID*/, Kind /*kind*/, bool /*allowed*/) {}
};
