// Real-time play of CloudPhoneCommunicator: the player view, its forwarder and the handlers of a
// playing device.
#include "CloudPhoneCommunicator.h"

#include "CloudPhoneDeviceHandle.h"
#include "CloudPhoneEventProtocol.h"
#include "CloudPhoneLibrary.h"
#include "CloudPhonePlayerView.h"
#include "CloudPhoneStreamDelegate.h"
#include "CloudPhoneStreamProtocol.h"
#include "CloudPhoneTouchEventForwarder.h"
#include "CloudPhoneTouchView.h"
#include "SentryService.h"

namespace {

const std::string kStart = "CloudPhoneCommunicator.startRealTimePlay(forDevice:with:deviceEventHandler:streamEventHandler:in:)";
const std::string kStop = "CloudPhoneCommunicator.stopRealTimePlay(deviceID:)";
// Given to the player as its object name at start and searched for by setPlayerRotation. Both must
// use this one value or rotation finds no player.
const QString kPlayerIdentifier = QString::number(CloudPhoneCommunicator::kPlayerViewTag);

// Builds the text for the start log line.
std::string Describe(const CloudPhoneCommunicatorTypes::DeviceRealTimeOptions& options)
{
    // Indexed by the numeric value of VideoQuality, so the labels must keep the enum's order and a
    // new quality needs a new label, or the index runs past the end.
    static const char* const kQualities[] = {"p240", "p360", "p480", "p540", "p720", "p1080"};
    return "DeviceRealTimeOptions(displaySize: " + std::to_string(options.displaySize.width) + "x" +
           std::to_string(options.displaySize.height) +
           ", videoQuality: " + kQualities[static_cast<int>(options.videoQuality)] +
           ", codecFormat: " + (options.codecFormat == CloudPhoneCommunicatorTypes::CodecFormat::H265 ? "H265" : "H264") +
           ", fps: " + std::to_string(options.fps) + ", streamTimeout: " + std::to_string(options.streamTimeout) +
           ", operationTimeout: " + std::to_string(options.operationTimeout) +
           ", connectType: " + (options.connectType == CloudPhoneCommunicatorTypes::DeviceConnectType::tcp ? "tcp" : "udp") +
           ", muted: " + (options.muted ? "true" : "false") + ")";
}

}  // namespace

void CloudPhoneCommunicator::setupWithLogPath(const std::string& path)
{
    communicatorLog("setupWithLogPath,path:" + path);
    services_.library->sdkInit(path);
}

