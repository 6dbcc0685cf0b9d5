// Device operations of CloudPhoneCommunicator: keys, text, quality, apps, files and shell lines,
// each one logged library call on an added, a playing or the current device.
#include "CloudPhoneCommunicator.h"

#include "CloudPhoneDeviceHandle.h"
#include "LogText.h"
#include "MainExecutor.h"

namespace {

// Joined with a method's signature text to form the log lines. deviceNotFoundError spells the same
// text out for its error domain, so a change here has to be made there too.
const std::string N = "CloudPhoneCommunicator.";

// Gives an empty string when the config holds no ID, so a log line can be built without a check
// first.
std::string Dev(const CloudPhoneDeviceHandle& device) { return device.config().deviceID.value_or(""); }

std::string OptionalText(const std::optional<std::string>& text) { return text ? *text : "nil"; }

// One line of domain, code and description, with "nil" for a success, so the log tells a missing
// error from one with an empty description.
std::string OptionalError(const std::optional<QorError>& error)
{
    return error ? error->domain + " " + std::to_string(error->code) + " " + error->localizedDescription() : "nil";
}

std::string OptionalJson(const std::optional<nlohmann::json>& value) { return value ? value->dump() : "nil"; }

// An empty std::function throws std::bad_function_call when it is called. Going through this check
// lets callers pass no completion at all, so the methods below should report through it and not
// call a completion directly.
template <class Completion, class... Args>
void Complete(const Completion& completion, Args&&... args)
{
    if (completion) {
        completion(std::forward<Args>(args)...);
    }
}

// Two labels cover the whole enum: any type other than external is logged as the built-in
// keyboard.
std::string KeyboardLabel(CloudPhoneCommunicatorTypes::DeviceKeyboardType type)
{
    return type == CloudPhoneCommunicatorTypes::DeviceKeyboardType::external ? "原生" : "内置";
}

}  // namespace

// The operation is the bare method name and not the full signature, so both overloads of a call
// report the same domain: transferFile with or without a device ID gives
// "CloudPhoneCommunicator.transferFile" with code -1.
QorError CloudPhoneCommunicator::deviceNotFoundError(const std::string& operation)
{
    return QorError{"CloudPhoneCommunicator." + operation, -1, std::string("设备不存在。")};
}

// Finds a device by ID whether it plays or not, and returns null when there is none, which callers
// must test. The log line is written only when one is passed: the two command methods pass
// std::nullopt and report the missing device through their completion alone.
std::shared_ptr<CloudPhoneDeviceHandle> CloudPhoneCommunicator::addedDeviceOrLog(
    const std::string& deviceID, const std::optional<std::string>& missingLine)
{
    auto found = device(deviceID);
    if (!found && missingLine) {
        communicatorLog(*missingLine);
    }
    return found;
}

// Stricter than addedDeviceOrLog: a device that was added but does not play gives null here and
// one log line. The name comes without the class prefix, which is added here.
std::shared_ptr<CloudPhoneDeviceHandle> CloudPhoneCommunicator::playingDeviceOrLog(const std::string& deviceID,
                                                                                   const std::string& name)
{
    auto found = realTimeDevice(deviceID);
    if (!found) {
        communicatorLog(N + name + ", 设备" + deviceID + "未实时连接");
    }
    return found;
}

// The active device wins if it is playing, otherwise a sole playing device is taken. With "7" and
// "9" playing, active 7 gives "7" and active 5 gives nothing; with "9" alone playing, active 5
// still gives "9". No playing device gives nothing.
std::optional<std::string> CloudPhoneCommunicator::currentDeviceID() const
{
    // The service is a function that may be unset, and it may also return no ID. Both cases go on
    // to the rule for a single playing device.
    if (services_.activeDeviceID) {
        if (const auto active = services_.activeDeviceID()) {
            // The active ID is a number while the map is keyed by text, so it is turned into plain
            // decimal first: 42 matches the key "42".
            const std::string id = std::to_string(*active);
            if (realTimeDevices_.count(id)) {
                return id;
            }
        }
    }
    // Several playing devices and none of them active: acting on one picked at random would
    // send the user's input to a phone they are not looking at.
    if (realTimeDevices_.size() == 1) {
        return realTimeDevices_.begin()->first;
    }
    return std::nullopt;
}

// Joins the choice of ID and the lookup of its handle for the overloads that take no device ID.
// Null means nothing was chosen or found, and the callers then do nothing.
std::shared_ptr<CloudPhoneDeviceHandle> CloudPhoneCommunicator::currentDeviceOrLog(const std::string& name)
{
    const auto id = currentDeviceID();
    if (!id) {
        communicatorLog(N + name + ", 没有实时连接的设备");
        return nullptr;
    }
    return realTimeDevice(*id);
}

