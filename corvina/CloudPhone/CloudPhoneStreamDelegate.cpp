/*
 * Turns the library's play events into calls on the stream handler registered for the device. The
 * methods follow one path: take the device ID, pass the event to Event::report, then use the
 * communicator it returns to find the handler and call it. Reporting comes before the lookup, so
 * an event without a handler is still reported. Nothing is kept between events, and once the
 * communicator is gone no handler is called.
 */
#include "CloudPhoneStreamDelegate.h"

#include "CloudPhoneCommunicator.h"
#include "CloudPhoneDelegateEvent.h"
#include "CloudPhoneDeviceHandle.h"
#include "CloudPhonePlayerView.h"
#include "CloudPhoneStreamProtocol.h"
#include "CloudPhoneVideoView.h"
#include "LogText.h"

namespace {

// Leads the log lines; the breadcrumbs carry "sdk." and the method's name instead.
const std::string S = "CloudPhoneCommunicator.streamDelegate.";
using Event = CloudPhoneDelegateEvent;
using Json = nlohmann::json;

}  // namespace

// Declares `handler` in the calling function and returns from that function when there is none, so
// the code after it can use `handler` unchecked. It expands to several statements: use it once per
// scope and not as the body of an unbraced if.
#define CLOUD_PHONE_HANDLER(communicator, id)                                    \
    auto handler = (communicator) ? (communicator)->streamHandler(id) : nullptr; \
    if (!handler) {                                                              \
        return;                                                                  \
    }

void CloudPhoneStreamDelegate::onRealPlayReady(const std::shared_ptr<QorDevice>& device)
{
    const std::string id = Event::deviceID(device);
    // Stays 0 when the communicator is gone or does not know the device. It is looked up before
    // the report because the breadcrumb and the handler are given the same value.
    int64_t rotation = 0;
    if (auto communicator = communicatorRef_.lock()) {
        if (auto handle = communicator->device(id)) {
            rotation = handle->rotation();
        }
    }
    auto communicator = Event::report(communicatorRef_, crashReporting_, S + "onRealPlayReady,device:" + id,
                                      "cloud_phone.stream", "sdk.onRealPlayReady", BreadcrumbLevel::info,
                                      Json{{"rotation", rotation}}, id);
    CLOUD_PHONE_HANDLER(communicator, id)
    handler->didStreamReady(id, rotation);
}

void CloudPhoneStreamDelegate::onRealPlayStreamTimeout(const std::shared_ptr<QorDevice>& device)
{
    timeout(device, "onRealPlayStreamTimeout", CloudPhoneCommunicatorTypes::DeviceTimeoutReason::stream);
}

void CloudPhoneStreamDelegate::onRealPlayNoOpTimeout(const std::shared_ptr<QorDevice>& device)
{
    timeout(device, "onRealPlayNoOpTimeout", CloudPhoneCommunicatorTypes::DeviceTimeoutReason::inactivity);
}

// The shared body of both timeouts: `name` completes the log line and the breadcrumb, `reason`
// tells the handler which of the two it was.
void CloudPhoneStreamDelegate::timeout(const std::shared_ptr<QorDevice>& device, const std::string& name,
                                       CloudPhoneCommunicatorTypes::DeviceTimeoutReason reason)
{
    const std::string id = Event::deviceID(device);
    auto communicator = Event::report(communicatorRef_, crashReporting_, S + name + ",device:" + id,
                                      "cloud_phone.stream", "sdk." + name, BreadcrumbLevel::warning, Json(), id);
    CLOUD_PHONE_HANDLER(communicator, id)
    handler->didTimeout(id, reason);
}

void CloudPhoneStreamDelegate::onRealPlayNetStat(const std::shared_ptr<QorDevice>& device, const nlohmann::json& stat)
{
    const std::string id = Event::deviceID(device);
    // Anything but an object becomes an empty one, since looking up or adding members by key would
    // throw on an array or a number.
    const Json status = stat.is_object() ? stat : Json::object();
    // Indexing a const JSON object with a missing key is undefined, so contains() comes first. A
    // stat of {"rtt":40} gives the breadcrumb rtt 40 and loss 0.
    const auto number = [&status](const char* key) { return status.contains(key) ? status[key] : Json(0); };
    auto communicator = Event::report(communicatorRef_, crashReporting_,
                                      S + "onRealPlayNetStat,device:" + id + ",stat:" + status.dump(),
                                      "cloud_phone.stream", "sdk.onRealPlayNetStat", BreadcrumbLevel::info,
                                      Json{{"rtt", number("rtt")}, {"loss", number("loss")}}, id);
    // Statistics of other devices end here, already reported but not handed to a handler.
    if (!communicator || !communicator->realTimeDevice(id)) {
        return;
    }
    CLOUD_PHONE_HANDLER(communicator, id)
    Json extended = status;
    // The view's own rates go into a copy made after the report, so the log line shows the stat as
    // received. They replace members of the same name; without a player view the handler gets the
    // stat without them.
    if (auto* player = communicator->playerView(id)) {
        extended["fps"] = player->renderView().fps();
        extended["netFps"] = player->renderView().netFps();
    }
    handler->didUpdateNetworkStatus(id, extended);
}

void CloudPhoneStreamDelegate::handleError(const std::shared_ptr<QorDevice>& device,
                                           const std::optional<QorError>& error)
{
    const std::string id = Event::deviceID(device);
    // A missing error is passed to the breadcrumb and the handler as -999, while `line` stays
    // unset. onRealPlayError always has an error to give, so this concerns direct callers of
    // handleError.
    const int64_t code = error ? error->code : -999;
    std::optional<std::string> line;
    if (error) {
        line = S + "onRealPlayError,device:" + id + ",error:" + std::to_string(code);
    }
    auto communicator = Event::report(communicatorRef_, crashReporting_, line, "cloud_phone.error",
                                      "sdk.onRealPlayError", BreadcrumbLevel::error, Json{{"error_code", code}}, id);
    CLOUD_PHONE_HANDLER(communicator, id)
    handler->didEncounterError(id, code);
}

// An absent msg is written as "none" in the log line and as an empty text in the breadcrumb. The
// handler receives the optional itself and can still tell absent from empty.
void CloudPhoneStreamDelegate::onRealPlayExceptionStatus(const std::shared_ptr<QorDevice>& device, int64_t status,
                                                         const std::optional<std::string>& msg)
{
    const std::string id = Event::deviceID(device);
    auto communicator = Event::report(
        communicatorRef_, crashReporting_,
        S + "onRealPlayExceptionStatus,device:" + id + ", status:" + std::to_string(status) +
            ", msg:" + LogText::outside(msg.value_or("none")),
        "cloud_phone.stream", "sdk.onRealPlayExceptionStatus", BreadcrumbLevel::warning,
        Json{{"status", status}, {"message", msg.value_or("")}}, id);
    CLOUD_PHONE_HANDLER(communicator, id)
    handler->didUpdateConnection(id, status, msg);
}

// The event brings no details, so the breadcrumb's data is a null JSON value and the handler
// learns only the device ID.
void CloudPhoneStreamDelegate::onRealPlayNetworkStuck(const std::shared_ptr<QorDevice>& device)
{
    const std::string id = Event::deviceID(device);
    auto communicator = Event::report(communicatorRef_, crashReporting_, S + "onRealPlayNetworkStuck, device:" + id,
                                      "cloud_phone.stream", "sdk.onRealPlayNetworkStuck", BreadcrumbLevel::warning,
                                      Json(), id);
    CLOUD_PHONE_HANDLER(communicator, id)
    handler->didStallDueToPoorNetwork(id);
}
