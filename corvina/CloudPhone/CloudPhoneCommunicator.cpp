/*
 * Keeps the cloud phone devices of one client: it obtains their parameters, has the library create
 * them, registers them by id and closes them again. add works from a direct address, cached
 * parameters or an answer of the library, and each of these ends in registerAndReport, which sets
 * transport, user and token before the device is created. Playing devices, player views, handlers
 * and touch forwarders sit in separate maps under the same id. configClient has to run before a
 * device can be created, and once destroy has run add refuses.
 */
#include "CloudPhoneCommunicator.h"

#include <QDateTime>

#include "CloudPhoneDeviceHandle.h"
#include "CloudPhoneEventDelegate.h"
#include "CloudPhoneLibrary.h"
#include "CloudPhonePlayerView.h"
#include "CloudPhoneStreamDelegate.h"
#include "CloudPhoneTouchEventForwarder.h"
#include "CloudPhoneTouchView.h"
#include "DeviceWindowRegistry.h"
#include "FileLogger.h"
#include "LogMessageHandler.h"
#include "QorCloudPhoneLibrary.h"
#include "SentryService.h"
#include "SettingsManager.h"
#include "UserIdentityProviding.h"
#include "WindowActiveManager.h"

namespace {

const std::string kAdd = "CloudPhoneCommunicator.add(deviceID:options:userID:userToken:completionHandler:)";
const std::string kResolve = "CloudPhoneCommunicator.resolvedDeviceToken(deviceID:userID:userToken:)";

std::string Describe(const CloudPhoneCommunicatorTypes::ClientInitOptions& options)
{
    // The app key is a credential of the service: only whether one is set goes to the log.
    return std::string("ClientInitOptions(appKey: ") + (options.appKey && !options.appKey->empty() ? "set" : "none") +
           ", area: " + (options.area == CloudPhoneCommunicatorTypes::Area::international ? "international" : "domestic") +
           ")";
}

std::string Describe(const CloudPhoneCommunicatorTypes::SnapshotOptions& options)
{
    // Indexed by the numeric value of options.format, so the names have to stand in the order of
    // that enum, and a new format needs its name here.
    static const char* const kFormats[] = {"jpeg", "webP", "png"};
    return "SnapshotOptions(size: " + std::to_string(options.size.width) + "x" + std::to_string(options.size.height) +
           ", quality: " + std::to_string(options.quality) +
           ", format: " + kFormats[static_cast<int>(options.format)] + ")";
}

}  // namespace

// Built in two steps: inside the constructor no shared or weak pointer to the object can be had
// yet, so the delegates, which need one, are made once the shared_ptr owns it.
std::shared_ptr<CloudPhoneCommunicator> CloudPhoneCommunicator::make(Services services)
{
    auto communicator = std::shared_ptr<CloudPhoneCommunicator>(new CloudPhoneCommunicator(std::move(services)));
    // The delegates hold the communicator weakly: no cycle through the devices that keep them.
    communicator->eventDelegate_ = std::make_shared<CloudPhoneEventDelegate>(communicator, communicator->services_.crashReporting);
    communicator->streamDelegate_ = std::make_shared<CloudPhoneStreamDelegate>(communicator, communicator->services_.crashReporting);
    return communicator;
}

CloudPhoneCommunicator& CloudPhoneCommunicator::shared()
{
    // The last service is a function, so the active device is looked up each time it is asked for
    // and not fixed when the instance is made.
    static const std::shared_ptr<CloudPhoneCommunicator> instance = make(Services{
        std::make_shared<QorCloudPhoneLibrary>(), &SentryService::shared(), &SettingsManager::shared(),
        &DeviceWindowRegistry::shared(), CloudPhoneReplayClock::makeMainThreadClock(),
        [] { return WindowActiveManager::shared().activeDeviceID(); }});
    return *instance;
}

CloudPhoneCommunicator::CloudPhoneCommunicator(Services services) : services_(std::move(services))
{
    audioPlayer_ = services_.library->makeAudioPlayer();
}

CloudPhoneCommunicator::~CloudPhoneCommunicator()
{
    if (services_.clock) {
        services_.clock->disarm();
    }
}

