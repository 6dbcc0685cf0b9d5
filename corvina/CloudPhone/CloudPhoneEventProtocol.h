#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "CloudPhoneCommunicatorTypes.h"

// Events of one device's connection as its window receives them while the device plays. Every
// call comes on the main thread with the device id first; the defaults ignore the event.
class CloudPhoneEventProtocol {
public:
    using Types = CloudPhoneCommunicatorTypes;
    virtual ~CloudPhoneEventProtocol() = default;

    virtual void didLoseControl(const std::string& /*deviceID*/, Types::TerminatedReason /*reason*/) {}
    virtual void didAdd(const std::string& /*deviceID*/, bool /*success*/) {}
    virtual void didEncounterError(const std::string& /*deviceID*/, int64_t /*code*/) {}
    virtual void didUpdateConnection(const std::string& /*deviceID*/, int64_t /*status*/,
                                     const std::optional<std::string>& /*message*/)
    {
    }
    virtual void didUpdateScreenSize(const std::string& /*deviceID*/, double /*width*/, double /*height*/) {}
    virtual void didUpdateOrientation(const std::string& /*deviceID*/, int64_t /*rotation*/) {}
    virtual void didUpdateKeyboardState(const std::string& /*deviceID*/, const Types::DeviceKeyboardState& /*state*/) {}
    virtual void didCopyText(const std::string& /*deviceID*/, const std::string& /*text*/) {}
    virtual void didReceivePush(const std::string& /*deviceID*/, const std::optional<std::string>& /*message*/) {}
    // The device's use of the host's camera or microphone changed: asked (the user is to consent),
    // capturing, or nothing asked any more.
    virtual void didUpdateMediaCapture(const std::string& /*deviceID*/, Types::MediaCaptureKind /*kind*/,
                                       Types::MediaCaptureState /*state*/)
    {
    }
};
