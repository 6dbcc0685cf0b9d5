/*
 * Declares the adapter that lets the session drive a real QorDevice through the
 * CloudPhoneDeviceHandle interface. Each override matches one device call, and the only state is
 * the shared device pointer, so handles are cheap and two of them over one device would act on the
 * same session.
 */
#pragma once

#include <memory>

#include "CloudPhoneDeviceHandle.h"

// A QorDevice behind the session's seam.
class QorCloudPhoneDeviceHandle : public CloudPhoneDeviceHandle {
public:
    // Takes shared ownership of a device that must not be null; the methods do not test for it.
    explicit QorCloudPhoneDeviceHandle(std::shared_ptr<QorDevice> device);
    ~QorCloudPhoneDeviceHandle() override;

    // Hands out the device itself, as another owner: a caller that keeps the result keeps the
    // device alive after the handle is gone.
    std::shared_ptr<QorDevice> device() const override { return device_; }
    const QorDeviceParamsObc& config() const override;
    int64_t rotation() const override;
    void setPlayDelegate(std::weak_ptr<QorDeviceRealPlayDelegate> delegate) override;
    void setAudioDelegate(std::shared_ptr<QorDeviceAudioDelegate> delegate) override;
    // Ends the session on the device but leaves device_ set, so the handle's calls still reach
    // that device object afterwards.
    void close() override;
    void refreshToken(const std::string& token) override;
    void kickoutOther() override;
    void getPreview(const QorSizeObc& size, int32_t quality, int32_t format, PreviewCompletion completion) override;
    // An error in the result means that playback was not started; render must be a
    // QorCloudPhoneVideoView to be accepted.
    std::optional<QorError> startRealPlay(const QorMediaParamsObc& params, CloudPhoneVideoView& render) override;
    void stopRealPlay() override;
    void touchBegin() override;
    void touchMove(const std::vector<QorTouchObc>& touches) override;
    void touchEnd() override;
    void sendFunctionKey(int32_t code, int32_t state) override;
    void sendText(const std::string& text) override;
    void sendClipdata(const std::string& text) override;
    void switchVideoQuality(int32_t bitrateKbps) override;
    void switchIme(int32_t type, const std::optional<std::string>& customIme) override;
    void mute(bool muted) override;
    void switchSystemLocale(const std::string& locale) override;
    void shake() override;
    void transferWithUrl(const std::string& url, Completion completion) override;
    void installWithUrl(const std::string& url, Completion completion) override;
    void sendAdbCommand(const std::string& command, Completion completion) override;
    void sendAdbCommandForResult(const std::string& command, ResultCompletion completion) override;
    void getAppForStart(TextCompletion completion) override;
    void getAppForUninstall(TextCompletion completion) override;
    void getActiveAppPackage(TextCompletion completion) override;
    void getResourceDetail(DictCompletion completion) override;
    void queryDiskDetail(DictCompletion completion) override;
    void transferFileEx(const std::optional<QorTransFileParamObc>& params, Completion completion) override;
    void queryTransFileTask(const std::string& taskID, TransferStatusCompletion completion) override;
    void setBanCamera(bool ban) override;
    void setBanRecord(bool ban) override;
    QorCaptureState cameraState() const override;
    QorCaptureState recordState() const override;

private:
    // Set once in the constructor and not replaced by any method here.
    std::shared_ptr<QorDevice> device_;
};