void CloudPhoneCommunicator::communicatorLog(const std::string& message, LogLevel level)
{
    // The stamp is made once for both logs, so an entry in the application log can be matched with
    // the same entry in the web log.
    const std::string text =
        "[" + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString() + "] " + message;
    QorLog("[video-sdk] " + text, LogTag::app, level);
    LogMessageHandler::appendWebLog("[upload-trace] " + text);
}

// ---- configuration and lifecycle

void CloudPhoneCommunicator::configClient(const ClientInitOptions& options,
                                          std::shared_ptr<UserIdentityProviding> provider)
{
    communicatorLog("configClient,options:" + Describe(options));
    clientOptions_ = options;
    services_.library->createClient(makeClientParams(options));
    hasClient_ = true;
    // The provider may be null; add then needs both a userID and a userToken from its caller.
    userIdentityProvider_ = std::move(provider);
}

// Takes things down in order of dependence: input sync and play first, as they use the devices,
// then the devices themselves, then handlers and delegates. The library's own cleanup comes last,
// when the references held here have been dropped.
void CloudPhoneCommunicator::destroy()
{
    communicatorLog("destory");
    stopInputSync();
    // The ids are copied so that the loop calling stopRealTimePlay does not walk realTimeDevices_
    // while play is being stopped.
    std::vector<std::string> playing;
    for (const auto& [id, device] : realTimeDevices_) {
        playing.push_back(id);
    }
    for (const auto& id : playing) {
        stopRealTimePlay(id);
    }
    realTimeDevices_.clear();
    for (const auto& device : devices_) {
        device->close();
    }
    devices_.clear();
    deviceMap_.clear();
    realTimeDeviceParamsMap_.clear();
    for (auto& [id, player] : realTimeDevicePlayerMap_) {
        // Views still in the map are deleted here, before their entries go. An entry whose pointer
        // is null does no harm, since delete ignores null.
        delete player.data();
    }
    realTimeDevicePlayerMap_.clear();
    deviceEventHandlers_.clear();
    streamEventHandlers_.clear();
    touchEventForwarders_.clear();
    replays_.clear();
    services_.clock->disarm();
    eventDelegate_.reset();
    streamDelegate_.reset();
    authenticationFailureHandler = nullptr;
    // Read by add and by handleLoadedDeviceParams, so a parameter request still under way at this
    // point can no longer register a device.
    destroyed_ = true;
    services_.library->sdkCleanup();
}

// ---- registry

bool CloudPhoneCommunicator::appKeySet() const
{
    // No options, no key and an empty key all count as unset. The answer decides two things:
    // without a key add may use a direct address and tokens are passed on as they are; with a key
    // the address is ignored and tokens are composed as JSON.
    return clientOptions_ && clientOptions_->appKey && !clientOptions_->appKey->empty();
}

