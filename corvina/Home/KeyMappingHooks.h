#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QPointF>

#include "KeyEventAdapter.h"
#include "KeyMappingRuntime.h"
#include "KeyMappingViewModel.h"

class QWidget;

// The device window's side of key mapping: the view model, the runtime and the routing of the
// window's key and mouse events to them. A device window owns one, hands it its events before its
// own handling and calls the release paths; the view that shows the picture is `mainView`.
//
// Key events pass the gate (not closing, the active device, not idle-disconnected); modifier
// changes go to the capture while one is pending. Every mouse event of the application reaches
// the hook through an application event filter (the local monitor); one that key mapping consumes
// goes nowhere else.
class KeyMappingHooks : public QObject, public KeyMappingWindow {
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

    // `window` receives the key events; `mainView` holds the picture (and is the player's touch
    // view until the device window's own views take over).
    KeyMappingHooks(QWidget& window, QWidget& mainView, ICloudPhoneCommunicator& communicator,
                    std::function<bool()> isActiveDevice);
    ~KeyMappingHooks() override;

    State state;
    KeyMappingViewModel viewModel;
    KeyMappingRuntime& runtime() { return *runtime_; }
    // Called with every mouse event the monitor sees (the idle timer's user interaction).
    std::function<void()> onUserInteraction;

    // Window event handlers call these first; true means consumed.
    bool keyEvent(QKeyEvent& event);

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
};
