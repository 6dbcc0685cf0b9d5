#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CloudPhoneValueTypes.h"

using DeviceOptions = CloudPhoneValueTypes::DeviceOptions;
using SnapshotOptions = CloudPhoneValueTypes::SnapshotOptions;
using SnapshotInfo = CloudPhoneValueTypes::SnapshotInfo;
using TransferFileParams = CloudPhoneValueTypes::TransferFileParams;
using TransferFileStatus = CloudPhoneValueTypes::TransferFileStatus;
using DeviceError = CloudPhoneValueTypes::DeviceError;

// The cloud-phone session as the web bridge and key mapping use it. Device ids are decimal texts.
// Every completion runs on the main queue.
class ICloudPhoneCommunicator {
public:
    virtual ~ICloudPhoneCommunicator() = default;

    // False for an id already added or when no user identity is known.
    virtual void add(const std::string& deviceId, const std::optional<DeviceOptions>& options,
                     const std::optional<std::string>& userId, const std::optional<std::string>& userToken,
                     std::function<void(bool)> completion) = 0;
    virtual void remove(const std::string& deviceId) = 0;
    virtual void refreshUserToken() = 0;
    virtual void closeAllDevicesIfNotPlaying() = 0;
    virtual std::vector<std::string> deviceIds() const = 0;
    virtual bool isPlaying(const std::string& deviceId) const = 0;

    // An error text when the device is not added or the capture failed.
    virtual void captureSnapshot(const std::string& deviceId, const SnapshotOptions& options,
                                 std::function<void(std::optional<SnapshotInfo>, std::optional<std::string> error)>
                                     completion) = 0;
    virtual void copyTextToPasteboard(const std::string& text, const std::string& deviceId) = 0;
    virtual void fetchActivePackageName(
        const std::string& deviceId,
        std::function<void(std::optional<std::string> package, std::optional<std::string> error)> completion) = 0;

    // A device not added: the device-not-found error (code -1) for the operation's name, later on
    // the main queue like every other answer.
    virtual void transferFileEx(const std::string& deviceId, const TransferFileParams& params,
                                std::function<void(std::optional<DeviceError>)> completion) = 0;
    virtual void queryTransFileTask(
        const std::string& deviceId, const std::string& taskId,
        std::function<void(std::optional<TransferFileStatus>, std::optional<DeviceError>)> completion) = 0;

    virtual void startInputSync(const std::string& mainDeviceId, const std::vector<std::string>& group) = 0;
    virtual void setInputSyncEnabled(bool enabled) = 0;
    virtual void stopInputSync() = 0;

    // Points are in the player's touch view; simulated indices are 1 to 9.
    virtual void simulateTap(const std::string& deviceId, double x, double y) = 0;
    virtual void simulateTouchDown(const std::string& deviceId, double x, double y, int index) = 0;
    virtual void simulateTouchMove(const std::string& deviceId, double x, double y, int index) = 0;
    virtual void simulateTouchUp(const std::string& deviceId, double x, double y, int index) = 0;
    virtual void cancelSimulatedTouches(const std::string& deviceId) = 0;
};
