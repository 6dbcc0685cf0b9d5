#include "QorCloudPhoneDeviceHandle.h"

#include "MainExecutor.h"
#include "QorCloudPhoneLibrary.h"
#include "QorDevice.h"

QorCloudPhoneDeviceHandle::QorCloudPhoneDeviceHandle(std::shared_ptr<QorDevice> device) : device_(std::move(device)) {}

QorCloudPhoneDeviceHandle::~QorCloudPhoneDeviceHandle() = default;

const QorDeviceParamsObc& QorCloudPhoneDeviceHandle::config() const { return device_->config(); }

void QorCloudPhoneDeviceHandle::setPlayDelegate(std::weak_ptr<QorDeviceRealPlayDelegate> delegate)
{
    device_->setPlayDelegate(std::move(delegate));
}

void QorCloudPhoneDeviceHandle::close()
{
    *open_ = false;
    device_->close();
}

void QorCloudPhoneDeviceHandle::answer(std::function<void()> task) const
{
    platform::MainExecutor::Post([open = open_, task = std::move(task)] {
        if (*open) {
            task();
        }
    });
}

// The device calls below are not offered by the device library yet: each is logged and, where a
// caller waits for an answer, answered with the library's unavailable error.
void QorCloudPhoneDeviceHandle::setAudioDelegate(std::shared_ptr<QorDeviceAudioDelegate>)
{
    QorCloudPhoneLibrary::unavailable("setAudioDelegate");
}
void QorCloudPhoneDeviceHandle::refreshToken(const std::string&) { QorCloudPhoneLibrary::unavailable("refreshToken"); }
void QorCloudPhoneDeviceHandle::kickoutOther() { QorCloudPhoneLibrary::unavailable("kickoutOther"); }

void QorCloudPhoneDeviceHandle::getPreview(const QorSizeObc&, int32_t, int32_t, PreviewCompletion completion)
{
    answer([completion, error = QorCloudPhoneLibrary::unavailable("getPreview")] { completion(std::nullopt, error); });
}

std::optional<QorError> QorCloudPhoneDeviceHandle::startRealPlay(const QorMediaParamsObc& params, CloudPhoneVideoView&)
{
    if (!params.captureSize || !params.clientSize) {
        return QorError::paramsError();
    }
    return QorCloudPhoneLibrary::unavailable("startRealPlay");
}

void QorCloudPhoneDeviceHandle::stopRealPlay() { QorCloudPhoneLibrary::unavailable("stopRealPlay"); }
void QorCloudPhoneDeviceHandle::touchBegin() { QorCloudPhoneLibrary::unavailable("touchBegin"); }
void QorCloudPhoneDeviceHandle::touchMove(const std::vector<QorTouchObc>&)
{
    QorCloudPhoneLibrary::unavailable("touchMove");
}
void QorCloudPhoneDeviceHandle::touchEnd() { QorCloudPhoneLibrary::unavailable("touchEnd"); }
void QorCloudPhoneDeviceHandle::sendFunctionKey(int32_t, int32_t) { QorCloudPhoneLibrary::unavailable("sendFunctionKey"); }
void QorCloudPhoneDeviceHandle::sendText(const std::string&) { QorCloudPhoneLibrary::unavailable("sendText"); }
void QorCloudPhoneDeviceHandle::sendClipdata(const std::string&) { QorCloudPhoneLibrary::unavailable("sendClipdata"); }
void QorCloudPhoneDeviceHandle::switchVideoQuality(int32_t) { QorCloudPhoneLibrary::unavailable("switchVideoQuality"); }
void QorCloudPhoneDeviceHandle::switchIme(int32_t, const std::optional<std::string>&)
{
    QorCloudPhoneLibrary::unavailable("switchIme");
}
void QorCloudPhoneDeviceHandle::mute(bool) { QorCloudPhoneLibrary::unavailable("mute"); }
void QorCloudPhoneDeviceHandle::switchSystemLocale(const std::string&)
{
    QorCloudPhoneLibrary::unavailable("switchSystemLocale");
}
void QorCloudPhoneDeviceHandle::shake() { QorCloudPhoneLibrary::unavailable("shake"); }

void QorCloudPhoneDeviceHandle::transferWithUrl(const std::string&, Completion completion)
{
    answer([completion, error = QorCloudPhoneLibrary::unavailable("transferWithUrl")] { completion(error); });
}
void QorCloudPhoneDeviceHandle::installWithUrl(const std::string&, Completion completion)
{
    answer([completion, error = QorCloudPhoneLibrary::unavailable("installWithUrl")] { completion(error); });
}
void QorCloudPhoneDeviceHandle::sendAdbCommand(const std::string&, Completion completion)
{
    answer([completion, error = QorCloudPhoneLibrary::unavailable("sendAdbCommand")] { completion(error); });
}
void QorCloudPhoneDeviceHandle::sendAdbCommandForResult(const std::string&, ResultCompletion completion)
{
    answer([completion, error = QorCloudPhoneLibrary::unavailable("sendAdbCommand")] {
        completion(error, std::nullopt);
    });
}
void QorCloudPhoneDeviceHandle::getAppForStart(TextCompletion completion)
{
    answer([completion, error = QorCloudPhoneLibrary::unavailable("getAppForStart")] { completion(std::nullopt, error); });
}
void QorCloudPhoneDeviceHandle::getAppForUninstall(TextCompletion completion)
{
    answer([completion, error = QorCloudPhoneLibrary::unavailable("getAppForUninstall")] {
        completion(std::nullopt, error);
    });
}
void QorCloudPhoneDeviceHandle::getActiveAppPackage(TextCompletion completion)
{
    answer([completion, error = QorCloudPhoneLibrary::unavailable("getActiveAppPackage")] {
        completion(std::nullopt, error);
    });
}
void QorCloudPhoneDeviceHandle::getResourceDetail(DictCompletion completion)
{
    answer([completion, error = QorCloudPhoneLibrary::unavailable("getResourceDetail")] {
        completion(std::nullopt, error);
    });
}
void QorCloudPhoneDeviceHandle::queryDiskDetail(DictCompletion completion)
{
    answer([completion, error = QorCloudPhoneLibrary::unavailable("queryDiskDetail")] { completion(std::nullopt, error); });
}

void QorCloudPhoneDeviceHandle::transferFileEx(const std::optional<QorTransFileParamObc>& params, Completion completion)
{
    if (!params || !params->url || params->url->empty()) {
        completion(QorError::paramsError());
        return;
    }
    answer([completion, error = QorCloudPhoneLibrary::unavailable("transferFileEx")] { completion(error); });
}
void QorCloudPhoneDeviceHandle::queryTransFileTask(const std::string&, TransferStatusCompletion completion)
{
    answer([completion, error = QorCloudPhoneLibrary::unavailable("queryTransFileTask")] {
        completion(std::nullopt, error);
    });
}
