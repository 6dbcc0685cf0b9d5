#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <QPointF>
#include <QSizeF>

#include "ICloudPhoneCommunicator.h"
#include "KeyEvent.h"
#include "KeyMappingModels.h"

class KeyMappingViewModel;

// What the key-mapping runtime reads from its device window and asks of it. The device window
// implements it; tests use a plain fake.
class KeyMappingWindow {
public:
    virtual ~KeyMappingWindow() = default;
    virtual bool isClosing() const = 0;
    // WindowActiveManager's active device is this window's device.
    virtual bool isActiveDevice() const = 0;
    virtual bool isCloudPhoneDisconnectedForIdle() const = 0;
    virtual bool isIMEInputActive() const = 0;
    virtual bool isKeyMappingPanelVisible() const = 0;
    virtual int64_t deviceID() const = 0;
    // The overlay container, or the main view when there is none.
    virtual QSizeF overlaySize() const = 0;
    virtual QSizeF mainViewSize() const = 0;
    // The player view of the device; none while the device is not playing.
    virtual std::optional<QSizeF> playerViewSize() const = 0;
    // A bottom-left point of the overlay into the player's touch view (none without a player).
    virtual std::optional<QPointF> overlayToTouchView(QPointF point) const = 0;
    // A touch-view point in the player view, and a player-view point in the main view (the
    // placement diagnostics); the same rectangle unless the window's views differ.
    virtual QPointF touchViewToPlayerView(QPointF point) const { return point; }
    virtual QPointF playerViewToMainView(QPointF point) const { return point; }
    // Whether a window point (bottom-left) lies inside the player view.
    virtual bool isInsidePlayerView(QPointF windowPoint) const = 0;
    // Hide the cursor and hold it in place while mouse look runs, or give it back.
    virtual void setCursorCaptured(bool captured) = 0;
};

// Timers of the runtime on the main thread; tests drive them by hand.
class KeyMappingTimerSource {
public:
    using Id = uint64_t;
    virtual ~KeyMappingTimerSource() = default;
    virtual Id scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> fire) = 0;
    virtual Id scheduleOnce(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
    virtual void cancel(Id id) = 0;
};

// Qt timers on the calling (main) thread.
std::unique_ptr<KeyMappingTimerSource> makeQtKeyMappingTimerSource();

// The move point of a mapping for the held directions: the centre moved by the radius towards the
// sum of the directions (shortened to length 1), clamped to the picture.
KeyMappingPoint movePoint(const KeyMappingItem& mapping, const std::set<KeyMappingDirection>& directions);

// Keys and the mouse to simulated touches for one device window: tap mappings tap and repeat
// while held, move mappings hold a finger on their pad, mouse look slides a finger with the mouse.
// Main thread only.
class KeyMappingRuntime {
public:
    static constexpr std::chrono::milliseconds tapKeyMappingRepeatInterval{120};
    static constexpr int kFirstIndex = 1, kLastIndex = 9;
    static constexpr int64_t kRightButton = 2, kSideButton1 = 5, kSideButton2 = 6, kWheelDown = 154, kWheelUp = 155;

    KeyMappingRuntime(KeyMappingWindow& window, KeyMappingViewModel& viewModel, ICloudPhoneCommunicator& communicator,
                      KeyMappingTimerSource& timers);
    ~KeyMappingRuntime();

    bool handleKeyMappingKeyDown(const KeyEventInfo& event);
    bool handleKeyMappingKeyUp(const KeyEventInfo& event);
    bool handleKeyMappingFlagsChanged(const KeyEventInfo& event);
    // `inWindow`: the event belongs to this device window.
    bool handleKeyMappingMouseEvent(const MouseEventInfo& event, bool inWindow = true);
    bool handleMouseLookKey(int64_t windowsKey, bool isDown, bool isRepeat);

    void stopTapKeyMappingTimers();
    // One mapping's tap timer (a mapping being deleted).
    void stopTapTimer(const KeyMappingId& id);
    void releaseMouseKeyMappingTouches();
    void releaseMoveKeyMappingTouches();
    // Timers, mouse touches, move touches: the order every path that gives up the keyboard uses.
    void releaseAllKeyMappingInput();

    void startTapKeyMapping(const KeyMappingItem& mapping);
    void performTapKeyMapping(const KeyMappingItem& mapping);
    void moveKeyMappingDown(const KeyMappingItem& mapping, std::optional<KeyMappingDirection> direction);
    void moveKeyMappingUp(const KeyMappingItem& mapping, std::optional<KeyMappingDirection> direction);
    std::set<KeyMappingDirection> activeMoveDirections(const KeyMappingItem& mapping,
                                                       std::optional<KeyMappingDirection> direction) const;
    QPointF moveTouchPoint(const KeyMappingItem& mapping, const std::set<KeyMappingDirection>& directions) const;
    // A normalized point to the touch view; the overlay placement when there is no player view.
    QPointF touchPointOf(KeyMappingPoint normalized) const;

    std::map<KeyMappingId, int> activeMoveKeyMappingTouches;
    std::map<KeyMappingId, std::set<KeyMappingDirection>> activeMoveKeyMappingDirections;
    std::map<KeyMappingId, KeyMappingTimerSource::Id> activeTapKeyMappingTimers;
    std::optional<int> activeMouseLookTouchIndex;
    std::optional<int> activeMouseTriggerTouchIndex;
    std::optional<KeyMappingPoint> mouseLookPoint;
    bool isMouseLookActive = false;
    bool isMouseLookKeyPressed = false;
    bool isMouseCursorCaptured = false;

private:
    bool mayTouch() const;
    bool keysBlocked() const;
    std::optional<int> freeTouchIndex() const;
    std::string device() const;
    bool handleKeyMappingButton(int64_t windowsKey, bool isDown);
    void beginMouseLook(const ImportedMouseConfiguration::Drag& drag);
    bool handleMouseLookMovement(const MouseEventInfo& event);
    bool handleMouseTrigger(bool isDown);

    KeyMappingWindow& window_;
    KeyMappingViewModel& viewModel_;
    ICloudPhoneCommunicator& communicator_;
    KeyMappingTimerSource& timers_;
    // Where the trigger finger went down: it is lifted there, whatever the configuration says now.
    std::optional<QPointF> triggerTouchPoint_;
    // Wheel steps on move mappings: each lifts its pad again after one repeat interval.
    std::map<KeyMappingId, KeyMappingTimerSource::Id> wheelReleaseTimers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
