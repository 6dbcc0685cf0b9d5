#pragma once

#include <QPointer>
#include <QPointF>
#include <QRectF>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CloudPhoneCommunicatorTypes.h"
#include "CloudPhoneReplayClock.h"
#include "LogLevel.h"
#include "QorDeviceParamsObc.h"
#include "QorError.h"

class CloudPhoneDeviceHandle;
class CloudPhoneEventDelegate;
class CloudPhoneEventProtocol;
class CloudPhoneLibrary;
class CloudPhonePlayerView;
class CloudPhoneStreamDelegate;
class CloudPhoneStreamProtocol;
class CloudPhoneTouchEventForwarder;
class DeviceWindowRegistry;
class QWidget;
class QorDeviceAudioDelegate;
class SentryService;
class SettingsManager;
class UserIdentityProviding;

// The application's one bridge to the device library: the registry of added devices and their
// cached connection parameters, real-time play into player views, the per-device handlers that
// the delegates call, input sync over a group of devices, and the device operations. Device ids
// are decimal texts. Main thread only; the library answers on the main queue, so nothing here
// takes a lock. Closures handed out (completions, timers, views) hold it weakly.
class CloudPhoneCommunicator : public CloudPhoneCommunicatorTypes,
                               public std::enable_shared_from_this<CloudPhoneCommunicator> {
public:
    using DeviceAction = std::function<void(CloudPhoneDeviceHandle&)>;
    using BoolCompletion = std::function<void(bool)>;
    using ErrorCompletion = std::function<void(std::optional<QorError>)>;
    using TextCompletion = std::function<void(std::optional<std::string>, std::optional<QorError>)>;
    using DictCompletion = std::function<void(std::optional<nlohmann::json>, std::optional<QorError>)>;
    using SnapshotCompletion =
        std::function<void(std::optional<SnapshotInfo>, const std::string& deviceID, std::optional<QorError>)>;

    // What the communicator works with besides the library; shared() fills it with the
    // application's services.
    struct Services {
        std::shared_ptr<CloudPhoneLibrary> library;
        SentryService* crashReporting = nullptr;  // breadcrumbs; none when null
        SettingsManager* settings = nullptr;      // "sync-time"; delay 0 when null
        DeviceWindowRegistry* windows = nullptr;  // refreshed on input-sync changes
        std::shared_ptr<CloudPhoneReplayClock> clock;
        // The device of the window the user works with.
        std::function<std::optional<int>()> activeDeviceID;
    };

    static std::shared_ptr<CloudPhoneCommunicator> make(Services services);
    static CloudPhoneCommunicator& shared();
    ~CloudPhoneCommunicator();

    // ---- configuration and lifecycle
    std::function<void(const std::string& deviceID)> authenticationFailureHandler;
    void configClient(const ClientInitOptions& options, std::shared_ptr<UserIdentityProviding> provider);
    void setupWithLogPath(const std::string& path);
    // Stops everything, forgets every device and cleans the library up; the last call.
    void destroy();

    // ---- registry
    void add(const std::string& deviceID, const std::optional<DeviceOptions>& options,
             const std::optional<std::string>& userID, const std::optional<std::string>& userToken,
             BoolCompletion completion);
    // Adds a device that was added before and removed (its token refused) with the address it had:
    // the signed-in user's identity when it is known, else the one the device had. False when the
    // device was never added.
    void addAgain(const std::string& deviceID, BoolCompletion completion);
    void updateDevice(const std::string& deviceID, DeviceConnectType connectType, BoolCompletion completion);
    void remove(const std::string& deviceID);
    void closeAllDevicesIfNotPlaying();
    void refreshUserToken();
    std::optional<std::string> resolvedDeviceToken(const std::string& deviceID,
                                                   const std::optional<std::string>& userID,
                                                   const std::string& userToken);
    void revokeOtherUsersAccess(const std::string& deviceID);
    void captureSnapshot(const std::string& deviceID, const SnapshotOptions& options, SnapshotCompletion completion);

    // ---- queries
    std::shared_ptr<CloudPhoneDeviceHandle> device(const std::string& deviceID) const;
    std::shared_ptr<CloudPhoneDeviceHandle> realTimeDevice(const std::string& deviceID) const;
    std::vector<std::string> realTimeDeviceIDs() const;
    std::vector<std::string> deviceIDs() const;
    bool isNotPlaying(const std::string& deviceID) const;
    CloudPhonePlayerView* playerView(const std::string& deviceID) const;
    std::optional<QRectF> playerViewBounds(const std::string& deviceID) const;
    std::optional<QPointF> viewPoint(const std::string& deviceID, QPointF normalized) const;
    std::optional<QPointF> normalizedPoint(const std::string& deviceID, QPointF viewPoint) const;
    void setPlayerLandscape(bool landscape, QWidget* container);
    std::size_t deviceCount() const { return devices_.size(); }
    std::size_t cachedParamsCount() const { return realTimeDeviceParamsMap_.size(); }
    bool hasHandlers(const std::string& deviceID) const;
    bool hasForwarder(const std::string& deviceID) const;
    std::shared_ptr<CloudPhoneTouchEventForwarder> touchEventForwarder(const std::string& deviceID) const;
    bool hasDelegates() const { return eventDelegate_ != nullptr || streamDelegate_ != nullptr; }

    // ---- simulated touches of the key mapping (view points of the device's touch view)
    void simulateTap(const std::string& deviceID, QPointF point);
    void simulateTouchDown(const std::string& deviceID, QPointF point, int32_t index);
    void simulateTouchMove(const std::string& deviceID, QPointF point, int32_t index);
    void simulateTouchUp(const std::string& deviceID, QPointF point, int32_t index);
    void cancelSimulatedTouches(const std::string& deviceID);

    // ---- real-time play
    void startRealTimePlay(const std::string& deviceID, const DeviceRealTimeOptions& options,
                           std::shared_ptr<CloudPhoneEventProtocol> deviceEventHandler,
                           std::shared_ptr<CloudPhoneStreamProtocol> streamEventHandler, QWidget* container);
    void stopRealTimePlay(const std::string& deviceID);
    void setPlayerRotation(QWidget* container, double degrees);
    // The user's answer to a playing device's request for the host's camera or microphone: allowed
    // lifts the device library's ban, otherwise it is put back. Stopping play puts both back.
    void setMediaCaptureAllowed(const std::string& deviceID, MediaCaptureKind kind, bool allowed);
    static constexpr int kPlayerViewTag = 101;

    // ---- input sync
    void startInputSync(const std::string& mainDeviceID, const std::vector<std::string>& group);
    void setInputSyncEnabled(bool enabled);
    void stopInputSync();
    std::optional<bool> inputSyncState(const std::string& deviceID) const;
    void endInputSyncTouches();
    void performInputSyncAction(const std::string& deviceID, const DeviceAction& action);
    void notifyInputSyncStateChanged(int state);
    const std::optional<std::string>& inputSyncMainDeviceID() const { return inputSyncMainDeviceID_; }
    const std::set<std::string>& inputSyncDeviceIDs() const { return inputSyncDeviceIDs_; }
    bool isInputSyncEnabled() const { return isInputSyncEnabled_; }
    int64_t inputSyncGeneration() const { return inputSyncGeneration_; }
    std::size_t pendingReplays() const { return replays_.size(); }

    // ---- device operations on a given device
    void sendTouchEvent(DeviceTouchName name, DeviceTouchEvent event, const std::string& deviceID);
    void sendText(const std::string& text, const std::string& deviceID);
    void copyTextToPasteboard(const std::string& text, const std::string& deviceID);
    void setVideoQuality(VideoQuality quality, const std::string& deviceID);
    void setKeyboard(DeviceKeyboardType type, const std::string& deviceID);
    void disableAudioStream(bool muted, const std::string& deviceID);
    void setLanguage(const std::string& locale, const std::string& deviceID);
    void shakeDevice(const std::string& deviceID);
    void transferFile(const std::string& url, const std::string& deviceID, ErrorCompletion completion);
    void installFile(const std::string& url, const std::string& deviceID, ErrorCompletion completion);
    void sendCommand(const ADBCommand& command, const std::string& deviceID, ErrorCompletion completion);
    void sendCommandForResult(const ADBCommand& command, const std::string& deviceID, TextCompletion completion);
    void fetchActivePackageName(const std::string& deviceID, TextCompletion completion);
    void fetchLaunchableAppInfo(const std::string& deviceID, TextCompletion completion);
    void fetchUninstallableAppInfo(const std::string& deviceID, TextCompletion completion);
    void fetchCloudPhoneResourceInfo(const std::string& deviceID, DictCompletion completion);
    void fetchDiskInfo(const std::string& deviceID, DictCompletion completion);

    // ---- device operations on the current device: the active window's device when it plays,
    // else the only playing device, else none.
    void sendTouchEvent(DeviceTouchName name, DeviceTouchEvent event);
    void sendText(const std::string& text);
    void copyTextToPasteboard(const std::string& text);
    void setVideoQuality(VideoQuality quality);
    void setKeyboard(DeviceKeyboardType type);
    void disableAudioStream(bool muted);
    void setLanguage(const std::string& locale);
    void shakeDevice();
    void transferFile(const std::string& url, ErrorCompletion completion);
    void installFile(const std::string& url, ErrorCompletion completion);
    void sendCommand(const ADBCommand& command, ErrorCompletion completion);
    std::optional<std::string> currentDeviceID() const;

    static QorError deviceNotFoundError(const std::string& operation);

    // Every line of the cloud-phone session: stamped, then to the application log and the web log.
    static void communicatorLog(const std::string& message, LogLevel level = LogLevel::info);

    // ---- what the delegates call back into
    void handleFirstVideoFrame(const std::optional<std::string>& deviceID);
    std::shared_ptr<CloudPhoneEventProtocol> eventHandler(const std::string& deviceID) const;
    std::shared_ptr<CloudPhoneStreamProtocol> streamHandler(const std::string& deviceID) const;
    SentryService* crashReporting() const { return services_.crashReporting; }

private:
    explicit CloudPhoneCommunicator(Services services);

    std::shared_ptr<CloudPhoneDeviceHandle> createDeviceWithInfo(const QorDeviceParamsObc& params);
    void registerCreatedDevice(const QorDeviceParamsObc& params);
    // True when the parameters led to a device.
    bool registerAndReport(QorDeviceParamsObc params, int64_t transport, const std::string& userID,
                           const std::string& userToken);
    void handleLoadedDeviceParams(std::optional<QorDeviceParamsObc> params, std::optional<QorError> error,
                                  int64_t transport, const std::string& userID, const std::string& userToken,
                                  const BoolCompletion& completion);
    void forgetDevice(const std::string& deviceID);
    bool appKeySet() const;
    void undoStart(const std::string& deviceID);
    double syncDelaySeconds() const;
    void raiseGeneration();
    void runDueReplays();
    void armReplayTimer();
    std::shared_ptr<CloudPhoneDeviceHandle> addedDeviceOrLog(const std::string& deviceID,
                                                             const std::optional<std::string>& missingLine);
    std::shared_ptr<CloudPhoneDeviceHandle> playingDeviceOrLog(const std::string& deviceID, const std::string& name);
    std::shared_ptr<CloudPhoneDeviceHandle> currentDeviceOrLog(const std::string& name);
    void onCurrentDevice(const std::string& name, const std::string& errorName, const ErrorCompletion& completion,
                         const std::function<void(const std::string&)>& act);
    void transferFileAs(const std::string& name, const std::string& url, const std::string& deviceID,
                        ErrorCompletion completion);
    void installFileAs(const std::string& name, const std::string& url, const std::string& deviceID,
                       ErrorCompletion completion);
    void sendCommandAs(const std::string& name, const ADBCommand& command, const std::string& deviceID,
                       ErrorCompletion completion);
    void sendTextAction(const std::string& name, const std::string& text, const std::string& deviceID, bool clip);
    void simulated(const std::string& deviceID, const char* name, const std::function<void(CloudPhonePlayerView&)>& act);

    struct Replay {
        CloudPhoneReplayClock::TimePoint due;
        int64_t generation;
        std::string sourceID;
        std::vector<std::string> ids;
        DeviceAction action;
    };

    Services services_;
    bool destroyed_ = false;
    std::optional<ClientInitOptions> clientOptions_;
    bool hasClient_ = false;
    std::shared_ptr<UserIdentityProviding> userIdentityProvider_;
    std::vector<std::shared_ptr<CloudPhoneDeviceHandle>> devices_;
    std::map<std::string, std::shared_ptr<CloudPhoneDeviceHandle>> realTimeDevices_;
    std::map<std::string, std::shared_ptr<CloudPhoneDeviceHandle>> deviceMap_;
    std::map<std::string, QorDeviceParamsObc> realTimeDeviceParamsMap_;
    std::map<std::string, QPointer<CloudPhonePlayerView>> realTimeDevicePlayerMap_;
    std::map<std::string, std::shared_ptr<CloudPhoneEventProtocol>> deviceEventHandlers_;
    std::map<std::string, std::shared_ptr<CloudPhoneStreamProtocol>> streamEventHandlers_;
    std::optional<std::string> inputSyncMainDeviceID_;
    std::set<std::string> inputSyncDeviceIDs_;
    bool isInputSyncEnabled_ = false;
    int64_t inputSyncGeneration_ = 0;
    // Delayed replays of the group, oldest first: a later action never overtakes an earlier one,
    // even when "sync-time" was lowered in between.
    std::deque<Replay> replays_;
    std::map<std::string, std::shared_ptr<CloudPhoneTouchEventForwarder>> touchEventForwarders_;
    std::shared_ptr<QorDeviceAudioDelegate> audioPlayer_;
    std::shared_ptr<CloudPhoneEventDelegate> eventDelegate_;
    std::shared_ptr<CloudPhoneStreamDelegate> streamDelegate_;
};
