/*
 * Creates the library's objects behind the interfaces the session uses. createClient has to come
 * first, since device parameters and devices are both asked of client_; without it those calls
 * report an error and do not reach the library.
 */
#include "QorCloudPhoneLibrary.h"

#include "FileLogger.h"
#include "MainExecutor.h"
#include "QorClient.h"
#include "QorCloudPhoneDeviceHandle.h"
#include "QorCloudPhoneVideoView.h"
#include "QorDevice.h"
#include "QorDeviceAudioPlayer.h"

// Logs when it is called and not when the error is delivered, so the warning marks the moment of
// the failed request.
QorError QorCloudPhoneLibrary::unavailable(const char* call)
{
    const std::string text = std::string("device library does not offer ") + call + " yet";
    LogVideo(text, LogLevel::warning);
    return QorError{QorError::kDomain, kUnavailableCode, text};
}

void QorCloudPhoneLibrary::sdkInit(const std::string& logPath) { QorClient::sdkInit(logPath); }
void QorCloudPhoneLibrary::sdkCleanup() { QorClient::sdkCleanup(); }

void QorCloudPhoneLibrary::createClient(const QorClientParamsObc& params)
{
    // The client gets its own copy of the parameters, so the caller's object may go away. A second
    // call replaces the client used for later requests.
    client_ = QorClient::init(std::make_shared<QorClientParamsObc>(params));
}

void QorCloudPhoneLibrary::getDeviceParams(const std::string& deviceID, const std::string& uid, const std::string& token,
                                           DeviceParamsCompletion completion)
{
    if (!client_) {
        // Posted even though the answer is known, so the completion does not run inside the
        // caller's own call.
        platform::MainExecutor::Post([completion, error = unavailable("getDeviceParams without a client")] {
            completion(std::nullopt, error);
        });
        return;
    }
    client_->getDeviceParams(deviceID, uid, token,
                             [completion](const QorDeviceParamsObc& params, const std::optional<QorError>& error) {
                                 if (completion) {
                                     completion(params, error);
                                 }
                             });
}

std::shared_ptr<CloudPhoneDeviceHandle> QorCloudPhoneLibrary::createDevice(const QorDeviceParamsObc& params,
                                                                           std::weak_ptr<QorDeviceDelegate> delegate,
                                                                           QorError* error)
{
    if (!client_) {
        if (error) {
            *error = unavailable("createDevice without a client");
        }
        return nullptr;
    }
    std::optional<QorError> failure;
    std::shared_ptr<QorDevice> device = client_->createDevice(params, std::move(delegate), &failure);
    // A device can be missing without an error being filled in; the general code -1 then stands
    // in, so a caller that passed error always finds one.
    if (!device) {
        if (error) {
            *error = failure.value_or(QorError::errorCode(-1));
        }
        return nullptr;
    }
    return std::make_shared<QorCloudPhoneDeviceHandle>(std::move(device));
}

CloudPhoneVideoView* QorCloudPhoneLibrary::makeVideoView(QWidget* parent) { return new QorCloudPhoneVideoView(parent); }

std::shared_ptr<QorDeviceAudioDelegate> QorCloudPhoneLibrary::makeAudioPlayer() { return QorDeviceAudioPlayer::create(); }
