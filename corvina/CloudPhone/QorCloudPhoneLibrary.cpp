#include "QorCloudPhoneLibrary.h"

#include "FileLogger.h"
#include "MainExecutor.h"
#include "QorCloudPhoneDeviceHandle.h"
#include "QorCloudPhoneVideoView.h"
#include "QorDevice.h"
#include "QorDeviceAudioPlayer.h"

QorError QorCloudPhoneLibrary::unavailable(const char* call)
{
    const std::string text = std::string("device library does not offer ") + call + " yet";
    LogVideo(text, LogLevel::warning);
    return QorError{QorError::kDomain, kUnavailableCode, text};
}

void QorCloudPhoneLibrary::sdkInit(const std::string&) { unavailable("sdkInit"); }
void QorCloudPhoneLibrary::sdkCleanup() { unavailable("sdkCleanup"); }

void QorCloudPhoneLibrary::createClient(const QorClientParamsObc& params)
{
    auto client = std::make_shared<QorClientParamsObc>(params);
    if (!client->appKey) {
        client->appKey = "";
    }
    client_ = std::move(client);
}

void QorCloudPhoneLibrary::getDeviceParams(const std::string&, const std::string&, const std::string&,
                                           DeviceParamsCompletion completion)
{
    platform::MainExecutor::Post(
        [completion, error = unavailable("getDeviceParams")] { completion(std::nullopt, error); });
}

std::shared_ptr<CloudPhoneDeviceHandle> QorCloudPhoneLibrary::createDevice(const QorDeviceParamsObc& params,
                                                                           std::weak_ptr<QorDeviceDelegate>,
                                                                           QorError* error)
{
    const auto missing = [](const std::optional<std::string>& text) { return !text || text->empty(); };
    QorError failure = QorError::paramsError();
    if (!missing(params.deviceID) && !missing(params.ipAddress) && !missing(params.uid) && !missing(params.token)) {
        // Connecting a device is the library's next step; a device that cannot connect is refused
        // here rather than handed out as if it would.
        failure = unavailable("createDevice");
    }
    if (error) {
        *error = failure;
    }
    return nullptr;
}

CloudPhoneVideoView* QorCloudPhoneLibrary::makeVideoView(QWidget* parent) { return new QorCloudPhoneVideoView(parent); }

std::shared_ptr<QorDeviceAudioDelegate> QorCloudPhoneLibrary::makeAudioPlayer() { return QorDeviceAudioPlayer::create(); }
