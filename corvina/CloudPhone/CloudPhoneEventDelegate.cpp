/*
 * Passes the device library's callbacks on to the window that plays the device. A callback hands
 * its texts to CloudPhoneDelegateEvent::report and uses the communicator that comes back to look
 * up the handler for the device id, so an event without a handler is still recorded but goes no
 * further. The delegate keeps no state per device; the id alone tells devices apart. Errors take a
 * longer path, because a failed authentication also removes the device from the communicator.
 */
#include "CloudPhoneEventDelegate.h"

#include "CloudPhoneCommunicator.h"
#include "CloudPhoneDelegateEvent.h"
#include "CloudPhoneEventProtocol.h"
#include "LogText.h"
#include "QorDevice.h"

namespace {

const std::string E = "CloudPhoneCommunicator.eventDelegate.";
using Event = CloudPhoneDelegateEvent;
using Json = nlohmann::json;

}  // namespace

// Each callback: id, log line, breadcrumb, then the handler of a playing device, if any.
#define CLOUD_PHONE_HANDLER(communicator, id)                            \
    auto handler = (communicator) ? (communicator)->eventHandler(id) : nullptr; \
    if (!handler) {                                                      \
        return;                                                          \
    }

// The log and the breadcrumb keep the raw reason and only the handler gets the mapped case, so a
// number without a case of its own can still be read in the records.
void CloudPhoneEventDelegate::onKickout(const std::shared_ptr<QorDevice>& device, int64_t reason)
{
    const std::string id = Event::deviceID(device);
    // The double braces matter: they make the object {"reason":2}, where single braces would make
    // the array ["reason",2].
    auto communicator = Event::report(communicatorRef_, crashReporting_,
                                      E + "onKickout,device:" + id + ", reason:" + std::to_string(reason),
                                      "cloud_phone.event", "sdk.onKickout", BreadcrumbLevel::warning,
                                      Json{{"reason", reason}}, id);
    // The macro declares `handler` in this scope and returns from the callback when there is none,
    // so whatever must happen regardless has to stand above it.
    CLOUD_PHONE_HANDLER(communicator, id)
    handler->didLoseControl(id, CloudPhoneCommunicatorTypes::terminatedReason(reason));
}

void CloudPhoneEventDelegate::onReady(const std::shared_ptr<QorDevice>& device)
{
    const std::string id = Event::deviceID(device);
    auto communicator = Event::report(communicatorRef_, crashReporting_, E + "onReady,device:" + id,
                                      "cloud_phone.event", "sdk.onReady", BreadcrumbLevel::info, Json(), id);
    CLOUD_PHONE_HANDLER(communicator, id)
    handler->didAdd(id, true);
}

// Without an error object the log line is skipped, but the breadcrumb and the handler still get
// -999. With code 3 the device is removed first, then authenticationFailureHandler runs if set,
// and the window hears of the error last; other codes go straight to the window.
// CLOUD_PHONE_HANDLER does not fit here, since it would return before the removal when no window
// listens.
void CloudPhoneEventDelegate::handleError(const std::shared_ptr<QorDevice>& device, const std::optional<QorError>& error)
{
    const std::string id = Event::deviceID(device);
    const int64_t code = error ? error->code : kNoErrorCode;
    std::optional<std::string> line;
    if (error) {
        line = E + "onError,device:" + id + ",error:" + std::to_string(code);
    }
    auto communicator = Event::report(communicatorRef_, crashReporting_, line, "cloud_phone.error", "sdk.onError",
                                      BreadcrumbLevel::error, Json{{"error_code", code}}, id);
    // From here on this strong reference keeps the communicator alive, even if the removal or a
    // callback drops its last other owner.
    if (!communicator) {
        return;
    }
    // Looked up before the removal below drops it with the play: the window must learn that
    // its picture is dead, not keep showing the last frame.
    auto handler = communicator->eventHandler(id);
    if (code == kAuthenticationFailed) {
        communicator->remove(id);
        if (auto again = communicatorRef_.lock(); again && again->authenticationFailureHandler) {
            again->authenticationFailureHandler(id);
        }
    }
    if (handler) {
        handler->didEncounterError(id, code);
    }
}

void CloudPhoneEventDelegate::onExceptionStatus(const std::shared_ptr<QorDevice>& device, int64_t status,
                                                const std::optional<std::string>& msg)
{
    const std::string id = Event::deviceID(device);
    // An absent message reads "none" in the log and is empty in the breadcrumb, while the handler
    // gets the optional itself and can tell absent from empty.
    auto communicator = Event::report(
        communicatorRef_, crashReporting_,
        E + "onExceptionStatus,device:" + id + ", status:" + std::to_string(status) +
            ", msg:" + LogText::outside(msg.value_or("none")),
        "cloud_phone.event", "sdk.onExceptionStatus", BreadcrumbLevel::warning,
        Json{{"status", status}, {"message", msg.value_or("")}}, id);
    CLOUD_PHONE_HANDLER(communicator, id)
    handler->didUpdateConnection(id, status, msg);
}

