#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "QorDeviceParamsObc.h"
#include "QorDeviceTouchDelegate.h"
#include "QorError.h"
#include "QorImageObc.h"
#include "QorMediaParamsObc.h"
#include "QorSizeObc.h"
#include "QorTransFileParamObc.h"
#include "QorTransFileStatusObc.h"

class CloudPhoneVideoView;
class QorDevice;
class QorDeviceAudioDelegate;
class QorDeviceRealPlayDelegate;
enum class QorCaptureState;

// One device connection of the device library, as the cloud-phone session uses it. Main thread
// only; every completion runs once on the main queue, and none after close().
class CloudPhoneDeviceHandle : public QorDeviceTouchDelegate {
public:
    using Completion = std::function<void(std::optional<QorError>)>;
    using TextCompletion = std::function<void(std::optional<std::string>, std::optional<QorError>)>;
    using ResultCompletion = std::function<void(std::optional<QorError>, std::optional<std::string>)>;
    using DictCompletion = std::function<void(std::optional<nlohmann::json>, std::optional<QorError>)>;
    using PreviewCompletion = std::function<void(std::optional<QorImageObc>, std::optional<QorError>)>;
    using TransferStatusCompletion =
        std::function<void(std::optional<QorTransFileStatusObc>, std::optional<QorError>)>;

    // The library's device object: the first argument of every delegate message about it.
    virtual std::shared_ptr<QorDevice> device() const = 0;
    virtual const QorDeviceParamsObc& config() const = 0;
    // The device's last report: 0 before the first one, -1 when it reported none known.
    virtual int64_t rotation() const = 0;
    virtual void setPlayDelegate(std::weak_ptr<QorDeviceRealPlayDelegate> delegate) = 0;
    virtual void setAudioDelegate(std::shared_ptr<QorDeviceAudioDelegate> delegate) = 0;

    virtual void close() = 0;
    virtual void refreshToken(const std::string& token) = 0;
    virtual void kickoutOther() = 0;
    // format: 0 jpeg, 1 webP, 2 png.
    virtual void getPreview(const QorSizeObc& size, int32_t quality, int32_t format, PreviewCompletion completion) = 0;

    // An error when the capture or client size is missing; later failures reach the play delegate.
    virtual std::optional<QorError> startRealPlay(const QorMediaParamsObc& params, CloudPhoneVideoView& render) = 0;
    virtual void stopRealPlay() = 0;

    // code 1-14, state 0 press and release, 1 down, 2 up.
    virtual void sendFunctionKey(int32_t code, int32_t state) = 0;
    virtual void sendText(const std::string& text) = 0;
    virtual void sendClipdata(const std::string& text) = 0;
    virtual void switchVideoQuality(int32_t bitrateKbps) = 0;
    virtual void switchIme(int32_t type, const std::optional<std::string>& customIme) = 0;
    virtual void mute(bool muted) = 0;
    virtual void switchSystemLocale(const std::string& locale) = 0;
    virtual void shake() = 0;
    virtual void transferWithUrl(const std::string& url, Completion completion) = 0;
    virtual void installWithUrl(const std::string& url, Completion completion) = 0;
    virtual void sendAdbCommand(const std::string& command, Completion completion) = 0;
    virtual void sendAdbCommandForResult(const std::string& command, ResultCompletion completion) = 0;
    virtual void getAppForStart(TextCompletion completion) = 0;
    virtual void getAppForUninstall(TextCompletion completion) = 0;
    virtual void getActiveAppPackage(TextCompletion completion) = 0;
    virtual void getResourceDetail(DictCompletion completion) = 0;
    virtual void queryDiskDetail(DictCompletion completion) = 0;
    // The device fetches params.url under params.taskID (and installs it for type 1). Absent
    // parameters or an empty url: the completion runs inside the call with code 2; otherwise later
    // on the main queue, without an error once the device took the task.
    virtual void transferFileEx(const std::optional<QorTransFileParamObc>& params, Completion completion) = 0;
    virtual void queryTransFileTask(const std::string& taskID, TransferStatusCompletion completion) = 0;

    // The host's camera ("camera") and microphone ("record"): banned from the start, so that a
    // request of the device waits until the user allows it. Banning again stops a capture and keeps
    // the request. A change of state reaches the device's delegate (onCaptureState).
    virtual void setBanCamera(bool ban) = 0;
    virtual void setBanRecord(bool ban) = 0;
    virtual QorCaptureState cameraState() const = 0;
    virtual QorCaptureState recordState() const = 0;
};