// Checks that the device is added and has no player, then sets up handlers, player and delegates
// before it asks the device to start. The device counts as playing only after the start was
// accepted; a refusal is unwound by undoStart and reported to the stream handler.
void CloudPhoneCommunicator::startRealTimePlay(const std::string& deviceID, const DeviceRealTimeOptions& options,
                                               std::shared_ptr<CloudPhoneEventProtocol> deviceEventHandler,
                                               std::shared_ptr<CloudPhoneStreamProtocol> streamEventHandler,
                                               QWidget* container)
{
    const auto found = deviceMap_.find(deviceID);
    if (found == deviceMap_.end()) {
        communicatorLog(kStart + "设备" + deviceID + "尚未没添加");
        return;
    }
    // A second start for the same device leaves the running play as it is, and the handlers passed
    // with it are dropped.
    if (realTimeDevicePlayerMap_.count(deviceID)) {
        communicatorLog(kStart + "设备渲染代理已存在。");
        return;
    }
    auto device = found->second;
    // Stored only after both checks, so a start that is turned away cannot replace the handlers of
    // a running play.
    deviceEventHandlers_[deviceID] = std::move(deviceEventHandler);
    streamEventHandlers_[deviceID] = std::move(streamEventHandler);

    auto* player = new CloudPhonePlayerView(deviceID, *services_.library, container);
    player->setObjectName(kPlayerIdentifier);

    std::weak_ptr<CloudPhoneCommunicator> weak = weak_from_this();
    // The communicator keeps the forwarder in a map. A strong reference to itself in this callback
    // would make it own itself and never be freed, so it is locked per event and a late event is
    // dropped.
    auto forwarder = std::make_shared<CloudPhoneTouchEventForwarder>([weak, deviceID](const DeviceAction& action) {
        if (auto self = weak.lock()) {
            self->performInputSyncAction(deviceID, action);
        }
    });
    touchEventForwarders_[deviceID] = forwarder;
    player->touchView().setDelegate(forwarder);
    player->onFirstVideoFrameReceived = [weak](const std::optional<std::string>& uuid) {
        if (auto self = weak.lock()) {
            self->handleFirstVideoFrame(uuid);
        }
    };
    // Without a container the player is neither shown nor pinned here, but the stream is still
    // started.
    if (container) {
        player->show();
        player->pinToSuperview();
    }
    player->applyRotation(0);
    // Must be entered before the start is tried: undoStart finds the player to delete through this
    // map.
    realTimeDevicePlayerMap_[deviceID] = player;

    // A muted start attaches no audio delegate. undoStart clears the delegate in either case.
    if (!options.muted) {
        device->setAudioDelegate(audioPlayer_);
    }
    device->setPlayDelegate(streamDelegate_);
    const auto params = makeMediaParams(options);
    // Options that do not convert take the same refusal path as a start the device turns down,
    // with paramsError and without calling startRealPlay.
    const std::optional<QorError> refused =
        params ? device->startRealPlay(*params, player->renderView()) : std::optional<QorError>(QorError::paramsError());
    if (refused) {
        // A start the library refuses would otherwise leave a black player that counts as
        // playing: undo it and tell the window, the one that can show the failure.
        communicatorLog(kStart + "设备" + deviceID + ",error:" + std::to_string(refused->code) + " " +
                        refused->localizedDescription());
        // Fetched before undoStart, which erases the handler from its map; a lookup afterwards
        // would find nobody to tell.
        auto handler = streamHandler(deviceID);
        // Entered just for the length of undoStart, which erases it again, so the undo begins from
        // the same state as a normal stop.
        realTimeDevices_[deviceID] = device;
        undoStart(deviceID);
        if (handler) {
            handler->didEncounterError(deviceID, refused->code);
        }
        return;
    }
    realTimeDevices_[deviceID] = device;
    communicatorLog("CloudPhoneCommunicator.startRealTimePlay,设备:" + deviceID + ",options:" + Describe(options));
    // A request the device made before its window played (it waits, banned) is the window's to
    // answer now.
    for (const auto kind : {MediaCaptureKind::camera, MediaCaptureKind::microphone}) {
        const auto state = mediaCaptureState(kind == MediaCaptureKind::camera ? device->cameraState() : device->recordState());
        // The handler is looked up on each pass. Answering for the camera may stop the play and
        // erase the handler, and the microphone pass then skips.
        if (auto handler = eventHandler(deviceID); handler && state != MediaCaptureState::none) {
            handler->didUpdateMediaCapture(deviceID, kind, state);
        }
    }
}

// Works only while the device plays, and the answer does not outlast the play, since undoStart
// bans both again. The device's setters take a ban, so the flag is inverted: allowed true becomes
// setBanCamera(false).
void CloudPhoneCommunicator::setMediaCaptureAllowed(const std::string& deviceID, MediaCaptureKind kind, bool allowed)
{
    const std::string name = "setMediaCaptureAllowed(deviceID:kind:allowed:)";
    auto target = playingDeviceOrLog(deviceID, name);
    if (!target) {
        return;
    }
    const bool camera = kind == MediaCaptureKind::camera;
    communicatorLog(name + ",设备:" + deviceID + ",kind:" + (camera ? "camera" : "microphone") +
                    ",allowed:" + (allowed ? "true" : "false"));
    if (camera) {
        target->setBanCamera(!allowed);
    } else {
        target->setBanRecord(!allowed);
    }
}