void CloudPhoneEventDelegate::onScreenSize(const std::shared_ptr<QorDevice>& device, const QorSizeObc& size)
{
    const std::string id = Event::deviceID(device);
    auto communicator = Event::report(communicatorRef_, crashReporting_,
                                      E + "onScreenSize,device:" + id + ",size:" + dictionaryFromObject(&size).dump(),
                                      "cloud_phone.event", "sdk.onScreenSize", BreadcrumbLevel::info,
                                      Json{{"width", size.width}, {"height", size.height}}, id);
    CLOUD_PHONE_HANDLER(communicator, id)
    handler->didUpdateScreenSize(id, static_cast<double>(size.width), static_cast<double>(size.height));
}

void CloudPhoneEventDelegate::onRotation(const std::shared_ptr<QorDevice>& device, int64_t rotation)
{
    const std::string id = Event::deviceID(device);
    auto communicator = Event::report(communicatorRef_, crashReporting_,
                                      E + "onRotation,device:" + id + ",rotation:" + std::to_string(rotation),
                                      "cloud_phone.event", "sdk.onRotation", BreadcrumbLevel::info,
                                      Json{{"rotation", rotation}}, id);
    CLOUD_PHONE_HANDLER(communicator, id)
    handler->didUpdateOrientation(id, rotation);
}

void CloudPhoneEventDelegate::onIMEStatus(const std::shared_ptr<QorDevice>& device, const nlohmann::json& ime)
{
    const std::string id = Event::deviceID(device);
    // Anything but an object, such as null or an array, becomes {}, so fromImeStatus is handed an
    // object in every case.
    const Json status = ime.is_object() ? ime : Json::object();
    // The field's text ("desc") may be a password: the logs get its length only.
    Json shown = status;
    // Only the copy is masked; `status` keeps the full text for the handler.
    if (const auto desc = shown.find("desc"); desc != shown.end() && desc->is_string()) {
        *desc = LogText::lengthOnly(desc->get<std::string>());
    }
    // By default dump throws on text that is not valid UTF-8. With `replace` a bad byte becomes
    // U+FFFD, so a device's odd text cannot stop the event. An indent of -1 keeps the result on
    // one line.
    const std::string text = shown.dump(-1, ' ', false, Json::error_handler_t::replace);
    auto communicator = Event::report(communicatorRef_, crashReporting_,
                                      E + "onIMEStatus,device:" + id + ",ime:" + LogText::outside(text), "", "",
                                      BreadcrumbLevel::info, Json(), id);
    CLOUD_PHONE_HANDLER(communicator, id)
    handler->didUpdateKeyboardState(id, CloudPhoneCommunicatorTypes::DeviceKeyboardState::fromImeStatus(status));
}

void CloudPhoneEventDelegate::onClipData(const std::shared_ptr<QorDevice>& device, const std::string& text)
{
    const std::string id = Event::deviceID(device);
    // The copied text is the user's: only its length reaches the logs (and the uploaded web log).
    auto communicator = Event::report(communicatorRef_, crashReporting_,
                                      E + "onClipData,device:" + id + ",text:" + LogText::lengthOnly(text), "", "",
                                      BreadcrumbLevel::info, Json(), id);
    // The handler, unlike the log, receives the whole text.
    CLOUD_PHONE_HANDLER(communicator, id)
    handler->didCopyText(id, text);
}

void CloudPhoneEventDelegate::onPushMsg(const std::shared_ptr<QorDevice>& device, const std::string& msg)
{
    const std::string id = Event::deviceID(device);
    auto communicator = Event::report(communicatorRef_, crashReporting_,
                                      E + "onPushMsg,device:" + id + ",msg:" + LogText::outside(msg),
                                      "cloud_phone.push", "sdk.onPushMsg", BreadcrumbLevel::info,
                                      Json{{"message", msg}}, id);
    CLOUD_PHONE_HANDLER(communicator, id)
    handler->didReceivePush(id, msg);
}

void CloudPhoneEventDelegate::onCaptureState(const std::shared_ptr<QorDevice>& device, QorCaptureKind kind,
                                             QorCaptureState state)
{
    const std::string id = Event::deviceID(device);
    // Mapped before the report, so that the records and the handler see the same values.
    const auto mediaKind = CloudPhoneCommunicatorTypes::mediaCaptureKind(kind);
    const auto mediaState = CloudPhoneCommunicatorTypes::mediaCaptureState(state);
    const std::string kindName = mediaKind == CloudPhoneCommunicatorTypes::MediaCaptureKind::camera ? "camera" : "microphone";
    // The state is written as its position in MediaCaptureState: a microphone waiting for consent
    // gives "kind:microphone,state:1". Reordering that enum changes what the logged numbers mean.
    auto communicator = Event::report(communicatorRef_, crashReporting_,
                                      E + "onCaptureState,device:" + id + ",kind:" + kindName +
                                          ",state:" + std::to_string(static_cast<int>(mediaState)),
                                      "cloud_phone.event", "sdk.onCaptureState", BreadcrumbLevel::info,
                                      Json{{"kind", kindName}, {"state", static_cast<int>(mediaState)}}, id);
    CLOUD_PHONE_HANDLER(communicator, id)
    handler->didUpdateMediaCapture(id, mediaKind, mediaState);
}