// Tries a direct address, then the cached parameters, then a request to the library; the first
// that applies settles the result. Refusals and the first two ways call completion before add
// returns, while a request answers through handleLoadedDeviceParams.
void CloudPhoneCommunicator::add(const std::string& deviceID, const std::optional<DeviceOptions>& options,
                                 const std::optional<std::string>& userID,
                                 const std::optional<std::string>& userToken, BoolCompletion completion)
{
    const auto complete = [&completion](bool result) {
        if (completion) {
            completion(result);
        }
    };
    // Devices made now would get no delegate: after destroy nothing is added any more.
    if (destroyed_) {
        communicatorLog(kAdd + ",设备" + deviceID + ",通信器已销毁");
        complete(false);
        return;
    }
    if (deviceMap_.count(deviceID)) {
        communicatorLog(kAdd + ",设备" + deviceID + "已存在。");
        complete(false);
        return;
    }
    if ((!userID || !userToken) && !userIdentityProvider_) {
        communicatorLog(kAdd + ",用户身份信息错误");
        complete(false);
        return;
    }
    // Each value is chosen by itself, the argument before the provider: a given userID without a
    // token is paired with the provider's token. An empty string counts as given. The check above
    // makes sure that there is a provider wherever one is read here.
    const std::string uid = userID ? *userID : userIdentityProvider_->userID();
    const std::string token = userToken ? *userToken : userIdentityProvider_->userToken();

    // Host and port are both needed. If one is missing, or an app key is set, the options still
    // supply the transport below, but the parameters come from the cache or the library.
    if (options && !appKeySet() && options->hostStr && options->port) {
        const auto port = devicePort(*options);
        // A port that devicePort turns down ends the add with false; there is no second try with
        // the cache or a request.
        if (!port) {
            complete(false);
            return;
        }
        QorDeviceParamsObc params;
        params.deviceID = deviceID;
        params.ipAddress = *options->hostStr;
        params.port = *port;
        complete(registerAndReport(std::move(params), static_cast<int64_t>(options->connectType), uid, token));
        return;
    }

    // Without options the transport is udp. registerAndReport writes this value over the one in
    // the parameters, cached ones included.
    const int64_t transport = static_cast<int64_t>(options ? options->connectType : DeviceConnectType::udp);
    // remove and closeAllDevicesIfNotPlaying leave this cache in place, so a device that was
    // closed can be added again without another request.
    if (const auto cached = realTimeDeviceParamsMap_.find(deviceID); cached != realTimeDeviceParamsMap_.end()) {
        communicatorLog("CloudPhoneCommunicator.addDevice,设备:" + deviceID + ",使用缓存配置");
        complete(registerAndReport(cached->second, transport, uid, token));
        return;
    }
    communicatorLog("CloudPhoneCommunicator.addDevice,设备:" + deviceID + ",请求配置");
    if (!hasClient_) {
        // Nothing can answer: say so instead of leaving the caller waiting for ever.
        communicatorLog("CloudPhoneCommunicator.addDevice,设备:" + deviceID + ",没有客户端");
        complete(false);
        return;
    }
    // The pending request holds the communicator weakly and so does not keep it alive. User, token
    // and transport are captured by value, because the arguments of add may be gone when the
    // answer comes.
    std::weak_ptr<CloudPhoneCommunicator> weak = weak_from_this();
    services_.library->getDeviceParams(
        deviceID, uid, token,
        [weak, transport, uid, token, completion](std::optional<QorDeviceParamsObc> params,
                                                  std::optional<QorError> error) {
            if (auto self = weak.lock()) {
                self->handleLoadedDeviceParams(std::move(params), std::move(error), transport, uid, token, completion);
            }
        });
}

void CloudPhoneCommunicator::addAgain(const std::string& deviceID, BoolCompletion completion)
{
    // Works from the cache alone: for a device without an entry the answer is false, where add
    // would ask the library.
    const auto cached = realTimeDeviceParamsMap_.find(deviceID);
    if (cached == realTimeDeviceParamsMap_.end()) {
        communicatorLog(kAdd + ",设备" + deviceID + "没有缓存配置");
        if (completion) {
            completion(false);
        }
        return;
    }
    std::string uid = userIdentityProvider_ ? userIdentityProvider_->userID() : std::string();
    std::string token = userIdentityProvider_ ? userIdentityProvider_->userToken() : std::string();
    // The identity is replaced as a pair. If the provider lacks either half, both are taken from
    // the cached parameters, so a user id is not joined with a token from another source.
    if (uid.empty() || token.empty()) {
        uid = cached->second.uid.value_or("");
        token = cached->second.token.value_or("");
    }
    add(deviceID, std::nullopt, uid, token, std::move(completion));
}

void CloudPhoneCommunicator::handleLoadedDeviceParams(std::optional<QorDeviceParamsObc> params,
                                                      std::optional<QorError> error, int64_t transport,
                                                      const std::string& userID, const std::string& userToken,
                                                      const BoolCompletion& completion)
{
    // Stays false on every branch but the last, and completion gets it in each case. An error
    // outranks parameters that arrive with it, and destroyed_ is tested again because destroy may
    // have run since add made the request.
    bool result = false;
    if (error) {
        communicatorLog("Optional<CloudPhoneCommunicator>.loadDeviceInfo,error:" + error->domain + " " +
                        std::to_string(error->code) + " " + error->localizedDescription());
    } else if (!params) {
        communicatorLog("Optional<CloudPhoneCommunicator>.loadDeviceInfo,error:没有设备配置");
    } else if (destroyed_) {
        communicatorLog("Optional<CloudPhoneCommunicator>.loadDeviceInfo,通信器已销毁");
    } else {
        result = registerAndReport(std::move(*params), transport, userID, userToken);
    }
    if (completion) {
        completion(result);
    }
}

