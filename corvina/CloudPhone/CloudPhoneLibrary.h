#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QorClientParamsObc.h"
#include "QorDeviceParamsObc.h"
#include "QorError.h"

class CloudPhoneDeviceHandle;
class CloudPhoneVideoView;
class QWidget;
class QorDeviceAudioDelegate;
class QorDeviceDelegate;

// The one door of the cloud-phone session into the device library: set-up and shutdown, the
// library client, device creation, and the factories of the video view and the audio player.
// Main thread only; completions run once on the main queue.
class CloudPhoneLibrary {
public:
    using DeviceParamsCompletion = std::function<void(std::optional<QorDeviceParamsObc>, std::optional<QorError>)>;

    virtual ~CloudPhoneLibrary() = default;

    virtual void sdkInit(const std::string& logPath) = 0;
    virtual void sdkCleanup() = 0;
    // Registers a library client; it replaces the one made before.
    virtual void createClient(const QorClientParamsObc& params) = 0;
    // Asks the address service for the device's public address.
    virtual void getDeviceParams(const std::string& deviceID, const std::string& uid, const std::string& token,
                                 DeviceParamsCompletion completion) = 0;
    // Null and *error set (when given) for incomplete parameters (code 2) or a refused device.
    virtual std::shared_ptr<CloudPhoneDeviceHandle> createDevice(const QorDeviceParamsObc& params,
                                                                 std::weak_ptr<QorDeviceDelegate> delegate,
                                                                 QorError* error) = 0;
    virtual CloudPhoneVideoView* makeVideoView(QWidget* parent) = 0;
    // One player serves every playing device.
    virtual std::shared_ptr<QorDeviceAudioDelegate> makeAudioPlayer() = 0;
};