// ---- on a given device

void CloudPhoneCommunicator::sendTouchEvent(DeviceTouchName name, DeviceTouchEvent event, const std::string& deviceID)
{
    const std::string op = N + "sendTouchEvent(name:event:toDevice:)";
    // The lookup serves the check and the log line. The key itself goes out through
    // performInputSyncAction, so an unknown ID must be stopped here, before any action is handed
    // over.
    auto target = addedDeviceOrLog(deviceID, op + ", 设备" + deviceID + "尚未没添加");
    if (!target) {
        return;
    }
    communicatorLog(op + "发送触碰事件:" + displayName(name) + ",到设备:" + Dev(*target));
    const int32_t code = functionKeyCode(name);
    const int32_t state = static_cast<int32_t>(event);
    // The action takes its device as an argument instead of capturing target, so the same action
    // can run on whichever device it is handed. The two codes are captured by value and do not
    // depend on this call's variables.
    performInputSyncAction(deviceID, [code, state](CloudPhoneDeviceHandle& device) { device.sendFunctionKey(code, state); });
}

// Shared body of sendText and copyTextToPasteboard: clip chooses between the device's clipboard
// call and its text call. The name only serves the log, so each line shows which of the two was
// called.
void CloudPhoneCommunicator::sendTextAction(const std::string& name, const std::string& text,
                                            const std::string& deviceID, bool clip)
{
    const std::string op = N + name;
    auto target = addedDeviceOrLog(deviceID, op + ", 设备" + deviceID + "尚未添加");
    if (!target) {
        return;
    }
    // What the user types or copies may be a password: the logs (the web log is uploaded) get
    // its length only.
    const std::string shown = LogText::lengthOnly(text);
    communicatorLog(op + ".文本:" + shown + ",到设备:" + Dev(*target));
    // Everything is captured by value, so the action still holds its text after this method
    // returns. It logs again because the device it runs on is known only inside: the line above
    // names the device asked for, this one the device that gets the text.
    performInputSyncAction(deviceID, [op, shown, text, clip](CloudPhoneDeviceHandle& device) {
        communicatorLog(op + ".文本:" + shown + ",到设备:" + Dev(device));
        if (clip) {
            device.sendClipdata(text);
        } else {
            device.sendText(text);
        }
    });
}

void CloudPhoneCommunicator::sendText(const std::string& text, const std::string& deviceID)
{
    sendTextAction("sendText(_:toDevice:)", text, deviceID, false);
}

void CloudPhoneCommunicator::copyTextToPasteboard(const std::string& text, const std::string& deviceID)
{
    sendTextAction("copyTextToPasteboard(_:toDevice:)", text, deviceID, true);
}

// Needs a playing device; for one that is merely added the request is logged and dropped. The
// quality is not stored for a later play.
void CloudPhoneCommunicator::setVideoQuality(VideoQuality quality, const std::string& deviceID)
{
    const std::string name = "setVideoQuality(_:forDevice:)";
    if (auto target = playingDeviceOrLog(deviceID, name)) {
        // Only the bitrate is sent. Qualities that share one therefore make the same request: p480
        // and p540 both send 2048.
        const int32_t kbps = bitrateKbps(quality);
        target->switchVideoQuality(kbps);
        communicatorLog(N + name + ".kbps:" + std::to_string(kbps) + ",到设备:" + Dev(*target));
    }
}

// Works on a playing device only. The enum's numeric value is what the device receives, so
// reordering DeviceKeyboardType would change the request without any compile error.
void CloudPhoneCommunicator::setKeyboard(DeviceKeyboardType type, const std::string& deviceID)
{
    const std::string name = "setKeyboard(kbType:forDevice:)";
    if (auto target = playingDeviceOrLog(deviceID, name)) {
        target->switchIme(static_cast<int32_t>(type), std::nullopt);
        communicatorLog(N + name + ".设置键盘类型:" + KeyboardLabel(type) + ",到设备:" + Dev(*target));
    }
}

// The flag goes through unchanged: true silences the device, false lets it sound again. Only a
// device that is not playing leaves a log line.
void CloudPhoneCommunicator::disableAudioStream(bool muted, const std::string& deviceID)
{
    if (auto target = playingDeviceOrLog(deviceID, "disableAudioStream(_:forDevice:)")) {
        target->mute(muted);
    }
}