bool CloudPhoneCommunicator::registerAndReport(QorDeviceParamsObc params, int64_t transport,
                                               const std::string& userID, const std::string& userToken)
{
    // params is a copy, so filling it in leaves the cache entry it may come from untouched; the
    // cache changes in registerCreatedDevice, once a device exists.
    params.transport = transport;
    params.uid = userID;
    // userID is present here, so the fallback to the plain token covers the case where the texts
    // cannot be serialised as JSON.
    params.token = resolvedDeviceToken(params.deviceID.value_or(""), userID, userToken).value_or(userToken);
    const std::string id = params.deviceID.value_or("");
    // Answers that arrive late may find the id added meanwhile: one device per id.
    if (deviceMap_.count(id)) {
        communicatorLog(kAdd + ",设备" + id + "已存在。");
        return false;
    }
    registerCreatedDevice(params);
    // registerCreatedDevice returns nothing, so the map is asked whether the library made the
    // device.
    return deviceMap_.count(id) != 0;
}

// Adds to devices_ and deviceMap_ together, as both have to list the same devices. It does not
// look for an earlier device with this id: registerAndReport checks before calling, and
// updateDevice forgets the old device first.
void CloudPhoneCommunicator::registerCreatedDevice(const QorDeviceParamsObc& params)
{
    auto device = createDeviceWithInfo(params);
    if (!device) {
        return;
    }
    const std::string id = params.deviceID.value_or("");
    devices_.push_back(device);
    deviceMap_[id] = device;
    // The cache takes the configuration as the device reports it, not the params passed in.
    realTimeDeviceParamsMap_[id] = device->config();
}

std::shared_ptr<CloudPhoneDeviceHandle> CloudPhoneCommunicator::createDeviceWithInfo(const QorDeviceParamsObc& params)
{
    // Null comes back in two cases: without a client, where nothing is logged here, and when the
    // library makes no device, where its error is logged.
    if (!hasClient_) {
        return nullptr;
    }
    QorError error;
    auto device = services_.library->createDevice(params, eventDelegate_, &error);
    if (!device) {
        communicatorLog("CloudPhoneCommunicator.createDeviceWithInfo(_:),error:" + error.domain + " " +
                        std::to_string(error.code) + " " + error.localizedDescription());
    }
    return device;
}

// With an app key, device "d1", user "7" and token "t" give
// {"deviceId":"d1","token":"t","uid":"7"}; without one the result is just "t". An empty result
// means that nothing could be composed, and both callers then use the plain token.
std::optional<std::string> CloudPhoneCommunicator::resolvedDeviceToken(const std::string& deviceID,
                                                                       const std::optional<std::string>& userID,
                                                                       const std::string& userToken)
{
    if (!appKeySet()) {
        return userToken;
    }
    const std::string tag = ", VIZ 设备[" + deviceID;
    if (!userID) {
        communicatorLog(kResolve + tag + "] 缺少 userID，无法组装组合 token");
        return std::nullopt;
    }
    try {
        return nlohmann::json{{"deviceId", deviceID}, {"token", userToken}, {"uid", *userID}}.dump();
    } catch (const nlohmann::json::exception&) {
        // Texts that are not UTF-8 cannot be serialised.
        communicatorLog(kResolve + tag + "] 组合 token 序列化失败: 无法将 JSON 数据转换为 UTF-8 字符串");
        return std::nullopt;
    }
}

