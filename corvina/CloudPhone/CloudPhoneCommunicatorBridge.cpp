/*
 * Carries calls of the web page and the key mapping to one CloudPhoneCommunicator and reshapes
 * what comes back. The plain methods forward their arguments as they are; the work lies in the
 * completions, where a library error becomes either a single text or a DeviceError. The two
 * file-transfer methods take another path: they fetch the device handle from the communicator,
 * copy fields between the interface's structs and the library's, and answer for a missing device
 * themselves.
 */
#include "CloudPhoneCommunicatorBridge.h"

#include "CloudPhoneCommunicator.h"
#include "CloudPhoneDeviceHandle.h"
#include "MainExecutor.h"

namespace {

// Prefers the error's own message and falls back to domain and code when the message is absent or
// empty, so a present error never gives an empty text: domain "net", code 7 and no message give
// "net 7". No error gives nullopt, which the page sees as the absence of a failure.
std::optional<std::string> ErrorText(const std::optional<QorError>& error)
{
    if (!error) {
        return std::nullopt;
    }
    return error->msg && !error->msg->empty() ? *error->msg : error->domain + " " + std::to_string(error->code);
}

// Keeps the numeric code beside the text, which ErrorText drops once there is a message. The
// transfer methods answer with this form, and nullopt stays nullopt to mean success.
std::optional<DeviceError> PageError(const std::optional<QorError>& error)
{
    if (!error) {
        return std::nullopt;
    }
    return DeviceError{error->code, error->localizedDescription()};
}

}  // namespace

void CloudPhoneCommunicatorBridge::add(const std::string& deviceId, const std::optional<DeviceOptions>& options,
                                       const std::optional<std::string>& userId,
                                       const std::optional<std::string>& userToken,
                                       std::function<void(bool)> completion)
{
    communicator_->add(deviceId, options, userId, userToken, std::move(completion));
}

void CloudPhoneCommunicatorBridge::remove(const std::string& deviceId) { communicator_->remove(deviceId); }
void CloudPhoneCommunicatorBridge::refreshUserToken() { communicator_->refreshUserToken(); }
void CloudPhoneCommunicatorBridge::closeAllDevicesIfNotPlaying() { communicator_->closeAllDevicesIfNotPlaying(); }
std::vector<std::string> CloudPhoneCommunicatorBridge::deviceIds() const { return communicator_->deviceIDs(); }

// The communicator is asked the opposite question, so the answer is turned round here.
bool CloudPhoneCommunicatorBridge::isPlaying(const std::string& deviceId) const
{
    return !communicator_->isNotPlaying(deviceId);
}

void CloudPhoneCommunicatorBridge::captureSnapshot(
    const std::string& deviceId, const SnapshotOptions& options,
    std::function<void(std::optional<SnapshotInfo>, std::optional<std::string>)> completion)
{
    // Three outcomes matter: a picture without an error passes no text, a picture with an error
    // passes both, and no picture always passes a text. The device id in the answer is dropped,
    // since the caller named the device itself.
    communicator_->captureSnapshot(
        deviceId, options,
        [completion](std::optional<SnapshotInfo> info, const std::string&, std::optional<QorError> error) {
            // An empty completion is accepted: the snapshot is still requested and its result is
            // discarded.
            if (!completion) {
                return;
            }
            // No picture and no error is still a failure for the page.
            completion(info, info ? ErrorText(error) : ErrorText(error).value_or("snapshot failed"));
        });
}

void CloudPhoneCommunicatorBridge::copyTextToPasteboard(const std::string& text, const std::string& deviceId)
{
    communicator_->copyTextToPasteboard(text, deviceId);
}

void CloudPhoneCommunicatorBridge::fetchActivePackageName(
    const std::string& deviceId, std::function<void(std::optional<std::string>, std::optional<std::string>)> completion)
{
    communicator_->fetchActivePackageName(
        deviceId, [completion](std::optional<std::string> package, std::optional<QorError> error) {
            if (completion) {
                completion(package, ErrorText(error));
            }
        });
}

