#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QPointF>

#include "KeyEventAdapter.h"
#include "KeyMappingRuntime.h"
#include "KeyMappingViewModel.h"

class QWidget;

// What a device window asks of key mapping: the routing of its keys and mouse, the release paths,
// the panel and marker calls and the view model it queries. The default does nothing, for a
// window without key mapping; the window keeps the panel's width (0 or 280) itself.
class KeyMappingHooks {
public:
    virtual ~KeyMappingHooks() = default;

    // One model per window.
    KeyMappingViewModel viewModel;
    bool hasPendingKeyCapture() const { return viewModel.pendingKeyCapture.has_value(); }

    // A key event of the window; true means consumed.
    virtual bool keyEvent(QKeyEvent& /*event*/) { return false; }
    // A mouse event of the application as the window's event filter sees it; true means key
    // mapping consumed it and it must go nowhere else.
    virtual bool handleKeyMappingMouseEvent(QObject* /*watched*/, QEvent* /*event*/) { return false; }

    virtual void stopTapKeyMappingTimers() {}
    virtual void releaseMouseKeyMappingTouches() {}
    virtual void releaseMoveKeyMappingTouches() {}
    // The three above in their fixed order.
    void releaseKeyMappingRuntime()
    {
        stopTapKeyMappingTimers();
        releaseMouseKeyMappingTouches();
        releaseMoveKeyMappingTouches();
    }

    // The window closes: the marker's edit popover closes and the pending hide of the panel's
    // close button is called off.
    virtual void closeKeyMappingEditor() {}

    // The panel was shown or hidden by the window.
    virtual void keyMappingPanelVisibilityChanged(bool /*visible*/) {}
    virtual void buildKeyMappingPanel() {}
    virtual void refreshKeyMappingPanel() {}
    virtual void reloadKeyMappingMarkers() {}
    virtual void scheduleKeyMappingMarkerRefresh() {}
    virtual void loadKeyMappingPlanForActiveApp() {}
};

// The device window's side of key mapping: the view model, the runtime and the routing of the
// window's key and mouse events to them. A device window owns one, hands it its events before its
// own handling and calls the release paths; the view that shows the picture is `mainView`.
//
// Key events pass the gate (not closing, the active device, not idle-disconnected); modifier
// changes go to the capture while one is pending. Every mouse event of the application reaches
// the hook through an application event filter (the local monitor); one that key mapping consumes
// goes nowhere else.
class KeyMappingRuntimeHooks : public QObject, public KeyMappingHooks, public KeyMappingWindow {
public:
    struct State {
        int64_t deviceID = 0;
        bool isClosing = false;
        bool isCloudPhoneDisconnectedForIdle = false;
        bool isIMEInputActive = false;
        bool isLandscape = false;
        bool isKeyMappingPanelVisible = false;
        bool shouldShowAppliedKeyMappingOverlay = true;
    };

    // `window` receives the key events; `mainView` holds the picture, which the player's touch view
    // fills, so that a point of the main view is a point of the touch view.
    // `ownMonitor`: the hooks filter the application's mouse events themselves; a window with an
    // event filter of its own passes them through handleKeyMappingMouseEvent instead.
    KeyMappingRuntimeHooks(QWidget& window, QWidget& mainView, ICloudPhoneCommunicator& communicator,
                           std::function<bool()> isActiveDevice, bool ownMonitor = true);
    ~KeyMappingRuntimeHooks() override;

    State state;
    KeyMappingRuntime& runtime() { return *runtime_; }
    // Called with every mouse event the monitor sees (the idle timer's user interaction).
    std::function<void()> onUserInteraction;

    // Window event handlers call these first; true means consumed.
    bool keyEvent(QKeyEvent& event) override;
    bool handleKeyMappingMouseEvent(QObject* watched, QEvent* event) override;
    void stopTapKeyMappingTimers() override { runtime_->stopTapKeyMappingTimers(); }
    void releaseMouseKeyMappingTouches() override { runtime_->releaseMouseKeyMappingTouches(); }
    void releaseMoveKeyMappingTouches() override { runtime_->releaseMoveKeyMappingTouches(); }

    // Release paths of the window, each ending in timers, mouse touches, move touches.
    void idleDisconnectStarted();
    void inputMethodChanged(bool active);
    void resignedFirstResponder();
    void windowBecameInactive();
    void windowWillClose();

    // KeyMappingWindow
    bool isClosing() const override { return state.isClosing; }
    bool isActiveDevice() const override { return isActiveDevice_(); }
    bool isCloudPhoneDisconnectedForIdle() const override { return state.isCloudPhoneDisconnectedForIdle; }
    bool isIMEInputActive() const override { return state.isIMEInputActive; }
    bool isKeyMappingPanelVisible() const override { return state.isKeyMappingPanelVisible; }
    int64_t deviceID() const override { return state.deviceID; }
    QSizeF overlaySize() const override;
    QSizeF mainViewSize() const override;
    std::optional<QSizeF> playerViewSize() const override;
    std::optional<QPointF> overlayToTouchView(QPointF point) const override;
    bool isInsidePlayerView(QPointF windowPoint) const override;
    void setCursorCaptured(bool captured) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool gateOpen() const;
    QPoint playerCentreGlobal() const;

    QWidget& window_;
    QWidget& mainView_;
    std::function<bool()> isActiveDevice_;
    KeyEventAdapter adapter_;
    std::unique_ptr<KeyMappingTimerSource> timers_;
    std::unique_ptr<KeyMappingRuntime> runtime_;
    // The pointer is put back on the picture's centre after each motion in mouse look; the
    // motion that the warp itself causes is not a movement of the user's.
    bool warping_ = false;
    bool ownMonitor_;
};