// The locale text is passed on unchecked in form; a device that is not playing leaves one log line
// and no call.
void CloudPhoneCommunicator::setLanguage(const std::string& locale, const std::string& deviceID)
{
    if (auto target = playingDeviceOrLog(deviceID, "setLanguage(_:forDevice:)")) {
        target->switchSystemLocale(locale);
    }
}

void CloudPhoneCommunicator::shakeDevice(const std::string& deviceID)
{
    if (auto target = playingDeviceOrLog(deviceID, "shakeDevice(deviceID:)")) {
        target->shake();
    }
}

// Passes its own signature text down, so the log shows which overload was called although both end
// in transferFileAs.
void CloudPhoneCommunicator::transferFile(const std::string& url, const std::string& deviceID,
                                          ErrorCompletion completion)
{
    transferFileAs("transferFile(at:toDevice:completionHandler:)", url, deviceID, std::move(completion));
}

// The device needs to be added, not playing. The name goes to the log while the error always
// carries "transferFile", so callers see the same error domain from both overloads.
void CloudPhoneCommunicator::transferFileAs(const std::string& name, const std::string& url,
                                            const std::string& deviceID, ErrorCompletion completion)
{
    const std::string op = N + name;
    auto target = addedDeviceOrLog(deviceID, op + ", Device is null");
    if (!target) {
        // In this branch the completion runs before the method returns. A caller must have its own
        // state ready before it makes the call.
        Complete(completion, deviceNotFoundError("transferFile"));
        return;
    }
    communicatorLog(op + ".设备:" + Dev(*target));
    // The completion is wrapped, not handed over, so the device gets a callable object even when
    // the caller passed none.
    target->transferWithUrl(url, [completion](std::optional<QorError> error) { Complete(completion, error); });
}

void CloudPhoneCommunicator::installFile(const std::string& url, const std::string& deviceID,
                                         ErrorCompletion completion)
{
    installFileAs("installFile(at:toDevice:completionHandler:)", url, deviceID, std::move(completion));
}

// Follows the same path as transferFileAs but asks the device to install from the URL. An unknown
// device is answered at once with the "installFile" error, otherwise the device's callback brings
// the outcome.
void CloudPhoneCommunicator::installFileAs(const std::string& name, const std::string& url,
                                           const std::string& deviceID, ErrorCompletion completion)
{
    const std::string op = N + name;
    auto target = addedDeviceOrLog(deviceID, op + ", Device is null");
    if (!target) {
        Complete(completion, deviceNotFoundError("installFile"));
        return;
    }
    communicatorLog(op + ".设备:" + Dev(*target));
    target->installWithUrl(url, [completion](std::optional<QorError> error) { Complete(completion, error); });
}

void CloudPhoneCommunicator::sendCommand(const ADBCommand& command, const std::string& deviceID,
                                         ErrorCompletion completion)
{
    sendCommandAs("sendCommand(_:toDevice:completionHandler:)", command, deviceID, std::move(completion));
}

// The device is checked before the command, so an unknown ID with an unusable command reports the
// missing device. A missing device leaves no log line here; the completion is the only sign of it.
void CloudPhoneCommunicator::sendCommandAs(const std::string& name, const ADBCommand& command,
                                           const std::string& deviceID, ErrorCompletion completion)
{
    auto target = addedDeviceOrLog(deviceID, std::nullopt);
    if (!target) {
        Complete(completion, deviceNotFoundError("sendCommand"));
        return;
    }
    // Empty for a launchApp command whose package or activity is not a plain name. The caller then
    // gets paramsError and nothing reaches the device.
    const auto text = command.commandText();
    if (!text) {
        Complete(completion, QorError::paramsError());
        return;
    }
    communicatorLog(N + name + ".设备:" + Dev(*target) + ",cmd:" + *text);
    target->sendAdbCommand(*text, [completion](std::optional<QorError> error) { Complete(completion, error); });
}

// Like sendCommandAs, but the completion also gets the command's output. In both early exits the
// text is std::nullopt and the error is set.
void CloudPhoneCommunicator::sendCommandForResult(const ADBCommand& command, const std::string& deviceID,
                                                  TextCompletion completion)
{
    auto target = addedDeviceOrLog(deviceID, std::nullopt);
    if (!target) {
        Complete(completion, std::nullopt, deviceNotFoundError("sendCommandForResult"));
        return;
    }
    const auto text = command.commandText();
    if (!text) {
        Complete(completion, std::nullopt, QorError::paramsError());
        return;
    }
    communicatorLog(N + "sendCommandForResult(_:toDevice:completionHandler:).设备:" + Dev(*target) + ",cmd:" + *text);
    target->sendAdbCommandForResult(*text, [completion](std::optional<QorError> error,
                                                        std::optional<std::string> result) {
        // The device's callback gives the error first and the text second, while TextCompletion
        // takes the text first. The swap here is needed; passing the arguments in the order
        // received would mix them up.
        Complete(completion, result, error);
    });
}

