#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QMainWindow>
#include <QPointer>

#include <nlohmann/json.hpp>

#include "CloudPhoneCommunicatorTypes.h"
#include "CloudPhoneEventProtocol.h"
#include "CloudPhoneSidebar.h"
#include "DeviceMediaConsent.h"
#include "DeviceTextInput.h"
#include "CloudPhoneStreamProtocol.h"
#include "DeviceWindowClock.h"
#include "DeviceWindowRegistry.h"
#include "DeviceWindowSizing.h"
#include "KeyMappingHooks.h"
#include "NotificationCenter.h"

class CloudPhoneCommunicator;
class CloudPhoneConnectionOverlay;
class KeyMappingConfigManager;
class KeyMappingEditor;
class CloudPhoneMediaControlling;
class DeviceWindowToolbar;
class QMessageBox;
class FileRevealer;
class ImageSaveManager;
class MediaConsentPrompt;
class QMenu;
class SentryService;
class LanguageManager;
class SettingsManager;
class WindowActiveManager;
class DevicePictureViewport;
class WindowShapeHints;

// The window of one opened cloud phone: the live picture in the device's shape (9:16, 16:9 or a
// ratio chosen by command) with black bars, a 40-point sidebar to its right and, when open, the
// 280-point key-mapping panel. It connects at once, receives its device's events while it plays,
// and stops play after ten idle minutes in standby mode.
//
// Sizes follow a bottom-left point system only in the size rules (DeviceWindowSizing); the
// window's content is its central widget, so the toolbar above it is chrome like a title bar.
class AspectRatioWindowController : public QMainWindow, public DeviceWindowRegistry::Window {
public:
    using Types = CloudPhoneCommunicatorTypes;
    using LiveResizeAxis = DeviceWindowSizing::LiveResizeAxis;

    // What the window uses besides its communicator; shared() gives the application's own.
    struct Services {
        NotificationCenter* center = nullptr;
        SettingsManager* settings = nullptr;
        WindowActiveManager* activeWindows = nullptr;
        LanguageManager* language = nullptr;
        std::shared_ptr<DeviceWindowClock> clock;
        // Key mapping for this window; a window without key mapping when unset.
        std::function<std::unique_ptr<KeyMappingHooks>(AspectRatioWindowController&)> makeKeyMapping;
        // The system log (push messages); standard error when unset.
        std::function<void(const std::string&)> systemLog;
        // Crash tags follow the active window; the registry loses the window when it closes.
        SentryService* crashReporting = nullptr;
        DeviceWindowRegistry* windows = nullptr;
        // Snapshots are saved here (the installed saver when unset) and then shown in the file manager.
        std::shared_ptr<ImageSaveManager> imageSaver;
        std::shared_ptr<FileRevealer> revealer;
        // Lifts the device library's ban on the host's camera and microphone.
        std::shared_ptr<DeviceMediaConsent> mediaConsent;
        static Services shared();
    };

    // Drag steps closer together than this are one drag; its end corrects the size.
    static constexpr std::chrono::milliseconds kLiveResizeQuietPeriod{250};
    static constexpr std::chrono::seconds kIdleCheckInterval{15};
    static constexpr std::chrono::seconds kIdleTimeout{600};

    AspectRatioWindowController(int deviceID, std::string deviceName,
                                std::shared_ptr<CloudPhoneMediaControlling> mediaController,
                                Services services = Services::shared());
    ~AspectRatioWindowController() override;

    // For a registry that shares its windows: destroyed on the main thread whoever lets go last.
    static std::shared_ptr<AspectRatioWindowController> make(int deviceID, std::string deviceName,
                                                             std::shared_ptr<CloudPhoneMediaControlling> mediaController,
                                                             Services services = Services::shared());

    // ---- identity and state
    int deviceID() const { return deviceID_; }
    const std::string& deviceName() const { return deviceName_; }
    std::string deviceIDText() const { return std::to_string(deviceID_); }
    CloudPhoneCommunicator& communicator() const;
    KeyMappingHooks& keyMapping() const { return *keyMapping_; }
    std::shared_ptr<CloudPhoneEventProtocol> eventHandler() const;
    std::shared_ptr<CloudPhoneStreamProtocol> streamHandler() const;

