/*
 * Declares the receiver of the library's play events, which keeps no state of its own for a
 * device: each call names its device, and the handler is looked up afresh through the
 * communicator.
 */
#pragma once

#include <memory>
#include <optional>

#include "CloudPhoneCommunicatorTypes.h"
#include "QorDeviceRealPlayDelegate.h"

class CloudPhoneCommunicator;
class SentryService;

// The play delegate that every playing device shares: each stream event becomes one log line, one
// breadcrumb and one call on the stream handler of the device's window.
class CloudPhoneStreamDelegate : public QorDeviceRealPlayDelegate {
public:
    CloudPhoneStreamDelegate(std::weak_ptr<CloudPhoneCommunicator> communicator, SentryService* crashReporting)
        : communicatorRef_(std::move(communicator)), crashReporting_(crashReporting)
    {
    }

    // Names the one callback this class does not take; a value newly added to Method would count
    // as implemented until it is excluded here.
    bool implements(Method method) const override { return method != Method::OnRealPlayVideoStreamInfoChanged; }
    void onRealPlayReady(const std::shared_ptr<QorDevice>& device) override;
    void onRealPlayStreamTimeout(const std::shared_ptr<QorDevice>& device) override;
    void onRealPlayNoOpTimeout(const std::shared_ptr<QorDevice>& device) override;
    void onRealPlayNetStat(const std::shared_ptr<QorDevice>& device, const nlohmann::json& stat) override;
    void onRealPlayError(const std::shared_ptr<QorDevice>& device, const QorError& error) override
    {
        handleError(device, error);
    }
    // Also takes an empty optional, for an error event without details, which the override above
    // cannot express.
    void handleError(const std::shared_ptr<QorDevice>& device, const std::optional<QorError>& error);
    void onRealPlayExceptionStatus(const std::shared_ptr<QorDevice>& device, int64_t status,
                                   const std::optional<std::string>& msg) override;
    void onRealPlayNetworkStuck(const std::shared_ptr<QorDevice>& device) override;

private:
    void timeout(const std::shared_ptr<QorDevice>& device, const std::string& name,
                 CloudPhoneCommunicatorTypes::DeviceTimeoutReason reason);

    // Weak, so the delegate does not keep the communicator alive.
    std::weak_ptr<CloudPhoneCommunicator> communicatorRef_;
    // Not owned; it is used at every event, so a given service must outlive the delegate.
    SentryService* crashReporting_;
};
