#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "CloudPhoneCommunicatorTypes.h"

// Events of one device's picture and sound stream as its window receives them while the device
// plays. Main thread; the defaults ignore the event.
class CloudPhoneStreamProtocol {
public:
    using Types = CloudPhoneCommunicatorTypes;
    virtual ~CloudPhoneStreamProtocol() = default;

    virtual void didStreamReady(const std::string& /*deviceID*/, int64_t /*rotation*/) {}
    virtual void didReceiveFirstVideoFrame(const std::string& /*deviceID*/, int64_t /*rotation*/) {}
    virtual void didTimeout(const std::string& /*deviceID*/, Types::DeviceTimeoutReason /*reason*/) {}
    virtual void didUpdateNetworkStatus(const std::string& /*deviceID*/, const nlohmann::json& /*status*/) {}
    virtual void didEncounterError(const std::string& /*deviceID*/, int64_t /*code*/) {}
    virtual void didUpdateConnection(const std::string& /*deviceID*/, int64_t /*status*/,
                                     const std::optional<std::string>& /*message*/)
    {
    }
    virtual void didStallDueToPoorNetwork(const std::string& /*deviceID*/) {}
};