    double currentAspectRatio() const { return currentAspectRatio_; }
    double currentRotation() const { return currentRotation_; }
    bool isLandscape() const { return isLandscape_; }
    bool isWindowLiveResizing() const { return isWindowLiveResizing_; }
    std::optional<LiveResizeAxis> liveResizeAxis() const { return liveResizeAxis_; }
    // The window manager's first framing is over: the frame is known, the window fits it, and
    // sizes from now on are the user's (up to a second after the fit, they count as framing).
    bool isFirstFramingDone() const { return firstFrameFitted_ && !awaitingFittedSize_; }
    bool isKeyMappingPanelVisible() const { return isKeyMappingPanelVisible_; }
    bool isIMEInputActive() const { return isIMEInputActive_; }
    bool isClosing() const { return isClosing_; }
    void setClosing(bool closing) { isClosing_ = closing; }
    int currentRTT() const { return currentRTT_; }
    // A link of the device was lost and has not come back: the overlay says so, the ping shows none.
    bool isLinkDown() const { return businessLinkDown_ || mediaLinkDown_; }
    // Since a link went down or play stopped, no round trip has been measured: the ping shows none.
    bool isRoundTripUnknown() const { return roundTripUnknown_ || isLinkDown(); }
    bool pendingPingAppearanceRefresh() const { return pendingPingAppearanceRefresh_; }
    int pingRefreshCount() const { return pingRefreshes_; }
    const std::string& currentQuality() const { return currentQuality_; }
    bool isQualityButtonEnabled() const { return qualityButtonEnabled_; }
    bool isCloudPhoneIdleDisconnectEnabled() const { return isCloudPhoneIdleDisconnectEnabled_; }
    bool isCloudPhoneDisconnectedForIdle() const { return isCloudPhoneDisconnectedForIdle_; }
    bool shouldSyncCloudPhoneRotationAfterReconnect() const { return shouldSyncCloudPhoneRotationAfterReconnect_; }
    DeviceWindowClock::TimePoint lastCloudPhoneInteractionDate() const { return lastCloudPhoneInteractionDate_; }
    Types::DeviceRealTimeOptions& realTimeOptions();

    // ---- views (objectNames "cloud-phone-picture", "cloud-phone-sidebar", ...)
    QWidget* mainViewportContainer() const;
    QWidget* mainView() const { return mainView_; }
    QWidget* rightButtonsContainer() const { return rightButtonsContainer_; }
    QWidget* keyMappingPanel() const { return keyMappingPanel_; }
    CloudPhoneConnectionOverlay* cloudPhoneConnectionOverlay() const { return overlay_; }

    // ---- sizes (content = the central widget)
    QSize contentSize() const;
    QSizeF currentPictureSize() const;
    void setKeyMappingPanelVisible(bool visible);
    void applyAspectRatio(double ratio);
    void resizeWindowForAspectRatio();
    // Frame sizes in and out, as the window system's will-resize callback has them.
    QSizeF constrainedLiveResizeSize(QSizeF proposedFrame, QSizeF currentFrame);
    void handleDeviceOrientation(int orientation);
    void applyOrientation(bool landscape, bool syncPlayer, double rotation);

    // ---- connection
    void showConnectionLoading();
    void disconnectForIdle();
    void reconnectCloudPhone();

    // ---- idle and standby
    bool isStandbyModeEnabled() const;
    void startIdleDisconnectTimer();
    void checkIdleTimeout();
    void stopIdleDisconnectMonitoring();
    void forceStandardQuality();

