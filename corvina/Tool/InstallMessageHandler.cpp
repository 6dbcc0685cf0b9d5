/*
 * Handles the page's requests to install files on cloud phones and to query such a transfer. Each
 * install item is checked and handled by itself, so a bad one does not stop the rest of the list.
 * A device already added gets the transfer at once, an unknown one is first added if the item
 * carries an address, and otherwise the item is answered with an error. Answers carry the
 * request's deviceId and requestId, so the page can match them in whatever order they arrive, and
 * are posted to the main executor.
 */
#include "InstallMessageHandler.h"

#include <algorithm>

#include "FileLogger.h"
#include "MainExecutor.h"
#include "WebFields.h"

namespace {

using json = nlohmann::json;

// The page's code: 0 without an error, else the error's code (-1 for a code of 0).
std::pair<int64_t, std::string> CodeAndMessage(const std::optional<DeviceError>& error)
{
    if (!error) {
        return {0, ""};
    }
    // Zero already means success to the page, so an error with code 0 and text "x" is sent as -1
    // and "x".
    return {error->code == 0 ? -1 : error->code, error->description};
}

}  // namespace

// Other message types are ignored without an answer.
void InstallMessageHandler::handle(const std::string& type, const nlohmann::json& data)
{
    if (type == "batch-request-install") {
        batchInstall(data);
    } else if (type == "query-transfile-task") {
        query(data);
    }
}

// Builds the answer for one item, for success and failure alike. The posted task holds its own
// reference to the sender and a copy of the message, so it does not depend on the handler still
// existing.
void InstallMessageHandler::answerInstall(const std::shared_ptr<WebMessageSender>& sender, int64_t deviceId,
                                          const std::string& requestId, const std::string& url,
                                          const std::optional<DeviceError>& error)
{
    const auto [code, msg] = CodeAndMessage(error);
    Native2WebMessage message{"batch-response-install",
                              json{{"deviceId", deviceId}, {"requestId", requestId}, {"url", url}, {"code", code}, {"msg", msg}},
                              std::nullopt};
    platform::MainExecutor::Post([sender, message] { sender->send(message); });
}

void InstallMessageHandler::batchInstall(const json& data)
{
    if (!WebFields::isArray(data, "list")) {
        LogError("批量安装参数不完整", LogTag::web);
        return;
    }
    for (const json& item : data["list"]) {
        const auto deviceId = WebFields::integer(item, "deviceId");
        const auto type = WebFields::integer(item, "type");
        const auto url = WebFields::text(item, "url");
        const auto requestId = WebFields::text(item, "requestId");
        // Without these fields a complete answer cannot be built, so the item is only logged.
        // Items that have them but hold bad values are answered below.
        if (!deviceId || !type || !url || !requestId) {
            LogError("批量安装条目参数不完整", LogTag::web);
            continue;
        }
        std::optional<int64_t> timeout;
        bool valid = (*type == 0 || *type == 1) && !url->empty() && !requestId->empty();
        // An absent timeout is fine and leaves the default in `params`. One that is present must
        // be a positive integer: 0, -5 or a text makes the item invalid.
        if (item.contains("timeout_ms")) {
            timeout = WebFields::integer(item, "timeout_ms");
            valid = valid && timeout && *timeout > 0;
        }
        if (!valid) {
            answerInstall(sender_, *deviceId, *requestId, *url, invalidItemError());
            continue;
        }
        TransferFileParams params;
        params.type = *type;
        params.url = *url;
        params.taskID = *requestId;
        params.filename = WebFields::text(item, "filename");
        if (timeout) {
            // The check for a positive value above keeps a negative number from turning into a
            // huge unsigned one.
            params.timeoutMS = static_cast<uint64_t>(*timeout);
        }
        // The communicator knows devices by decimal text, so the number is converted before
        // comparing.
        const std::string id = std::to_string(*deviceId);
        // Captures values and not `this`, as the transfer may finish long after this call returns.
        auto answer = [sender = sender_, deviceId = *deviceId, requestId = *requestId,
                       url = *url](std::optional<DeviceError> error) {
            answerInstall(sender, deviceId, requestId, url, error);
        };
        // Read again for each item, since the set of devices can change while the list is worked
        // through.
        const auto known = communicator_->deviceIds();
        if (std::find(known.begin(), known.end(), id) != known.end()) {
            communicator_->transferFileEx(id, params, answer);
            continue;
        }
        const auto ip = WebFields::text(item, "ip");
        const auto port = WebFields::integer(item, "port");
        // Both parts are needed, and the port must be from 1 to 65535; with port 0 or 65536 the
        // item ends in the device-not-found answer.
        if (ip && !ip->empty() && port && *port >= 1 && *port <= 65535) {
            DeviceOptions options{*ip, *port, CloudPhoneValueTypes::DeviceConnectType::udp};
            communicator_->add(id, options, std::nullopt, std::nullopt,
                               [communicator = communicator_, id, params, answer](bool) {
                                   // The flag is ignored because false can also mean that the
                                   // device was already added, for instance by an earlier item of
                                   // the same list. Whether the id is now listed decides.
                                   const auto added = communicator->deviceIds();
                                   if (std::find(added.begin(), added.end(), id) != added.end()) {
                                       communicator->transferFileEx(id, params, answer);
                                   } else {
                                       answer(deviceNotFoundError());
                                   }
                               });
            continue;
        }
        answer(deviceNotFoundError());
    }
}

void InstallMessageHandler::query(const json& data)
{
    const auto deviceId = WebFields::integer(data, "deviceId");
    const auto requestId = WebFields::text(data, "requestId");
    if (!deviceId || !requestId) {
        LogError("查询传输任务参数不完整", LogTag::web);
        return;
    }
    auto answer = [sender = sender_, deviceId = *deviceId, requestId = *requestId](
                      std::optional<TransferFileStatus> status, std::optional<DeviceError> error) {
        // With neither a status nor an error the page would get code 0 and default values, which
        // looks like success, so an error is put in.
        if (!status && !error) {
            error = missingStatusError();
        }
        // On an error without a status the fields are still sent, with their default values, so
        // the answer keeps the same shape.
        const TransferFileStatus shown = status.value_or(TransferFileStatus{});
        const auto [code, msg] = CodeAndMessage(error);
        Native2WebMessage message{"response-query-transfile-task",
                                  json{{"deviceId", deviceId},
                                       {"requestId", requestId},
                                       {"state", shown.state},
                                       {"download_time", shown.downloadTime},
                                       {"download_percent", shown.downloadPercent},
                                       {"install_time", shown.installTime},
                                       {"code", code},
                                       {"msg", msg}},
                                  std::nullopt};
        platform::MainExecutor::Post([sender, message] { sender->send(message); });
    };
    const std::string id = std::to_string(*deviceId);
    const auto known = communicator_->deviceIds();
    // A device not added is answered here, and the communicator is not asked.
    if (std::find(known.begin(), known.end(), id) == known.end()) {
        answer(std::nullopt, deviceNotFoundError());
        return;
    }
    communicator_->queryTransFileTask(id, *requestId, answer);
}