void CloudPhoneCommunicatorBridge::startInputSync(const std::string& mainDeviceId, const std::vector<std::string>& group)
{
    communicator_->startInputSync(mainDeviceId, group);
}
void CloudPhoneCommunicatorBridge::setInputSyncEnabled(bool enabled) { communicator_->setInputSyncEnabled(enabled); }
void CloudPhoneCommunicatorBridge::stopInputSync() { communicator_->stopInputSync(); }

void CloudPhoneCommunicatorBridge::simulateTap(const std::string& deviceId, double x, double y)
{
    // The pair becomes a QPointF with no scaling, so x and y must already be points of the touch
    // view, not fractions of it.
    communicator_->simulateTap(deviceId, {x, y});
}
void CloudPhoneCommunicatorBridge::simulateTouchDown(const std::string& deviceId, double x, double y, int index)
{
    communicator_->simulateTouchDown(deviceId, {x, y}, index);
}
void CloudPhoneCommunicatorBridge::simulateTouchMove(const std::string& deviceId, double x, double y, int index)
{
    communicator_->simulateTouchMove(deviceId, {x, y}, index);
}
void CloudPhoneCommunicatorBridge::simulateTouchUp(const std::string& deviceId, double x, double y, int index)
{
    communicator_->simulateTouchUp(deviceId, {x, y}, index);
}
void CloudPhoneCommunicatorBridge::cancelSimulatedTouches(const std::string& deviceId)
{
    communicator_->cancelSimulatedTouches(deviceId);
}

void CloudPhoneCommunicatorBridge::transferFileEx(const std::string& deviceId, const TransferFileParams& params,
                                                  std::function<void(std::optional<DeviceError>)> completion)
{
    auto device = communicator_->device(deviceId);
    if (!device) {
        // Posted rather than called here, so the completion runs only after this method has
        // returned, as on the other failure path below. The error is built now and travels inside
        // the closure.
        platform::MainExecutor::Post([completion, error = CloudPhoneCommunicator::deviceNotFoundError("transferFileEx")] {
            completion(PageError(error));
        });
        return;
    }
    QorTransFileParamObc library;
    library.type = params.type;
    library.url = params.url;
    library.taskID = params.taskID;
    // Without a name or a timeout the library struct keeps the values it was constructed with;
    // nothing is invented here.
    if (params.filename) {
        library.filename = params.filename;
    }
    if (params.timeoutMS) {
        library.timeoutMS = *params.timeoutMS;
    }
    // The library refuses bad parameters inside the call; callers always hear later.
    auto inside = std::make_shared<bool>(true);
    // The flag is true only while this call is on the stack. A refusal answered during the call
    // finds it true and is posted; an answer that comes after the return finds it false and is
    // passed on directly. It is shared because the closure can outlive this frame, and clearing it
    // before the call would let a refusal reach the caller too early.
    device->transferFileEx(library, [completion, inside](std::optional<QorError> error) {
        if (*inside) {
            platform::MainExecutor::Post([completion, error] { completion(PageError(error)); });
        } else {
            completion(PageError(error));
        }
    });
    *inside = false;
}

void CloudPhoneCommunicatorBridge::queryTransFileTask(
    const std::string& deviceId, const std::string& taskId,
    std::function<void(std::optional<TransferFileStatus>, std::optional<DeviceError>)> completion)
{
    auto device = communicator_->device(deviceId);
    if (!device) {
        platform::MainExecutor::Post(
            [completion, error = CloudPhoneCommunicator::deviceNotFoundError("queryTransFileTask")] {
                completion(std::nullopt, PageError(error));
            });
        return;
    }
    device->queryTransFileTask(taskId, [completion](std::optional<QorTransFileStatusObc> status,
                                                    std::optional<QorError> error) {
        // Status and error are converted independently, so an answer without a status still
        // delivers its error.
        std::optional<TransferFileStatus> answer;
        if (status) {
            // Filled by position: the order here must follow the field order of
            // TransferFileStatus, or values land in the wrong fields.
            answer = TransferFileStatus{status->state, status->downloadTime, status->downloadPercent,
                                        status->installTime};
        }
        completion(answer, PageError(error));
    });
}