    // ---- sidebar, toolbar, keys, focus and close (AspectRatioWindowControllerControls.cpp)
    using ControlButtonID = CloudPhoneSidebar::ControlButtonID;
    CloudPhoneSidebar& sidebar() const { return *sidebar_; }
    DeviceWindowToolbar& toolbar() const { return *toolbar_; }
    DeviceTextInput& textInput() const { return *textInput_; }
    MediaConsentPrompt& mediaConsentPrompt() const { return *consentPrompt_; }
    QMenu* qualityMenu() const;
    bool isPinned() const { return isPinned_; }
    // A click on a sidebar button (or its overflow item); `sender` is where a menu opens.
    void performControlButton(ControlButtonID id, QWidget* sender);
    void sendDeviceKey(Types::DeviceTouchName key);
    void handleRotationButton();
    void handleKeyboardMappingButton();
    void takeSnapshot();
    // A snapshot that could not be taken or saved: logged and shown to the user in a warning over
    // the window (objectName "snapshot-error", title "截图失败"); a later failure replaces the text
    // of a warning still open.
    void showSnapshotError(const QString& reason);
    QMessageBox* snapshotErrorBox() const;
    void togglePin();
    void toggleInputSync();
    void closeInputSync();
    void showQualityMenu(QWidget* sender);
    void selectQuality(const std::string& title, int tag);
    void windowDidBecomeKey();
    void windowDidResignKey();
    void becomeFirstResponder();
    void resignFirstResponder();
    void windowWillClose();
    void didCopyText(const std::string& text);
    void copyTextToSystemPasteboard(const std::string& text);
    void deviceRequestsMedia(DeviceMediaConsent::Kind kind);
    void setDeviceMediaCapturing(DeviceMediaConsent::Kind kind, bool capturing);
    void deviceCaptureStateChanged(DeviceMediaConsent::Kind kind, DeviceMediaConsent::State state);

    // ---- DeviceWindowRegistry::Window
    void updateInputSyncToolbarButton() override;
    // The input method's questions: the candidate box's place among them.
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

    // ---- key mapping (AspectRatioWindowControllerKeyMapping.cpp)
    // The application's key mapping of a window: the runtime on the window's communicator and the
    // editor in its panel; `manager` serves the plans (none: the shared manager).
    static std::function<std::unique_ptr<KeyMappingHooks>(AspectRatioWindowController&)> runtimeKeyMapping(
        KeyMappingConfigManager* manager = nullptr);
    // Every key event of the window goes here before the window's own keyboard and text handling:
    // true when key mapping took it (a mapped key, a key capture), and then it goes nowhere else.
    bool keyMappingHandlesKeyEvent(QKeyEvent* event);
    // The runtime and the editor; none for a window without them.
    KeyMappingRuntimeHooks* keyMappingRuntime() const;
    KeyMappingEditor* keyMappingEditor() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // The window's own keyboard focus (it is the device's first responder): gained, a fresh input
    // method state; lost, also to a widget inside the window, the key-mapping runtime released
    // and the composition dropped.
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    class DeviceEvents;
    class StreamEvents;
    friend class DeviceEvents;
    friend class StreamEvents;

    void setupWindow();
    void setupControls();
    void windowDidResize();
    bool handleCommandShortcut(const QKeyEvent& event);
    void setupViews();
    void registerNotificationObservers();
    void updateMinimumSize();
    void setContentSize(QSizeF content);
    QSize chromeSize() const;
    void fitFirstFrameToScreen();
    // The window manager keeps the picture's shape through a drag (WindowShapeHints); none while
    // the window is maximised or full screen, where it takes the size it is given.
    void updateShapeHints();
    bool isZoomed() const;
    void windowStateDidChange();
    // The place nearest `at` (inside `area` for a frame of `outer`) where no other device window
    // already stands, stepping down and right.
    QPoint placeApartFromOtherWindows(QPoint at, QRect area, QSize outer) const;
    bool isActiveDeviceWindow() const;
    bool mayDriveDevice() const;
    // The player view may take the device's turn: in the active window, and in a window behind it
    // while that shows its first picture.
    bool mayTurnPlayer() const;
    void applyPendingOrientation();
    void resizeWindowForOrientation(QSizeF pictureBefore, bool wasLandscape);
    void remakePictureConstraints();
    void handleAspectRatioCommand(const Notification& notification);
    void refreshLocalizedTexts();
    void refreshPingButton();
    void updateQualityButton();
    void startPlayAfterDeviceUpdate();
    void showPlaybackStopped(const std::string& reasonKey);
    QString localized(const std::string& key) const;
    void recordCloudPhoneInteraction(QObject* watched);
    void scheduleIdleCheckTimer();
    void endLiveResize();
    void systemLog(const std::string& line) const;