void CloudPhoneCommunicator::fetchActivePackageName(const std::string& deviceID, TextCompletion completion)
{
    // The handle of a playing device is preferred, and the added one is used when it does not
    // play, so the call also works without an open player.
    auto target = realTimeDevice(deviceID);
    if (!target) {
        target = device(deviceID);
    }
    if (!target) {
        Complete(completion, std::nullopt, deviceNotFoundError("fetchActivePackageName"));
        return;
    }
    communicatorLog(N + "fetchActivePackageName(for:completionHandler:).设备:" + Dev(*target));
    target->getActiveAppPackage([completion](std::optional<std::string> package, std::optional<QorError> error) {
        // The answer is moved to the main executor with copies of its values. The other fetch
        // methods here call the completion straight from the device's callback, and so does the
        // missing-device exit above.
        platform::MainExecutor::Post([completion, package, error] { Complete(completion, package, error); });
    });
}

// Text and error are passed through as the device gives them. The missing-device line is built on
// every call, though it is logged only when the lookup fails.
void CloudPhoneCommunicator::fetchLaunchableAppInfo(const std::string& deviceID, TextCompletion completion)
{
    auto target = addedDeviceOrLog(deviceID, N + "fetchLaunchableAppInfo(for:completionHandler:), Device[" + deviceID +
                                                 "] is null");
    if (!target) {
        Complete(completion, std::nullopt, deviceNotFoundError("fetchLaunchableAppInfo"));
        return;
    }
    target->getAppForStart([completion](std::optional<std::string> text, std::optional<QorError> error) {
        Complete(completion, text, error);
    });
}

void CloudPhoneCommunicator::fetchUninstallableAppInfo(const std::string& deviceID, TextCompletion completion)
{
    auto target = addedDeviceOrLog(deviceID, N + "fetchUninstallableAppInfo(for:completionHandler:), Device[" +
                                                 deviceID + "] is null");
    if (!target) {
        Complete(completion, std::nullopt, deviceNotFoundError("fetchUninstallableAppInfo"));
        return;
    }
    // Captures the ID and the completion but not this, so the callback does not depend on the
    // communicator still existing when the answer comes.
    target->getAppForUninstall([completion, deviceID](std::optional<std::string> text, std::optional<QorError> error) {
        communicatorLog("CloudPhoneCommunicator.getAppForUninstall, device:" + deviceID + ",msg:" + OptionalText(text) +
                        ",error:" + OptionalError(error));
        Complete(completion, text, error);
    });
}

void CloudPhoneCommunicator::fetchCloudPhoneResourceInfo(const std::string& deviceID, DictCompletion completion)
{
    auto target = addedDeviceOrLog(deviceID, N + "fetchCloudPhoneResourceInfo(for:completionHandler:), Device[" +
                                                 deviceID + "] is null");
    if (!target) {
        Complete(completion, std::nullopt, deviceNotFoundError("fetchCloudPhoneResourceInfo"));
        return;
    }
    // The answer is logged before the completion runs, so the line is there even if the completion
    // goes on to remove the device. A missing value prints as "nil".
    target->getResourceDetail([completion, deviceID](std::optional<nlohmann::json> info, std::optional<QorError> error) {
        communicatorLog("CloudPhoneCommunicator.getResourceDetail, device:" + deviceID + ",msg:" + OptionalJson(info) +
                        ",error:" + OptionalError(error));
        Complete(completion, info, error);
    });
}

// Asks for the disk figures alone, as JSON, with the same exits as fetchCloudPhoneResourceInfo: a
// missing device is answered at once, otherwise the device's callback is logged and passed on.
void CloudPhoneCommunicator::fetchDiskInfo(const std::string& deviceID, DictCompletion completion)
{
    auto target = addedDeviceOrLog(deviceID, N + "fetchDiskInfo(for:completionHandler:), Device[" + deviceID +
                                                 "] is null");
    if (!target) {
        Complete(completion, std::nullopt, deviceNotFoundError("fetchDiskInfo"));
        return;
    }
    target->queryDiskDetail([completion, deviceID](std::optional<nlohmann::json> info, std::optional<QorError> error) {
        communicatorLog("CloudPhoneCommunicator.queryDiskDetail, device:" + deviceID + ",Info:" + OptionalJson(info) +
                        ",error:" + OptionalError(error));
        Complete(completion, info, error);
    });
}

// ---- on the current device (never replayed on the group)