// Takes the device out of both containers and does no more: it neither closes the device nor
// touches the cached parameters or the play maps. Callers close the device first and hold their
// own reference to it.
void CloudPhoneCommunicator::forgetDevice(const std::string& deviceID)
{
    deviceMap_.erase(deviceID);
    std::erase_if(devices_, [&deviceID](const std::shared_ptr<CloudPhoneDeviceHandle>& device) {
        return device->config().deviceID == deviceID;
    });
}

void CloudPhoneCommunicator::updateDevice(const std::string& deviceID, DeviceConnectType connectType,
                                          BoolCompletion completion)
{
    const auto complete = [&completion](bool result) {
        if (completion) {
            completion(result);
        }
    };
    const auto it = deviceMap_.find(deviceID);
    // A device that already uses the wanted transport is left alone, and the caller gets false, as
    // for an unknown id.
    if (it == deviceMap_.end() || it->second->config().transport == static_cast<int64_t>(connectType)) {
        complete(false);
        return;
    }
    // Keeps the old device alive beyond forgetDevice, since its configuration is read afterwards,
    // when the iterator is no longer valid.
    auto old = it->second;
    if (realTimeDevices_.count(deviceID)) {
        stopRealTimePlay(deviceID);
    }
    old->close();
    forgetDevice(deviceID);
    // The old configuration is taken over whole, user and token included, with only the transport
    // changed. It goes straight to registerCreatedDevice, past the token composition in
    // registerAndReport.
    QorDeviceParamsObc params = old->config();
    params.transport = static_cast<int64_t>(connectType);
    registerCreatedDevice(params);
    complete(true);
    communicatorLog("CloudPhoneCommunicator.udpdateDevice,deviceID:" + deviceID +
                    ",connectType:" + (connectType == DeviceConnectType::udp ? "udp" : "tcp"));
}

void CloudPhoneCommunicator::remove(const std::string& deviceID)
{
    const auto it = deviceMap_.find(deviceID);
    if (it == deviceMap_.end()) {
        communicatorLog("CloudPhoneCommunicator.remove(deviceID:),设备" + deviceID + "不存在。");
        return;
    }
    // A reference of its own, so the device can still be closed after play has stopped, whatever
    // has become of the map entry by then.
    auto device = it->second;
    // Losing the main device ends input sync as a whole. Any other device is just taken out of the
    // set of synced ids at the end.
    if (inputSyncMainDeviceID_ == deviceID) {
        stopInputSync();
    }
    // An entry in either map is enough, so a player view without a playing device, or the reverse,
    // is cleared up as well.
    if (realTimeDevices_.count(deviceID) || realTimeDevicePlayerMap_.count(deviceID)) {
        stopRealTimePlay(deviceID);
    }
    device->close();
    forgetDevice(deviceID);
    inputSyncDeviceIDs_.erase(deviceID);
}

void CloudPhoneCommunicator::closeAllDevicesIfNotPlaying()
{
    // A single entry in the player map, whichever device it belongs to, keeps all devices open.
    // When there is none, the devices go but their cached parameters stay for a later add.
    if (!realTimeDevicePlayerMap_.empty()) {
        return;
    }
    stopInputSync();
    for (const auto& device : devices_) {
        device->close();
    }
    devices_.clear();
    deviceMap_.clear();
}

void CloudPhoneCommunicator::refreshUserToken()
{
    communicatorLog("CloudPhoneCommunicator.refreshUserToken(),更新UserToken");
    if (!userIdentityProvider_) {
        communicatorLog("CloudPhoneCommunicator.refreshUserToken(),userToken 为空");
        return;
    }
    // Read once, so all devices get the same token even if the provider's changes meanwhile. The
    // composed form is built for each device, because it contains the device id.
    const std::string token = userIdentityProvider_->userToken();
    for (const auto& device : devices_) {
        const std::string id = device->config().deviceID.value_or("");
        const std::string uid = userIdentityProvider_->userID();
        device->refreshToken(resolvedDeviceToken(id, uid, token).value_or(token));
    }
}

void CloudPhoneCommunicator::revokeOtherUsersAccess(const std::string& deviceID)
{
    const auto it = deviceMap_.find(deviceID);
    if (it == deviceMap_.end()) {
        communicatorLog("CloudPhoneCommunicator.revokeOtherUsersAccess(for:), Device[" + deviceID + "] is null");
        return;
    }
    it->second->kickoutOther();
}