    // Handlers the communicator calls (through DeviceEvents and StreamEvents).
    void didLoseControl(Types::TerminatedReason reason);
    void didUpdateOrientation(int64_t rotation);
    void didUpdateKeyboardState(const Types::DeviceKeyboardState& state);
    void didReceivePush(const std::optional<std::string>& message);
    void didReceiveFirstVideoFrame(int64_t rotation);
    void didTimeout(Types::DeviceTimeoutReason reason);
    void didUpdateNetworkStatus(const nlohmann::json& status);
    void didEncounterStreamError(int64_t code);
    void didEncounterDeviceError(int64_t code);
    // A link's state report: 9001 lost and reconnecting, 9002 back.
    void didUpdateLinkStatus(bool media, int64_t status);
    void showLinkLost();
    void forgetRoundTrip();
    void readdDeviceAndPlay();

    const int deviceID_;
    const std::string deviceName_;
    std::shared_ptr<CloudPhoneMediaControlling> mediaController_;
    Services services_;
    std::unique_ptr<KeyMappingHooks> keyMapping_;
    std::shared_ptr<CloudPhoneEventProtocol> events_;
    std::shared_ptr<CloudPhoneStreamProtocol> stream_;

    DevicePictureViewport* mainViewportContainer_ = nullptr;
    QWidget* mainView_ = nullptr;
    QWidget* rightButtonsContainer_ = nullptr;
    QWidget* keyMappingPanel_ = nullptr;
    CloudPhoneConnectionOverlay* overlay_ = nullptr;

    double currentAspectRatio_ = DeviceWindowSizing::kPortraitRatio;
    double currentRotation_ = 0;
    bool isLandscape_ = false;
    bool isWindowLiveResizing_ = false;
    std::optional<LiveResizeAxis> liveResizeAxis_;
    bool isKeyMappingPanelVisible_ = false;
    bool isIMEInputActive_ = false;
    bool isClosing_ = false;
    // The window holds the input method (it has the keyboard focus); see becomeFirstResponder.
    bool hasInputContext_ = false;
    std::string currentQuality_ = "720P";
    bool qualityButtonEnabled_ = false;
    int currentRTT_ = 0;
    bool pendingPingAppearanceRefresh_ = false;
    int pingRefreshes_ = 0;
    DeviceWindowClock::TimePoint lastCloudPhoneInteractionDate_;
    std::optional<KeyMappingTimerSource::Id> idleDisconnectTimer_;
    bool monitorInstalled_ = false;
    bool isCloudPhoneIdleDisconnectEnabled_ = false;
    bool isCloudPhoneDisconnectedForIdle_ = false;
    bool shouldSyncCloudPhoneRotationAfterReconnect_ = false;
    // Play stopped by the session (lost control, stream error or time-out): "Reconnect" shows and
    // a reconnect stops what is left of the old play first.
    bool isPlaybackStopped_ = false;
    std::string stoppedReasonKey_;
    bool businessLinkDown_ = false;
    bool mediaLinkDown_ = false;
    bool roundTripUnknown_ = false;
    std::optional<Types::DeviceRealTimeOptions> realTimeOptions_;

    // The first size could not count the window manager's frame: it is fitted once that is known.
    bool firstFrameFitted_ = false;
    // The first fit asked for a size the window manager has not given yet.
    bool awaitingFittedSize_ = false;
    std::unique_ptr<WindowShapeHints> shapeHints_;
    // The device turned while its window was behind another: applied once the window is active.
    std::optional<int> pendingOrientation_;
    bool showOrientationInBackground_ = false;
    // Drag detection: Qt reports only sizes, no start and end of a user's drag.
    bool applyingSize_ = false;
    QSize lastAppliedSize_;
    QSizeF dragTarget_;
    std::optional<KeyMappingTimerSource::Id> dragEndTimer_;

    std::vector<NotificationCenter::Observation> observations_;

    CloudPhoneSidebar* sidebar_ = nullptr;
    DeviceWindowToolbar* toolbar_ = nullptr;
    std::unique_ptr<DeviceTextInput> textInput_;
    MediaConsentPrompt* consentPrompt_ = nullptr;
    QPointer<QMenu> qualityMenu_;
    bool isPinned_ = false;
};
