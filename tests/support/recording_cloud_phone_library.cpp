/*
 * Stands in for the device library in tests: a call on the library or on one of its device handles
 * becomes a line of text in the library's `calls`, and results come from members the test fills
 * beforehand. Handles write into that same list through a pointer, so lines of several devices and
 * of the library stay in one order. Results with a completion go through
 * RecordingDeviceHandle::answer(), which posts to the main queue and drops the task if the device
 * has been closed by then. A test must therefore pump the main queue before it checks an answer or
 * an emitted event.
 */
#include "recording_cloud_phone_library.h"

#include <QPainter>

#include <cmath>
#include <sstream>

#include "MainExecutor.h"
#include "QorDevice.h"
#include "QorDeviceAudioDelegate.h"

namespace testsupport {

namespace {

// Touches keep the order of the list: one touch with index 0 at 10, 20 gives "touchMove 0:10,20",
// and an empty list gives "touchMove" alone.
std::string Touches(const std::vector<QorTouchObc>& touches)
{
    std::ostringstream out;
    out << "touchMove";
    for (const auto& touch : touches) {
        out << ' ' << touch.index << ':' << touch.x << ',' << touch.y;
    }
    return out.str();
}

std::string Opt(const std::optional<std::string>& text) { return text.value_or("<none>"); }

}  // namespace

// ---- video view

void FakeVideoView::setRotationDegrees(double degrees)
{
    degrees_ = degrees;
    // Counts calls, not changes: setting the same angle twice adds two.
    ++rotationCalls_;
    update();
}

void FakeVideoView::showFrame(QImage picture)
{
    picture_ = std::move(picture);
    update();
    if (auto block = std::move(firstFrameBlock_)) {
        // A moved-from std::function is not guaranteed to be empty, so it is cleared here;
        // otherwise the next frame could run the block again. A block set later runs with the
        // frame that follows it.
        firstFrameBlock_ = nullptr;
        platform::MainExecutor::Post(std::move(block));
    }
}

void FakeVideoView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (picture_.isNull()) {
        return;
    }
    // fmod keeps the sign of the angle, hence the correction below: -90 stays -90 and becomes 270,
    // while 450 becomes 90. The result is exact for whole quarter turns, so comparing with ==
    // works.
    double r = std::fmod(degrees_, 360.0);
    if (r < 0) {
        r += 360.0;
    }
    // The picture's rectangle before the turn: at a quarter turn its sides are swapped, so that
    // the turned picture covers the view.
    QSizeF drawn = size();
    if (r == 90 || r == 270) {
        drawn.transpose();
    }
    // With the origin in the middle of the view, the turn is about the centre. A 300x600 view at
    // 90 degrees draws into a 600x300 rectangle from (-300, -150), which covers 300x600 once
    // turned. QPainter turns clockwise for positive angles, hence the minus sign.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(-degrees_);  // counter-clockwise on screen
    // The picture is stretched to the rectangle; its own proportions are not kept.
    painter.drawImage(QRectF(-drawn.width() / 2.0, -drawn.height() / 2.0, drawn.width(), drawn.height()), picture_);
}

// ---- device

RecordingDeviceHandle::RecordingDeviceHandle(QorDeviceParamsObc params, std::vector<std::string>* log)
    : device_(std::make_shared<QorDevice>()), log_(log)
{
    // The parameters live in the QorDevice, where config() reads them back. The log is only
    // borrowed, so its owner must outlive any use of this handle that records a line.
    device_->setConfig(std::move(params));
}

const QorDeviceParamsObc& RecordingDeviceHandle::config() const { return device_->config(); }

// The key is the bare method name, without the arguments that the log line carries. An entry is
// not used up: it fails each later call of that name until the test removes it.
std::optional<QorError> RecordingDeviceHandle::failure(const std::string& call) const
{
    const auto it = failures.find(call);
    return it == failures.end() ? std::nullopt : std::optional<QorError>(it->second);
}

void RecordingDeviceHandle::answer(std::function<void()> task) const
{
    // The task holds the shared flag and not `this`, so it can run after the handle is gone. The
    // flag is read when the task runs, not when it is posted: a close() in between drops the
    // answer.
    platform::MainExecutor::Post([open = open_, task = std::move(task)] {
        if (*open) {
            task();
        }
    });
}