void CloudPhoneCommunicator::captureSnapshot(const std::string& deviceID, const SnapshotOptions& options,
                                             SnapshotCompletion completion)
{
    // An unknown device and refused options are answered before this method returns; otherwise the
    // answer comes from the callback given to getPreview.
    const auto it = deviceMap_.find(deviceID);
    if (it == deviceMap_.end()) {
        if (completion) {
            completion(std::nullopt, deviceID, QorError{"CloudPhoneCommunicator.loadDeviceSnapshot", -1, std::nullopt});
        }
        return;
    }
    const auto request = makePreviewRequest(options);
    if (!request) {
        // A size or quality the library cannot take: refused, not cast into some other value.
        if (completion) {
            completion(std::nullopt, deviceID, QorError::paramsError());
        }
        return;
    }
    communicatorLog("CloudPhoneCommunicator.captureSnapshot,设备:" + deviceID + ",配置:" + Describe(options));
    std::weak_ptr<CloudPhoneCommunicator> weak = weak_from_this();
    it->second->getPreview(request->size, request->quality, request->format,
                           [completion, deviceID](std::optional<QorImageObc> preview, std::optional<QorError> error) {
                               if (!completion) {
                                   return;
                               }
                               // Success needs image data and no error. On the other branch error
                               // is passed on as it came and may be empty, so callers should go by
                               // the missing snapshot and not by the error alone.
                               if (preview && preview->imageData && !error) {
                                   completion(snapshotInfoFromPreview(*preview), deviceID, std::nullopt);
                               } else {
                                   completion(std::nullopt, deviceID, error);
                               }
                           });
}

// ---- queries

std::shared_ptr<CloudPhoneDeviceHandle> CloudPhoneCommunicator::device(const std::string& deviceID) const
{
    const auto it = deviceMap_.find(deviceID);
    return it == deviceMap_.end() ? nullptr : it->second;
}

std::shared_ptr<CloudPhoneDeviceHandle> CloudPhoneCommunicator::realTimeDevice(const std::string& deviceID) const
{
    // Looks among the playing devices only; a device that is registered but not playing is found
    // by device() and gives null here.
    const auto it = realTimeDevices_.find(deviceID);
    return it == realTimeDevices_.end() ? nullptr : it->second;
}

std::vector<std::string> CloudPhoneCommunicator::realTimeDeviceIDs() const
{
    std::vector<std::string> ids;
    for (const auto& [id, device] : realTimeDevices_) {
        ids.push_back(id);
    }
    return ids;
}

std::vector<std::string> CloudPhoneCommunicator::deviceIDs() const
{
    std::vector<std::string> ids;
    for (const auto& [id, device] : deviceMap_) {
        ids.push_back(id);
    }
    return ids;
}

bool CloudPhoneCommunicator::isNotPlaying(const std::string& deviceID) const
{
    // Goes by the entry in the player map, not by realTimeDevices_, and does not ask whether the
    // view behind the entry still exists.
    return realTimeDevicePlayerMap_.count(deviceID) == 0;
}

CloudPhonePlayerView* CloudPhoneCommunicator::playerView(const std::string& deviceID) const
{
    const auto it = realTimeDevicePlayerMap_.find(deviceID);
    // Null stands both for no entry and for an entry whose view pointer is null, so callers need
    // just one test.
    return it == realTimeDevicePlayerMap_.end() ? nullptr : it->second.data();
}

std::optional<QRectF> CloudPhoneCommunicator::playerViewBounds(const std::string& deviceID) const
{
    const auto* player = playerView(deviceID);
    return player ? std::optional<QRectF>(QRectF(player->rect())) : std::nullopt;
}

std::optional<QPointF> CloudPhoneCommunicator::viewPoint(const std::string& deviceID, QPointF normalized) const
{
    const auto* player = playerView(deviceID);
    // Empty without a player view, so a caller can tell that case from a real point at (0, 0).
    // normalizedPoint keeps to the same rule.
    return player ? std::optional<QPointF>(player->touchView().viewPoint(normalized)) : std::nullopt;
}

