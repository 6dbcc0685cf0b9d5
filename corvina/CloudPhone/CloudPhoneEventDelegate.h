#pragma once

#include <memory>
#include <optional>

#include "QorDeviceDelegate.h"

class CloudPhoneCommunicator;
class SentryService;

// The device delegate that every added device shares: each event becomes one log line, one
// breadcrumb and one call on the handler that the device's window registered while it plays.
class CloudPhoneEventDelegate : public QorDeviceDelegate {
public:
    CloudPhoneEventDelegate(std::weak_ptr<CloudPhoneCommunicator> communicator, SentryService* crashReporting)
        : communicatorRef_(std::move(communicator)), crashReporting_(crashReporting)
    {
    }

    void onKickout(const std::shared_ptr<QorDevice>& device, int64_t reason) override;
    void onReady(const std::shared_ptr<QorDevice>& device) override;
    void onError(const std::shared_ptr<QorDevice>& device, const QorError& error) override { handleError(device, error); }
    // An error event that carries no error object reports code -999.
    void handleError(const std::shared_ptr<QorDevice>& device, const std::optional<QorError>& error);
    void onExceptionStatus(const std::shared_ptr<QorDevice>& device, int64_t status,
                           const std::optional<std::string>& msg) override;
    void onScreenSize(const std::shared_ptr<QorDevice>& device, const QorSizeObc& size) override;
    void onRotation(const std::shared_ptr<QorDevice>& device, int64_t rotation) override;
    void onIMEStatus(const std::shared_ptr<QorDevice>& device, const nlohmann::json& ime) override;
    void onClipData(const std::shared_ptr<QorDevice>& device, const std::string& text) override;
    void onPushMsg(const std::shared_ptr<QorDevice>& device, const std::string& msg) override;
    void onCaptureState(const std::shared_ptr<QorDevice>& device, QorCaptureKind kind, QorCaptureState state) override;

    static constexpr int64_t kNoErrorCode = -999;
    static constexpr int64_t kAuthenticationFailed = 3;

private:
    std::weak_ptr<CloudPhoneCommunicator> communicatorRef_;
    SentryService* crashReporting_;
};