void RecordingDeviceHandle::emitPlay(
    std::function<void(QorDeviceRealPlayDelegate&, const std::shared_ptr<QorDevice>&)> event)
{
    // The delegate is taken at the time of the call, so a later setPlayDelegate() does not
    // redirect events already queued. It is held weakly, and an event whose delegate has died by
    // then is dropped.
    answer([delegate = playDelegate_, device = device_, event = std::move(event)] {
        if (auto target = delegate.lock()) {
            event(*target, device);
        }
    });
}

void RecordingDeviceHandle::setPlayDelegate(std::weak_ptr<QorDeviceRealPlayDelegate> delegate)
{
    // The line is made before the move, which would leave `delegate` empty and log "none" for a
    // live one. A delegate that has already died is logged as "none" too.
    record(delegate.expired() ? "setPlayDelegate none" : "setPlayDelegate");
    playDelegate_ = std::move(delegate);
}

void RecordingDeviceHandle::setAudioDelegate(std::shared_ptr<QorDeviceAudioDelegate> delegate)
{
    record(delegate ? "setAudioDelegate" : "setAudioDelegate none");
    // Unlike the play delegate, this one is held strongly and lives at least as long as it stays
    // set here.
    audioDelegate_ = std::move(delegate);
}

void RecordingDeviceHandle::close()
{
    // Clearing the flag below also reaches tasks already queued, since they share it. The
    // delegates stay set, and the library's device() still finds the closed handle.
    record("close " + Opt(config().deviceID));
    *open_ = false;
}

// Recording does not look at the open flag, so a command sent after close() still appears in the
// log.
void RecordingDeviceHandle::refreshToken(const std::string& token) { record("refreshToken " + token); }
void RecordingDeviceHandle::kickoutOther() { record("kickoutOther"); }

void RecordingDeviceHandle::getPreview(const QorSizeObc& size, int32_t quality, int32_t format,
                                       PreviewCompletion completion)
{
    record("getPreview " + std::to_string(size.width) + "x" + std::to_string(size.height) + " " +
           std::to_string(quality) + " " + std::to_string(format));
    // The error and the picture are copied now; changing the script after the call does not alter
    // this answer. A scripted error hides the picture, and with neither scripted both arguments
    // are empty.
    answer([completion, error = failure("getPreview"), image = preview] {
        completion(error ? std::nullopt : image, error);
    });
}

std::optional<QorError> RecordingDeviceHandle::startRealPlay(const QorMediaParamsObc& params, CloudPhoneVideoView&)
{
    // Recorded before the check, so a refused start is in the log as well.
    record("startRealPlay " + dictionaryFromObject(&params).dump());
    // Both sizes are required, and their absence wins over a scripted failure. The result is
    // returned at once, with no error meaning success. The view is not touched: a test shows
    // frames itself through showFrame().
    if (!params.captureSize || !params.clientSize) {
        return QorError::paramsError();
    }
    return failure("startRealPlay");
}

void RecordingDeviceHandle::stopRealPlay() { record("stopRealPlay"); }

void RecordingDeviceHandle::touchBegin()
{
    ++touchCalls;
    if (recordTouches) {
        record("touchBegin");
    }
}

void RecordingDeviceHandle::touchMove(const std::vector<QorTouchObc>& touches)
{
    ++touchCalls;
    // The text is built only when it is recorded, so with recording off a move costs no more than
    // the counter.
    if (recordTouches) {
        record(Touches(touches));
    }
}

void RecordingDeviceHandle::touchEnd()
{
    ++touchCalls;
    if (recordTouches) {
        record("touchEnd");
    }
}

void RecordingDeviceHandle::sendFunctionKey(int32_t code, int32_t state)
{
    record("sendFunctionKey " + std::to_string(code) + " " + std::to_string(state));
}
void RecordingDeviceHandle::sendText(const std::string& text) { record("sendText " + text); }
void RecordingDeviceHandle::sendClipdata(const std::string& text) { record("sendClipdata " + text); }
void RecordingDeviceHandle::switchVideoQuality(int32_t kbps) { record("switchVideoQuality " + std::to_string(kbps)); }
void RecordingDeviceHandle::switchIme(int32_t type, const std::optional<std::string>& customIme)
{
    record("switchIme " + std::to_string(type) + " " + Opt(customIme));
}
void RecordingDeviceHandle::mute(bool muted) { record(muted ? "mute true" : "mute false"); }
void RecordingDeviceHandle::switchSystemLocale(const std::string& locale) { record("switchSystemLocale " + locale); }
void RecordingDeviceHandle::shake() { record("shake"); }

void RecordingDeviceHandle::transferWithUrl(const std::string& url, Completion completion)
{
    record("transferWithUrl " + url);
    answer([completion, error = failure("transferWithUrl")] { completion(error); });
}