std::optional<QPointF> CloudPhoneCommunicator::normalizedPoint(const std::string& deviceID, QPointF point) const
{
    const auto* player = playerView(deviceID);
    return player ? std::optional<QPointF>(player->touchView().normalizedPoint(point)) : std::nullopt;
}

void CloudPhoneCommunicator::setPlayerLandscape(bool landscape, QWidget* container)
{
    setPlayerRotation(container, landscape ? 90 : 0);
}

bool CloudPhoneCommunicator::hasHandlers(const std::string& deviceID) const
{
    // Either kind of handler is enough for true, so a caller that needs a particular one still has
    // to test what eventHandler or streamHandler returns.
    return deviceEventHandlers_.count(deviceID) || streamEventHandlers_.count(deviceID);
}

bool CloudPhoneCommunicator::hasForwarder(const std::string& deviceID) const
{
    return touchEventForwarders_.count(deviceID) != 0;
}

std::shared_ptr<CloudPhoneTouchEventForwarder> CloudPhoneCommunicator::touchEventForwarder(
    const std::string& deviceID) const
{
    const auto it = touchEventForwarders_.find(deviceID);
    return it == touchEventForwarders_.end() ? nullptr : it->second;
}

std::shared_ptr<CloudPhoneEventProtocol> CloudPhoneCommunicator::eventHandler(const std::string& deviceID) const
{
    const auto it = deviceEventHandlers_.find(deviceID);
    return it == deviceEventHandlers_.end() ? nullptr : it->second;
}

std::shared_ptr<CloudPhoneStreamProtocol> CloudPhoneCommunicator::streamHandler(const std::string& deviceID) const
{
    const auto it = streamEventHandlers_.find(deviceID);
    return it == streamEventHandlers_.end() ? nullptr : it->second;
}

// ---- simulated touches

void CloudPhoneCommunicator::simulated(const std::string& deviceID, const char* name,
                                       const std::function<void(CloudPhonePlayerView&)>& act)
{
    // The simulated touch methods below all come through here, so a device without a player view
    // gives one log line and no touch. act runs before this method returns and is not kept, which
    // is why the callers' lambdas may capture their arguments by reference.
    auto* player = playerView(deviceID);
    if (!player) {
        communicatorLog(std::string("CloudPhoneCommunicator.") + name + "设备" + deviceID + "渲染代理不存在");
        return;
    }
    act(*player);
}

// The point reaches the touch view as given; neither this method nor the ones below convert
// between view and normalized coordinates.
void CloudPhoneCommunicator::simulateTap(const std::string& deviceID, QPointF point)
{
    simulated(deviceID, "simulateTap(onDevice:at:)", [&](CloudPhonePlayerView& p) { p.touchView().simulateTap(point); });
}

void CloudPhoneCommunicator::simulateTouchDown(const std::string& deviceID, QPointF point, int32_t index)
{
    simulated(deviceID, "simulateTouchDown(onDevice:at:index:)",
              [&](CloudPhonePlayerView& p) { p.touchView().simulateTouchDown(point, index); });
}

void CloudPhoneCommunicator::simulateTouchMove(const std::string& deviceID, QPointF point, int32_t index)
{
    simulated(deviceID, "simulateTouchMove(onDevice:at:index:)",
              [&](CloudPhonePlayerView& p) { p.touchView().simulateTouchMove(point, index); });
}

void CloudPhoneCommunicator::simulateTouchUp(const std::string& deviceID, QPointF point, int32_t index)
{
    simulated(deviceID, "simulateTouchUp(onDevice:at:index:)",
              [&](CloudPhonePlayerView& p) { p.touchView().simulateTouchUp(point, index); });
}

void CloudPhoneCommunicator::cancelSimulatedTouches(const std::string& deviceID)
{
    // Without a player view there is no touch view to cancel anything on, so the call ends with
    // the log line.
    simulated(deviceID, "cancelSimulatedTouches(onDevice:)",
              [](CloudPhonePlayerView& p) { p.touchView().cancelSimulatedTouches(); });
}