void CloudPhoneCommunicator::sendTouchEvent(DeviceTouchName name, DeviceTouchEvent event)
{
    // Kept without the class prefix because currentDeviceOrLog adds it; the log line below adds it
    // itself.
    const std::string op = "sendTouchEvent(name:event:)";
    if (auto target = currentDeviceOrLog(op)) {
        communicatorLog(N + op + "发送触碰事件:" + displayName(name) + ",到设备:" + Dev(*target));
        target->sendFunctionKey(functionKeyCode(name), static_cast<int32_t>(event));
    }
}

void CloudPhoneCommunicator::sendText(const std::string& text)
{
    const std::string op = "sendText(_:)";
    if (auto target = currentDeviceOrLog(op)) {
        communicatorLog(N + op + ".文本:" + LogText::lengthOnly(text) + ",到设备:" + Dev(*target));
        target->sendText(text);
    }
}

void CloudPhoneCommunicator::copyTextToPasteboard(const std::string& text)
{
    const std::string op = "copyTextToPasteboard(_:)";
    if (auto target = currentDeviceOrLog(op)) {
        communicatorLog(N + op + ".文本:" + LogText::lengthOnly(text) + ",到设备:" + Dev(*target));
        target->sendClipdata(text);
    }
}

void CloudPhoneCommunicator::setVideoQuality(VideoQuality quality)
{
    // Only the choice of device differs from the overload with an ID, so the bitrate table in
    // bitrateKbps serves both.
    const std::string op = "setVideoQuality(_:)";
    if (auto target = currentDeviceOrLog(op)) {
        const int32_t kbps = bitrateKbps(quality);
        target->switchVideoQuality(kbps);
        communicatorLog(N + op + ".kbps:" + std::to_string(kbps) + ",到设备:" + Dev(*target));
    }
}

void CloudPhoneCommunicator::setKeyboard(DeviceKeyboardType type)
{
    const std::string op = "setKeyboard(kbType:)";
    if (auto target = currentDeviceOrLog(op)) {
        target->switchIme(static_cast<int32_t>(type), std::nullopt);
        communicatorLog(N + op + ".设置键盘类型:" + KeyboardLabel(type) + ",到设备:" + Dev(*target));
    }
}

void CloudPhoneCommunicator::disableAudioStream(bool muted)
{
    if (auto target = currentDeviceOrLog("disableAudioStream(_:)")) {
        target->mute(muted);
    }
}

void CloudPhoneCommunicator::setLanguage(const std::string& locale)
{
    if (auto target = currentDeviceOrLog("setLanguage(_:)")) {
        target->switchSystemLocale(locale);
    }
}

void CloudPhoneCommunicator::shakeDevice()
{
    if (auto target = currentDeviceOrLog("shakeDevice()")) {
        target->shake();
    }
}

// Picks the current device for the file and command overloads, then hands its ID to act, which
// looks the device up again by that ID. The completion is called here only when there is no
// current device; once act runs, reporting is up to it, so a completion is not called twice from
// here.
void CloudPhoneCommunicator::onCurrentDevice(const std::string& name, const std::string& errorName,
                                             const ErrorCompletion& completion,
                                             const std::function<void(const std::string&)>& act)
{
    const auto id = currentDeviceID();
    if (!id) {
        communicatorLog(N + name + ", 没有实时连接的设备");
        Complete(completion, deviceNotFoundError(errorName));
        return;
    }
    act(*id);
}

void CloudPhoneCommunicator::transferFile(const std::string& url, ErrorCompletion completion)
{
    // Capturing by reference is valid because onCurrentDevice calls the lambda before it returns
    // and keeps no copy. If act were ever stored or posted, url and completion would have to be
    // captured by value.
    onCurrentDevice("transferFile(at:completionHandler:)", "transferFile", completion,
                    [&](const std::string& id) { transferFileAs("transferFile(at:completionHandler:)", url, id, completion); });
}

void CloudPhoneCommunicator::installFile(const std::string& url, ErrorCompletion completion)
{
    onCurrentDevice("installFile(at:completionHandler:)", "installFile", completion,
                    [&](const std::string& id) { installFileAs("installFile(at:completionHandler:)", url, id, completion); });
}

void CloudPhoneCommunicator::sendCommand(const ADBCommand& command, ErrorCompletion completion)
{
    // The command's text is not looked at before a device is chosen, so with nothing playing the
    // caller gets the missing-device error even for a command that commandText would refuse.
    onCurrentDevice("sendCommand(_:completionHandler:)", "sendCommand", completion,
                    [&](const std::string& id) { sendCommandAs("sendCommand(_:completionHandler:)", command, id, completion); });
}