// Both checks protect undoStart, whose deviceMap_.at throws std::out_of_range for an ID that is
// not there.
void CloudPhoneCommunicator::stopRealTimePlay(const std::string& deviceID)
{
    if (!realTimeDevicePlayerMap_.count(deviceID)) {
        communicatorLog(kStop + "设备渲染代理不存在");
        return;
    }
    if (!deviceMap_.count(deviceID)) {
        communicatorLog(kStop + "设备" + deviceID + "尚未没添加");
        return;
    }
    communicatorLog("CloudPhoneCommunicator.stopRealTimePlay,设备:" + deviceID);
    undoStart(deviceID);
}

// Shared by a normal stop and a refused start. The ID must be in deviceMap_. Audio is detached
// first, then the stream is stopped, and the maps are cleared last.
void CloudPhoneCommunicator::undoStart(const std::string& deviceID)
{
    auto device = deviceMap_.at(deviceID);
    device->setAudioDelegate(nullptr);
    device->stopRealPlay();
    device->setPlayDelegate(std::weak_ptr<QorDeviceRealPlayDelegate>());
    // The user's consent holds while the window plays: without it nobody sees that the device
    // captures. A request stays with the device for the next play to ask about.
    device->setBanCamera(true);
    device->setBanRecord(true);
    realTimeDevices_.erase(deviceID);
    // operator[] adds an empty entry when the ID has no player; the test skips it and the erase
    // below removes it.
    if (auto player = realTimeDevicePlayerMap_[deviceID]) {
        player->hide();
        // Takes the player out of its container at once, so setPlayerRotation cannot meet it there
        // while its deletion is still pending.
        player->setParent(nullptr);
        // Stop may come from inside the player's own event handling: delete it afterwards.
        player->deleteLater();
    }
    realTimeDevicePlayerMap_.erase(deviceID);
    deviceEventHandlers_.erase(deviceID);
    streamEventHandlers_.erase(deviceID);
    touchEventForwarders_.erase(deviceID);
}

// Searches the container's direct children only, so a player nested deeper is not turned. A null
// container is ignored.
void CloudPhoneCommunicator::setPlayerRotation(QWidget* container, double degrees)
{
    if (!container) {
        return;
    }
    for (QObject* child : container->children()) {
        if (child->objectName() != kPlayerIdentifier) {
            continue;
        }
        // Only the first "101" counts, also when it is some other view.
        if (auto* player = dynamic_cast<CloudPhonePlayerView*>(child)) {
            player->applyRotation(degrees);
        }
        return;
    }
}

// Runs from the player's callback. A frame without an ID, or for a device that no longer plays, is
// ignored.
void CloudPhoneCommunicator::handleFirstVideoFrame(const std::optional<std::string>& deviceID)
{
    if (!deviceID) {
        return;
    }
    auto device = realTimeDevice(*deviceID);
    if (!device) {
        return;
    }
    // The configured ID is preferred; if it is unset or empty the player's own is used, so "" with
    // player ID "42" reports "42". The dereference is reached only when the configured ID holds
    // text.
    const std::string id = device->config().deviceID.value_or("").empty() ? *deviceID : *device->config().deviceID;
    const int64_t rotation = device->rotation();
    communicatorLog("CloudPhoneCommunicator.streamDelegate.onFirstVideoFrameReceived,device:" + id + ")");
    if (services_.crashReporting) {
        services_.crashReporting->addCloudPhoneBreadcrumb("cloud_phone.stream", "sdk.onFirstVideoFrameReceived",
                                                          BreadcrumbLevel::info, {{"rotation", rotation}}, id);
    }
    // Looked up by the player's ID, the key used at start, and not by the reported one, which may
    // differ.
    if (auto handler = streamHandler(*deviceID)) {
        handler->didReceiveFirstVideoFrame(id, rotation);
    }
}