void RecordingDeviceHandle::installWithUrl(const std::string& url, Completion completion)
{
    record("installWithUrl " + url);
    answer([completion, error = failure("installWithUrl")] { completion(error); });
}

void RecordingDeviceHandle::sendAdbCommand(const std::string& command, Completion completion)
{
    record("sendAdbCommand " + command);
    answer([completion, error = failure("sendAdbCommand")] { completion(error); });
}

void RecordingDeviceHandle::sendAdbCommandForResult(const std::string& command, ResultCompletion completion)
{
    record("sendAdbCommandForResult " + command);
    const auto text = texts.find("sendAdbCommandForResult");
    // This completion takes the error first and the text second, the reverse of the text and
    // dictionary queries below. An error wins over a scripted text.
    answer([completion, error = failure("sendAdbCommandForResult"),
            result = text == texts.end() ? std::nullopt : std::optional<std::string>(text->second)] {
        completion(error, error ? std::nullopt : result);
    });
}

namespace {

// Answers with the scripted value of `call` (none when it is scripted to fail) and its error.
template <class Value, class Completion>
void AnswerWith(const RecordingDeviceHandle& handle, const std::string& call,
                const std::map<std::string, Value>& answers, Completion completion)
{
    // Three outcomes are possible: an error alone, a value alone, or neither when nothing is
    // scripted for `call`. Both lookups happen now, so later changes to the maps do not reach an
    // answer already queued.
    const std::optional<QorError> error = handle.failure(call);
    std::optional<Value> result;
    if (const auto it = answers.find(call); !error && it != answers.end()) {
        result = it->second;
    }
    handle.answer([completion, result, error] { completion(result, error); });
}

}  // namespace

void RecordingDeviceHandle::getAppForStart(TextCompletion completion)
{
    record("getAppForStart");
    AnswerWith(*this, "getAppForStart", texts, std::move(completion));
}
void RecordingDeviceHandle::getAppForUninstall(TextCompletion completion)
{
    record("getAppForUninstall");
    AnswerWith(*this, "getAppForUninstall", texts, std::move(completion));
}
void RecordingDeviceHandle::getActiveAppPackage(TextCompletion completion)
{
    record("getActiveAppPackage");
    AnswerWith(*this, "getActiveAppPackage", texts, std::move(completion));
}
void RecordingDeviceHandle::getResourceDetail(DictCompletion completion)
{
    record("getResourceDetail");
    AnswerWith(*this, "getResourceDetail", dictionaries, std::move(completion));
}
void RecordingDeviceHandle::queryDiskDetail(DictCompletion completion)
{
    record("queryDiskDetail");
    AnswerWith(*this, "queryDiskDetail", dictionaries, std::move(completion));
}

// ---- library

void RecordingCloudPhoneLibrary::sdkInit(const std::string& logPath) { calls.push_back("sdkInit " + logPath); }
void RecordingCloudPhoneLibrary::sdkCleanup() { calls.push_back("sdkCleanup"); }

void RecordingCloudPhoneLibrary::createClient(const QorClientParamsObc& params)
{
    calls.push_back("createClient " + dictionaryFromObject(&params).dump());
    // Only the parameters of the latest call are kept here; the earlier ones remain in the log.
    client = params;
}

void RecordingCloudPhoneLibrary::getDeviceParams(const std::string& deviceID, const std::string& uid,
                                                 const std::string& token, DeviceParamsCompletion completion)
{
    calls.push_back("getDeviceParams " + deviceID + " " + uid);
    QorDeviceParamsObc params;
    params.deviceID = deviceID;
    params.uid = uid;
    params.token = token;
    if (deviceAddress) {
        // Splits at the last colon, so the host may contain colons itself: "host:9000" gives
        // "host" and 9000. The port must be there, because std::stoi throws on text that does not
        // start with a number.
        const auto colon = deviceAddress->rfind(':');
        params.ipAddress = deviceAddress->substr(0, colon);
        params.port = static_cast<uint16_t>(std::stoi(deviceAddress->substr(colon + 1)));
    }
    // Posted directly and not through answer(), as no device is involved whose close() could
    // cancel it. An error or deviceParamsEmpty withholds the parameters; with both set, the
    // completion still gets the error.
    platform::MainExecutor::Post([completion, params, error = deviceParamsError, empty = deviceParamsEmpty] {
        completion(error || empty ? std::nullopt : std::optional<QorDeviceParamsObc>(params), error);
    });
}

