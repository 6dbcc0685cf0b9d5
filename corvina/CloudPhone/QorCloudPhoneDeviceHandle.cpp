/*
 * Forwards the session's calls one by one to the QorDevice it shares ownership of, so arguments,
 * callbacks and results pass through without any state kept here. Two calls do more than forward:
 * startRealPlay first recovers the library's own view from the general one, and transferFileEx
 * turns down a request without a URL before it reaches the device.
 */
#include "QorCloudPhoneDeviceHandle.h"

#include "QorCloudPhoneLibrary.h"
#include "QorCloudPhoneVideoView.h"
#include "QorDevice.h"
#include "QorMediaParamsObc.h"

// The device must not be null: every method goes straight through device_ without a test.
// QorCloudPhoneLibrary::createDevice builds a handle only after it has checked that.
QorCloudPhoneDeviceHandle::QorCloudPhoneDeviceHandle(std::shared_ptr<QorDevice> device) : device_(std::move(device)) {}

QorCloudPhoneDeviceHandle::~QorCloudPhoneDeviceHandle() = default;

const QorDeviceParamsObc& QorCloudPhoneDeviceHandle::config() const { return device_->config(); }

// The delegate travels as a weak pointer, so whoever passes it in has to keep it alive for as long
// as play events are wanted.
void QorCloudPhoneDeviceHandle::setPlayDelegate(std::weak_ptr<QorDeviceRealPlayDelegate> delegate)
{
    device_->setPlayDelegate(std::move(delegate));
}

// The device drops its pending completions itself: none runs after this.
void QorCloudPhoneDeviceHandle::close() { device_->close(); }

int64_t QorCloudPhoneDeviceHandle::rotation() const { return device_->rotation(); }

void QorCloudPhoneDeviceHandle::setAudioDelegate(std::shared_ptr<QorDeviceAudioDelegate> delegate)
{
    device_->setAudioDelegate(delegate);
}

// The player's video view is always the library's own (QorCloudPhoneLibrary::makeVideoView).
std::optional<QorError> QorCloudPhoneDeviceHandle::startRealPlay(const QorMediaParamsObc& params,
                                                                 CloudPhoneVideoView& render)
{
    // The seam speaks of the general view type, but the device needs the library view inside it.
    // Another implementation of CloudPhoneVideoView, such as a test double, gets a parameter error
    // as the result and playback is not started.
    auto* view = dynamic_cast<QorCloudPhoneVideoView*>(&render);
    if (view == nullptr) {
        return QorError::paramsError();
    }
    return device_->startRealPlay(params, view->qorView());
}

void QorCloudPhoneDeviceHandle::stopRealPlay() { device_->stopRealPlay(); }

void QorCloudPhoneDeviceHandle::refreshToken(const std::string& token) { device_->refreshToken(token); }
void QorCloudPhoneDeviceHandle::kickoutOther() { device_->kickoutOther(); }

// The completion is moved on to the device, as in the other calls that answer later, so nothing in
// this object has to outlive the request.
void QorCloudPhoneDeviceHandle::getPreview(const QorSizeObc& size, int32_t quality, int32_t format,
                                           PreviewCompletion completion)
{
    device_->getPreview(size, quality, format, std::move(completion));
}

void QorCloudPhoneDeviceHandle::touchBegin() { device_->touchBegin(); }
// The list has to hold every touch that is down and not just the changed one, because
// CloudPhoneTouchView reports a lifted finger by leaving it out.
void QorCloudPhoneDeviceHandle::touchMove(const std::vector<QorTouchObc>& touches) { device_->touchMove(touches); }
void QorCloudPhoneDeviceHandle::touchEnd() { device_->touchEnd(); }
void QorCloudPhoneDeviceHandle::sendFunctionKey(int32_t code, int32_t state) { device_->sendFunctionKey(code, state); }
void QorCloudPhoneDeviceHandle::sendText(const std::string& text) { device_->sendText(text); }
void QorCloudPhoneDeviceHandle::sendClipdata(const std::string& text) { device_->sendClipdata(text); }
void QorCloudPhoneDeviceHandle::switchVideoQuality(int32_t bitrateKbps) { device_->switchVideoQuality(bitrateKbps); }
// An absent custom IME is passed on as absent, so it stays distinct from an empty name.
void QorCloudPhoneDeviceHandle::switchIme(int32_t type, const std::optional<std::string>& customIme)
{
    device_->switchIme(type, customIme);
}
void QorCloudPhoneDeviceHandle::mute(bool muted) { device_->mute(muted); }
void QorCloudPhoneDeviceHandle::switchSystemLocale(const std::string& locale) { device_->switchSystemLocale(locale); }
void QorCloudPhoneDeviceHandle::shake() { device_->shake(); }

void QorCloudPhoneDeviceHandle::transferWithUrl(const std::string& url, Completion completion)
{
    device_->transferWithUrl(url, std::move(completion));
}
void QorCloudPhoneDeviceHandle::installWithUrl(const std::string& url, Completion completion)
{
    device_->installWithUrl(url, std::move(completion));
}
void QorCloudPhoneDeviceHandle::sendAdbCommand(const std::string& command, Completion completion)
{
    device_->sendAdbCommand(command, std::move(completion));
}
void QorCloudPhoneDeviceHandle::sendAdbCommandForResult(const std::string& command, ResultCompletion completion)
{
    // The device has two calls under this name that differ in their completion. Naming the type
    // ResultCompletion picks the one that returns a result; a bare move would leave the choice to
    // overload resolution.
    device_->sendAdbCommand(command, QorDevice::ResultCompletion(std::move(completion)));
}
void QorCloudPhoneDeviceHandle::getAppForStart(TextCompletion completion) { device_->getAppForStart(std::move(completion)); }
void QorCloudPhoneDeviceHandle::getAppForUninstall(TextCompletion completion)
{
    device_->getAppForUninstall(std::move(completion));
}
void QorCloudPhoneDeviceHandle::getActiveAppPackage(TextCompletion completion)
{
    device_->getActiveAppPackage(std::move(completion));
}
void QorCloudPhoneDeviceHandle::getResourceDetail(DictCompletion completion)
{
    device_->getResourceDetail(std::move(completion));
}
void QorCloudPhoneDeviceHandle::queryDiskDetail(DictCompletion completion) { device_->queryDiskDetail(std::move(completion)); }

void QorCloudPhoneDeviceHandle::transferFileEx(const std::optional<QorTransFileParamObc>& params, Completion completion)
{
    // Absent parameters, an absent URL and an empty URL are treated alike. The completion then
    // runs inside this call, before it returns, so a caller must be ready for an answer while it
    // is still issuing the request.
    if (!params || !params->url || params->url->empty()) {
        completion(QorError::paramsError());
        return;
    }
    device_->transferFileEx(params, std::move(completion));
}
void QorCloudPhoneDeviceHandle::queryTransFileTask(const std::string& taskID, TransferStatusCompletion completion)
{
    device_->queryTransFileTask(taskID, std::move(completion));
}

void QorCloudPhoneDeviceHandle::setBanCamera(bool ban) { device_->setBanCamera(ban); }
void QorCloudPhoneDeviceHandle::setBanRecord(bool ban) { device_->setBanRecord(ban); }
QorCaptureState QorCloudPhoneDeviceHandle::cameraState() const { return device_->cameraState(); }
QorCaptureState QorCloudPhoneDeviceHandle::recordState() const { return device_->recordState(); }
