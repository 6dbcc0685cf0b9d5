#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "QorError.h"
#include "QorSizeObc.h"

class QorDevice;
enum class QorCaptureKind;
enum class QorCaptureState;

// Events of one device, on the main queue and only while the device is registered. Only
// onKickout is required; the others are sent when implements() answers true for them.
class QorDeviceDelegate {
public:
    enum class Method {
        OnReady, OnError, OnExceptionStatus, OnScreenSize, OnRotation, OnIMEStatus, OnClipData, OnPushMsg,
        OnFrontPackage, OnCaptureState
    };

    virtual ~QorDeviceDelegate() = default;
    virtual bool implements(Method) const { return true; }

    virtual void onKickout(const std::shared_ptr<QorDevice>& device, int64_t reason) = 0;
    virtual void onReady(const std::shared_ptr<QorDevice>& /*device*/) {}
    virtual void onError(const std::shared_ptr<QorDevice>& /*device*/, const QorError& /*error*/) {}
    virtual void onExceptionStatus(const std::shared_ptr<QorDevice>& /*device*/, int64_t /*status*/,
                                   const std::optional<std::string>& /*msg*/)
    {
    }
    virtual void onScreenSize(const std::shared_ptr<QorDevice>& /*device*/, const QorSizeObc& /*size*/) {}
    virtual void onRotation(const std::shared_ptr<QorDevice>& /*device*/, int64_t /*rotation*/) {}
    virtual void onIMEStatus(const std::shared_ptr<QorDevice>& /*device*/, const nlohmann::json& /*ime*/) {}
    virtual void onClipData(const std::shared_ptr<QorDevice>& /*device*/, const std::string& /*text*/) {}
    virtual void onPushMsg(const std::shared_ptr<QorDevice>& /*device*/, const std::string& /*msg*/) {}
    virtual void onFrontPackage(const std::shared_ptr<QorDevice>& /*device*/, const std::string& /*package*/) {}
    // The device's camera or microphone request changed state (QorDevice::cameraState and
    // recordState): a prompt for consent while requested, an indicator while capturing.
    virtual void onCaptureState(const std::shared_ptr<QorDevice>& /*device*/, QorCaptureKind /*kind*/,
                                QorCaptureState /*state*/)
    {
    }
};
