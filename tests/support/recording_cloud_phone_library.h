#pragma once

// A recording fake of the device library behind the cloud-phone seam: every call becomes one line
// in a shared log, answers and delegate events are scripted and delivered on the main queue, and
// nothing of a device arrives after its close(). Its video view paints a QImage turned by the
// player's angle and runs the first-frame block when told that a frame was decoded.

#include <QImage>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CloudPhoneDeviceHandle.h"
#include "CloudPhoneLibrary.h"
#include "CloudPhoneVideoView.h"
#include "QorDeviceDelegate.h"
#include "QorDeviceRealPlayDelegate.h"

namespace testsupport {

class FakeVideoView : public CloudPhoneVideoView {
public:
    explicit FakeVideoView(QWidget* parent = nullptr) : CloudPhoneVideoView(parent) {}

    void setOnFirstVideoFrame(std::function<void()> block) override { firstFrameBlock_ = std::move(block); }
    void setRotationDegrees(double degrees) override;
    double rotationDegrees() const override { return degrees_; }
    int fps() const override { return fps_; }
    int netFps() const override { return netFps_; }

    // Shows `picture` as a decoded frame; the first one runs the first-frame block once, on a
    // later turn of the main queue, as the library does.
    void showFrame(QImage picture);
    void setRates(int fps, int netFps) { fps_ = fps; netFps_ = netFps; }
    int rotationCalls() const { return rotationCalls_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::function<void()> firstFrameBlock_;
    QImage picture_;
    double degrees_ = 0;
    int rotationCalls_ = 0;
    int fps_ = 0;
    int netFps_ = 0;
};

class RecordingDeviceHandle : public CloudPhoneDeviceHandle {
public:
    RecordingDeviceHandle(QorDeviceParamsObc params, std::vector<std::string>* log);

    std::shared_ptr<QorDevice> device() const override { return device_; }
    const QorDeviceParamsObc& config() const override;
    int64_t rotation() const override { return rotation_; }
    void setPlayDelegate(std::weak_ptr<QorDeviceRealPlayDelegate> delegate) override;
    void setAudioDelegate(std::shared_ptr<QorDeviceAudioDelegate> delegate) override;
    void close() override;
    void refreshToken(const std::string& token) override;
    void kickoutOther() override;
    void getPreview(const QorSizeObc& size, int32_t quality, int32_t format, PreviewCompletion completion) override;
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
    // Recorded as "setBanCamera 0"; the states are the scripted ones below.
    void setBanCamera(bool ban) override;
    void setBanRecord(bool ban) override;
    QorCaptureState cameraState() const override { return cameraCapture; }
    QorCaptureState recordState() const override { return recordCapture; }

    bool isOpen() const { return *open_; }
    void setRotation(int64_t rotation) { rotation_ = rotation; }
    std::shared_ptr<QorDeviceRealPlayDelegate> playDelegate() const { return playDelegate_.lock(); }
    std::shared_ptr<QorDeviceAudioDelegate> audioDelegate() const { return audioDelegate_; }

    // Scripted answers: an error for a call by name, texts, dictionaries and the preview.
    std::map<std::string, QorError> failures;
    std::map<std::string, std::string> texts;
    std::map<std::string, nlohmann::json> dictionaries;
    std::optional<QorImageObc> preview;
    // Answers of queryTransFileTask by task id; a task not listed gets neither status nor error.
    std::map<std::string, QorTransFileStatusObc> transferStatuses;
    // Off: touch calls are only counted (the benchmark measures the caller, not this log).
    // What cameraState() and recordState() answer (None, as a device that asked nothing).
    QorCaptureState cameraCapture{};
    QorCaptureState recordCapture{};
    bool recordTouches = true;
    uint64_t touchCalls = 0;

    // Runs `event` with the play delegate on the main queue, if the device is still open then.
    void emitPlay(std::function<void(QorDeviceRealPlayDelegate&, const std::shared_ptr<QorDevice>&)> event);
    // Runs a completion on the main queue, if the device is still open then.
    void answer(std::function<void()> task) const;
    std::optional<QorError> failure(const std::string& call) const;

private:
    void record(std::string line) const { log_->push_back(std::move(line)); }

    std::shared_ptr<QorDevice> device_;
    std::vector<std::string>* log_;
    std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
    int64_t rotation_ = -1;
    std::weak_ptr<QorDeviceRealPlayDelegate> playDelegate_;
    std::shared_ptr<QorDeviceAudioDelegate> audioDelegate_;
};

class RecordingCloudPhoneLibrary : public CloudPhoneLibrary {
public:
    void sdkInit(const std::string& logPath) override;
    void sdkCleanup() override;
    void createClient(const QorClientParamsObc& params) override;
    void getDeviceParams(const std::string& deviceID, const std::string& uid, const std::string& token,
                         DeviceParamsCompletion completion) override;
    std::shared_ptr<CloudPhoneDeviceHandle> createDevice(const QorDeviceParamsObc& params,
                                                         std::weak_ptr<QorDeviceDelegate> delegate,
                                                         QorError* error) override;
    CloudPhoneVideoView* makeVideoView(QWidget* parent) override;
    std::shared_ptr<QorDeviceAudioDelegate> makeAudioPlayer() override;

    // The device made for `deviceID` last; null when none was.
    std::shared_ptr<RecordingDeviceHandle> device(const std::string& deviceID) const;
    // Runs `event` with the device's delegate on the main queue, if the device is still open and
    // the delegate alive then.
    void emitEvent(const std::string& deviceID,
              std::function<void(QorDeviceDelegate&, const std::shared_ptr<QorDevice>&)> event);

    std::vector<std::string> calls;
    std::optional<QorClientParamsObc> client;
    // Scripted answers.
    std::optional<QorError> deviceParamsError;
    bool deviceParamsEmpty = false;  // answer with neither parameters nor an error
    std::optional<std::string> deviceAddress;  // "host:port" answered by getDeviceParams
    std::optional<QorError> createDeviceError;
    std::vector<QPointer<FakeVideoView>> videoViews;

private:
    std::map<std::string, std::pair<std::shared_ptr<RecordingDeviceHandle>, std::weak_ptr<QorDeviceDelegate>>> devices_;
};

}  // namespace testsupport