std::shared_ptr<CloudPhoneDeviceHandle> RecordingCloudPhoneLibrary::createDevice(
    const QorDeviceParamsObc& params, std::weak_ptr<QorDeviceDelegate> delegate, QorError* error)
{
    const std::string id = Opt(params.deviceID);
    calls.push_back("createDevice " + id + " transport " + std::to_string(params.transport));
    const auto missing = [](const std::optional<std::string>& text) { return !text || text->empty(); };
    // Starts from the scripted error, which the parameter check below then replaces: incomplete
    // parameters give paramsError whatever is scripted.
    std::optional<QorError> refused = createDeviceError;
    if (missing(params.deviceID) || missing(params.ipAddress) || missing(params.uid) || missing(params.token)) {
        refused = QorError::paramsError();
    }
    if (refused) {
        // `error` may be null when the caller does not want the reason.
        if (error) {
            *error = *refused;
        }
        return nullptr;
    }
    auto handle = std::make_shared<RecordingDeviceHandle>(params, &calls);
    // Replaces an earlier entry with the same id without closing the old handle. The strong
    // reference keeps the new handle alive after its user lets go of it, so letting go does not
    // stop its answers; close() does.
    devices_[id] = {handle, std::move(delegate)};
    return handle;
}

std::shared_ptr<RecordingDeviceHandle> RecordingCloudPhoneLibrary::device(const std::string& deviceID) const
{
    const auto it = devices_.find(deviceID);
    return it == devices_.end() ? nullptr : it->second.first;
}

void RecordingCloudPhoneLibrary::emitEvent(const std::string& deviceID,
                                      std::function<void(QorDeviceDelegate&, const std::shared_ptr<QorDevice>&)> event)
{
    const auto it = devices_.find(deviceID);
    if (it == devices_.end()) {
        return;
    }
    // A queued event must not keep a replaced handle alive, so it holds the handle weakly. It is
    // delivered only if the device is open, the handle exists and the delegate is alive when it
    // runs.
    std::weak_ptr<RecordingDeviceHandle> weakHandle = it->second.first;
    it->second.first->answer([weakHandle, delegate = it->second.second, event = std::move(event)] {
        auto handle = weakHandle.lock();
        auto target = delegate.lock();
        if (handle && target) {
            event(*target, handle->device());
        }
    });
}

CloudPhoneVideoView* RecordingCloudPhoneLibrary::makeVideoView(QWidget* parent)
{
    calls.push_back("makeVideoView");
    auto* view = new FakeVideoView(parent);
    // The list holds QPointers, which turn null when a view is destroyed; the entries stay, so an
    // index keeps meaning the order of creation.
    videoViews.emplace_back(view);
    return view;
}

std::shared_ptr<QorDeviceAudioDelegate> RecordingCloudPhoneLibrary::makeAudioPlayer()
{
    calls.push_back("makeAudioPlayer");
    return std::make_shared<QorDeviceAudioDelegate>();
}

}  // namespace testsupport

namespace testsupport {

void RecordingDeviceHandle::transferFileEx(const std::optional<QorTransFileParamObc>& params, Completion completion)
{
    record("transferFileEx " + (params ? params->ownProperties().dump() : std::string("none")));
    if (!params || !params->url || params->url->empty()) {
        // Runs the completion inside the call, before it returns and even on a closed device,
        // unlike the other answers of this handle.
        completion(QorError::paramsError());
        return;
    }
    answer([completion, error = failure("transferFileEx")] { completion(error); });
}

// Leaves cameraState() as scripted; a test that wants the state to follow must set cameraCapture
// itself.
void RecordingDeviceHandle::setBanCamera(bool ban) { record(std::string("setBanCamera ") + (ban ? "1" : "0")); }
void RecordingDeviceHandle::setBanRecord(bool ban) { record(std::string("setBanRecord ") + (ban ? "1" : "0")); }

void RecordingDeviceHandle::queryTransFileTask(const std::string& taskID, TransferStatusCompletion completion)
{
    record("queryTransFileTask " + taskID);
    // Unlike in AnswerWith, an error does not suppress the value: a task with a scripted status
    // gets both when the call is also scripted to fail.
    const std::optional<QorError> error = failure("queryTransFileTask");
    std::optional<QorTransFileStatusObc> status;
    if (const auto it = transferStatuses.find(taskID); it != transferStatuses.end()) {
        status = it->second;
    }
    answer([completion, status, error] { completion(status, error); });
}

}  // namespace testsupport
