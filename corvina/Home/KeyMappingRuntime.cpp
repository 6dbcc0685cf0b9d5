/*
 * Turns keyboard, mouse button, wheel and mouse movement events into simulated touches on the
 * device shown in the window. A key handler first checks whether input is blocked, then offers the
 * key to mouse look, then asks the view model for a match, which ends in a repeating tap or a move
 * pad. Held touches (move pads, the look finger and the trigger finger) share one range of touch
 * indices, so each must be recorded when it goes down and cleared when it is lifted. Handlers
 * return true when the event was consumed.
 */
#include "KeyMappingRuntime.h"

#include <algorithm>
#include <cmath>

#include <QTimer>

#include "KeyMappingViewModel.h"

namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Timer source backed by QTimer objects that have no parent, so the map owns them until they are
// cancelled or this object is destroyed. The timers need a running Qt event loop to fire.
class QtTimerSource : public KeyMappingTimerSource {
public:
    ~QtTimerSource() override
    {
        // The timeout handlers capture this object, so the timers are deleted with it and cannot
        // fire into a destroyed map.
        for (auto& [id, timer] : timers_) delete timer;
    }
    Id scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> fire) override
    {
        return add(interval, std::move(fire), false);
    }
    Id scheduleOnce(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        return add(delay, std::move(fire), true);
    }
    // Cancelling an id that is unknown or already finished does nothing, so a caller may hold on
    // to the id of a one-shot timer after it has fired.
    void cancel(Id id) override
    {
        auto it = timers_.find(id);
        if (it == timers_.end()) return;
        it->second->stop();
        // A callback may cancel its own timer. Deleting at once would destroy the running function
        // object and its captures, so deletion waits for the event loop.
        it->second->deleteLater();
        timers_.erase(it);
    }

private:
    Id add(std::chrono::milliseconds interval, std::function<void()> fire, bool once)
    {
        // Ids start at 1 and count up, so an old id does not come to name a newer timer.
        const Id id = ++next_;
        auto* timer = new QTimer;
        // Qt's default coarse timers may drift by about five percent; the precise type keeps short
        // repeat intervals even.
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(interval);
        QObject::connect(timer, &QTimer::timeout, [this, id, once, fire = std::move(fire)] {
            // A one-shot timer leaves the map before its callback runs, so the callback can
            // schedule again without the finished timer still being listed.
            if (once) cancel(id);
            fire();
        });
        timers_[id] = timer;
        timer->start();
        return id;
    }
    Id next_ = 0;
    std::map<Id, QTimer*> timers_;
};

}  // namespace

std::unique_ptr<KeyMappingTimerSource> makeQtKeyMappingTimerSource() { return std::make_unique<QtTimerSource>(); }

// Gives the finger position of a move pad for a set of held directions, in normalised coordinates.
// Other mapping types and an empty set give the mapping's own point, which callers use to get the
// centre of the pad.
KeyMappingPoint movePoint(const KeyMappingItem& mapping, const std::set<KeyMappingDirection>& directions)
{
    if (mapping.type != KeyMappingType::move || directions.empty()) return mapping.normalizedPoint;
    double dx = 0, dy = 0;
    for (KeyMappingDirection d : directions) {
        switch (d) {
        // y grows downwards, so up subtracts. Opposite directions cancel: left and right together
        // leave the finger at the centre.
        case KeyMappingDirection::up: dy -= 1; break;
        case KeyMappingDirection::down: dy += 1; break;
        case KeyMappingDirection::left: dx -= 1; break;
        case KeyMappingDirection::right: dx += 1; break;
        }
    }
    const double length = std::hypot(dx, dy);
    // Diagonals are scaled back to length 1 so that they reach no further than a single direction.
    // With up and right, (1, -1) has length 1.414 and becomes (0.707, -0.707); at radius 0.12 a
    // pad at (0.5, 0.5) puts the finger near (0.585, 0.415). The test also avoids dividing by zero
    // when the directions cancel.
    if (length > 1) {
        dx /= length;
        dy /= length;
    }
    const double r = mapping.moveRadius.value_or(KeyMappingItem::kDefaultMoveRadius);
    // The radius is a share of the width in x and of the height in y. Near an edge the result is
    // cut to the picture, so the finger may travel less than the radius.
    return {clamp01(mapping.normalizedPoint.x + r * dx), clamp01(mapping.normalizedPoint.y + r * dy)};
}

// Keeps references only: the window, view model, communicator and timer source must all outlive
// this object, and the destructor still uses the timer source.
KeyMappingRuntime::KeyMappingRuntime(KeyMappingWindow& window, KeyMappingViewModel& viewModel,
                                     ICloudPhoneCommunicator& communicator, KeyMappingTimerSource& timers)
    : window_(window), viewModel_(viewModel), communicator_(communicator), timers_(timers)
{
}

KeyMappingRuntime::~KeyMappingRuntime()
{
    *alive_ = false;
    // The timer source is not owned here and may live on, so timers whose callbacks point at this
    // object are cancelled by hand.
    for (auto& [id, timer] : activeTapKeyMappingTimers) timers_.cancel(timer);
    for (auto& [id, timer] : wheelReleaseTimers_) timers_.cancel(timer);
}

std::string KeyMappingRuntime::device() const { return std::to_string(window_.deviceID()); }

// Gate for starting or continuing touches. The release methods for mouse and move touches do not
// ask it, so held fingers can still be lifted once the window is closing or no longer active.
bool KeyMappingRuntime::mayTouch() const
{
    return !window_.isClosing() && window_.isActiveDevice() && !window_.isCloudPhoneDisconnectedForIdle();
}

bool KeyMappingRuntime::keysBlocked() const
{
    if (window_.isCloudPhoneDisconnectedForIdle() || window_.isIMEInputActive()) return true;
    // An open mapping panel blocks keys, except while it waits for a key to bind: that key must
    // still reach the view model to be captured.
    return window_.isKeyMappingPanelVisible() && !viewModel_.pendingKeyCapture;
}

// Returns the lowest index in the inclusive range that no look finger, trigger finger or move pad
// holds, or nothing when all are taken. It reserves nothing; the caller must store the index
// before anyone asks again. Taps take no index.
std::optional<int> KeyMappingRuntime::freeTouchIndex() const
{
    for (int i = kFirstIndex; i <= kLastIndex; ++i) {
        if (activeMouseLookTouchIndex == i || activeMouseTriggerTouchIndex == i) continue;
        const bool held = std::any_of(activeMoveKeyMappingTouches.begin(), activeMoveKeyMappingTouches.end(),
                                      [i](const auto& entry) { return entry.second == i; });
        if (!held) return i;
    }
    return std::nullopt;
}

// Converts a normalised point to touch coordinates by way of the overlay. In a 1000 by 500
// overlay, (0.25, 0.2) is placed at (250, 100) from the top left and passed on as (250, 400) from
// the bottom left. Sizes of 1 or less count as 1 when scaling.
QPointF KeyMappingRuntime::touchPointOf(KeyMappingPoint normalized) const
{
    // Placement in the overlay, measured from its top-left corner.
    const QSizeF size = window_.overlaySize();
    const double w = size.width() > 1 ? size.width() : 1, h = size.height() > 1 ? size.height() : 1;
    const QPointF placed(clamp01(normalized.x) * w, clamp01(normalized.y) * h);
    // The views below count y from the bottom edge.
    if (auto converted = window_.overlayToTouchView(QPointF(placed.x(), size.height() - placed.y())))
        return *converted;
    // When the overlay cannot convert the point, it is scaled to the main view instead, with y
    // still measured from the top.
    const QSizeF main = window_.mainViewSize();
    return QPointF(clamp01(normalized.x) * (main.width() > 1 ? main.width() : 1),
                   clamp01(normalized.y) * (main.height() > 1 ? main.height() : 1));
}

QPointF KeyMappingRuntime::moveTouchPoint(const KeyMappingItem& mapping,
                                          const std::set<KeyMappingDirection>& directions) const
{
    return touchPointOf(movePoint(mapping, directions));
}

// ---- keys ----

bool KeyMappingRuntime::handleKeyMappingKeyDown(const KeyEventInfo& event)
{
    if (keysBlocked()) return false;
    if (!viewModel_.pendingKeyCapture) {
        // The mouse look key goes first, so it wins over a mapping bound to the same key. During
        // key capture this step is skipped, so that key can be captured like any other.
        if (auto w = windowsKeyCode(event); w && handleMouseLookKey(*w, true, event.isARepeat)) return true;
    }
    auto result = viewModel_.handleKeyDown(event);
    using Kind = KeyMappingKeyDownResult::Kind;
    // A captured key has become a binding, so it is consumed without being logged or causing a
    // touch.
    if (result.kind == Kind::captured) return true;
    logKeyEvent(event, result.windowsKey, result.match ? &result.match->mapping : nullptr);
    if (result.kind == Kind::none) return false;
    const auto& m = *result.match;
    if (m.mapping.type == KeyMappingType::move) moveKeyMappingDown(m.mapping, m.direction);
    else startTapKeyMapping(m.mapping);
    return true;
}

bool KeyMappingRuntime::handleKeyMappingKeyUp(const KeyEventInfo& event)
{
    if (keysBlocked()) return false;
    const auto& drag = viewModel_.appliedMouseConfiguration.drag;
    // Handled apart from the view model, as on key down. Releasing the key ends mouse look in view
    // mode only; in sight mode it just rearms the key, and the next press switches look off.
    if (!viewModel_.pendingKeyCapture && drag && windowsKeyCode(event) == drag->windowsKey) {
        isMouseLookKeyPressed = false;
        if (drag->mode == ImportedMouseConfiguration::DragMode::view) releaseMouseKeyMappingTouches();
        return true;
    }
    auto result = viewModel_.handleKeyUp(event);
    using Kind = KeyMappingKeyUpResult::Kind;
    if (result.kind == Kind::none) return false;
    if (result.kind == Kind::captured) return true;
    const auto& m = *result.match;
    if (m.mapping.type == KeyMappingType::move) moveKeyMappingUp(m.mapping, m.direction);
    else stopTapTimer(m.mapping.id());
    return true;
}

// Modifier keys arrive as flag changes rather than as key down and key up, so whether the key went
// down or up is read from the event's flags.
bool KeyMappingRuntime::handleKeyMappingFlagsChanged(const KeyEventInfo& event)
{
    if (keysBlocked()) return false;
    const auto& drag = viewModel_.appliedMouseConfiguration.drag;
    if (!viewModel_.pendingKeyCapture && drag) {
        if (auto modifier = modifierKeyForKeyCode(event.keyCode); modifier && modifier->windowsKey == drag->windowsKey)
            return handleMouseLookKey(drag->windowsKey, isModifierDown(modifier->windowsKey, event.modifierFlags), false);
    }
    auto result = viewModel_.handleModifierChange(event);
    using Kind = KeyMappingModifierChangeResult::Kind;
    // Releases are left out of the log; presses, taps and unmatched changes are logged.
    if (result.kind != Kind::released)
        logKeyEvent(event, result.windowsKey, result.match ? &result.match->mapping : nullptr);
    if (result.kind == Kind::none) return false;
    const auto& m = *result.match;
    const bool move = m.mapping.type == KeyMappingType::move;
    switch (result.kind) {
    case Kind::pressed:
        if (move) moveKeyMappingDown(m.mapping, m.direction);
        else startTapKeyMapping(m.mapping);
        break;
    case Kind::tapped:
        // A tapped result stands for press and release in one, so a pad goes down and up at once
        // and a tap mapping taps once without starting a repeat timer.
        if (move) {
            moveKeyMappingDown(m.mapping, m.direction);
            moveKeyMappingUp(m.mapping, m.direction);
        } else {
            performTapKeyMapping(m.mapping);
        }
        break;
    case Kind::released:
        if (move) moveKeyMappingUp(m.mapping, m.direction);
        else stopTapTimer(m.mapping.id());
        break;
    case Kind::none: break;
    }
    return true;
}

// ---- taps ----

void KeyMappingRuntime::stopTapTimer(const KeyMappingId& id)
{
    auto it = activeTapKeyMappingTimers.find(id);
    if (it == activeTapKeyMappingTimers.end()) return;
    timers_.cancel(it->second);
    activeTapKeyMappingTimers.erase(it);
}

// Taps at once, then again at each repeat interval until the key is released. The timer map holds
// one entry per mapping, so a repeated key down for a held key does not start a second timer.
void KeyMappingRuntime::startTapKeyMapping(const KeyMappingItem& mapping)
{
    if (!mayTouch() || activeTapKeyMappingTimers.count(mapping.id())) return;
    performTapKeyMapping(mapping);
    std::weak_ptr<bool> alive = alive_;
    const KeyMappingId id = mapping.id();
    // The mapping is copied into the callback, so the repeat keeps its point even if the applied
    // mappings change while the key is held.
    activeTapKeyMappingTimers[id] = timers_.scheduleRepeating(tapKeyMappingRepeatInterval, [this, alive, mapping, id] {
        if (alive.expired()) return;
        // Checked again on every tick: once touching is no longer allowed the timer ends itself,
        // without waiting for a key up.
        if (mayTouch()) performTapKeyMapping(mapping);
        else stopTapTimer(id);
    });
}

void KeyMappingRuntime::performTapKeyMapping(const KeyMappingItem& mapping)
{
    if (!mayTouch()) return;
    const QPointF p = touchPointOf(mapping.normalizedPoint);
    communicator_.simulateTap(device(), p.x(), p.y());
}

// Pending wheel releases are dropped as well as tap repeats. Dropping one does not lift its pad,
// so the caller has to release the move touches too, as releaseAllKeyMappingInput does.
void KeyMappingRuntime::stopTapKeyMappingTimers()
{
    for (auto& [id, timer] : activeTapKeyMappingTimers) timers_.cancel(timer);
    activeTapKeyMappingTimers.clear();
    for (auto& [id, timer] : wheelReleaseTimers_) timers_.cancel(timer);
    wheelReleaseTimers_.clear();
}

// ---- move pads ----

std::set<KeyMappingDirection> KeyMappingRuntime::activeMoveDirections(const KeyMappingItem& mapping,
                                                                      std::optional<KeyMappingDirection> direction) const
{
    auto it = activeMoveKeyMappingDirections.find(mapping.id());
    // The recorded set wins; the single direction is used only when nothing is recorded. Passing
    // no direction therefore asks which directions are still held.
    if (it != activeMoveKeyMappingDirections.end() && !it->second.empty()) return it->second;
    if (!direction) return {};
    return {*direction};
}

// Adds a direction to the pad and steers its finger. Pressing up puts the finger down at the
// centre and drags it up; adding right moves the same finger to the diagonal instead of using a
// second one.
void KeyMappingRuntime::moveKeyMappingDown(const KeyMappingItem& mapping, std::optional<KeyMappingDirection> direction)
{
    if (!mayTouch()) return;
    if (direction) activeMoveKeyMappingDirections[mapping.id()].insert(*direction);
    const auto directions = activeMoveDirections(mapping, direction);
    if (auto it = activeMoveKeyMappingTouches.find(mapping.id()); it != activeMoveKeyMappingTouches.end()) {
        const QPointF p = moveTouchPoint(mapping, directions);
        communicator_.simulateTouchMove(device(), p.x(), p.y(), it->second);
        return;
    }
    const auto index = freeTouchIndex();
    // With no free index nothing is sent, but the direction stays recorded, so a later key down on
    // this pad tries again with it included.
    if (!index) return;
    activeMoveKeyMappingTouches[mapping.id()] = *index;
    const QPointF centre = moveTouchPoint(mapping, {});
    // The finger lands on the centre before it is dragged out, so the device sees a drag that
    // starts in the middle of the pad rather than a press at its edge.
    communicator_.simulateTouchDown(device(), centre.x(), centre.y(), *index);
    const QPointF p = moveTouchPoint(mapping, directions);
    communicator_.simulateTouchMove(device(), p.x(), p.y(), *index);
}

// Takes one direction away and lifts the finger only when none is left. With up and right held,
// releasing up moves the finger to the right; releasing right then lifts it at the centre. A call
// without a direction drops all directions and lifts at once.
void KeyMappingRuntime::moveKeyMappingUp(const KeyMappingItem& mapping, std::optional<KeyMappingDirection> direction)
{
    if (!mayTouch()) return;
    if (direction) {
        activeMoveKeyMappingDirections[mapping.id()].erase(*direction);
        const auto remaining = activeMoveDirections(mapping, std::nullopt);
        if (!remaining.empty()) {
            if (auto it = activeMoveKeyMappingTouches.find(mapping.id()); it != activeMoveKeyMappingTouches.end()) {
                const QPointF p = moveTouchPoint(mapping, remaining);
                communicator_.simulateTouchMove(device(), p.x(), p.y(), it->second);
            }
            return;
        }
    }
    // Also removes the empty set left behind when the last direction was erased.
    activeMoveKeyMappingDirections.erase(mapping.id());
    auto it = activeMoveKeyMappingTouches.find(mapping.id());
    if (it == activeMoveKeyMappingTouches.end()) return;
    const int index = it->second;
    activeMoveKeyMappingTouches.erase(it);
    const QPointF centre = moveTouchPoint(mapping, {});
    communicator_.simulateTouchUp(device(), centre.x(), centre.y(), index);
}

// Lifts every pad whose mapping is still applied, because the lift point is computed from the
// mapping. Call it before replacing the applied mappings, so that each held pad can still be
// found.
void KeyMappingRuntime::releaseMoveKeyMappingTouches()
{
    if (activeMoveKeyMappingTouches.empty()) return;
    for (const auto& mapping : viewModel_.appliedKeyMappings) {
        auto it = activeMoveKeyMappingTouches.find(mapping.id());
        if (it == activeMoveKeyMappingTouches.end()) continue;
        const QPointF centre = moveTouchPoint(mapping, {});
        communicator_.simulateTouchUp(device(), centre.x(), centre.y(), it->second);
    }
    activeMoveKeyMappingTouches.clear();
    activeMoveKeyMappingDirections.clear();
    // Sent for the whole device after the single lifts, and skipped by the early return when no
    // pad was held.
    communicator_.cancelSimulatedTouches(device());
}

void KeyMappingRuntime::releaseAllKeyMappingInput()
{
    // Timers stop first, so that no repeat tap or wheel release is left to act after the fingers
    // are lifted.
    stopTapKeyMappingTimers();
    releaseMouseKeyMappingTouches();
    releaseMoveKeyMappingTouches();
}

// ---- mouse ----

bool KeyMappingRuntime::handleKeyMappingMouseEvent(const MouseEventInfo& event, bool inWindow)
{
    if (!inWindow) return false;
    if (!mayTouch() || window_.isIMEInputActive() || window_.isKeyMappingPanelVisible()) return false;
    // Outside mouse look only events over the player view count, so clicks elsewhere in the window
    // pass through. While look is active the cursor is captured and its position is not checked.
    if (!isMouseLookActive) {
        if (!window_.playerViewSize()) return false;
        if (!window_.isInsidePlayerView(QPointF(event.locationX, event.locationY))) return false;
    }
    using T = MouseEventInfo::Type;
    switch (event.type) {
    case T::leftMouseDown: return handleMouseTrigger(true);
    case T::leftMouseUp: return handleMouseTrigger(false);
    case T::rightMouseDown: return handleKeyMappingButton(kRightButton, true);
    case T::rightMouseUp: return handleKeyMappingButton(kRightButton, false);
    case T::mouseMoved:
    case T::leftMouseDragged:
    case T::rightMouseDragged:
    case T::otherMouseDragged: return handleMouseLookMovement(event);
    case T::otherMouseDown:
    case T::otherMouseUp: {
        // Only buttons 3 and 4 have a key code here; any other extra button gives 0 and is not
        // consumed.
        int64_t code = event.buttonNumber == 3 ? kSideButton1 : event.buttonNumber == 4 ? kSideButton2 : 0;
        if (!code) return false;
        return handleKeyMappingButton(code, event.type == T::otherMouseDown);
    }
    case T::scrollWheel: {
        if (event.scrollingDeltaY == 0) return false;
        // Undoes the system's inverted scrolling, so that the binding follows the wheel itself: a
        // delta of 3 marked as inverted becomes -3 and counts as wheel down.
        const double v = event.isDirectionInvertedFromDevice ? -event.scrollingDeltaY : event.scrollingDeltaY;
        const int64_t code = v > 0 ? kWheelUp : kWheelDown;
        const CapturedKey key{65535, code, ""};
        auto match = viewModel_.matchSingleBinding(key);
        if (!match) return false;
        // For a tap mapping each wheel event is one complete tap, so no release needs to be
        // scheduled.
        if (match->mapping.type != KeyMappingType::move) return handleKeyMappingButton(code, true);
        // A wheel step has no release of its own: the pad is lifted again after one repeat
        // interval, and a further step in that time keeps it down longer.
        moveKeyMappingDown(match->mapping, match->direction);
        const KeyMappingId id = match->mapping.id();
        // The earlier timer must be cancelled before its id is overwritten; otherwise it would
        // still fire and lift the pad too early.
        if (auto it = wheelReleaseTimers_.find(id); it != wheelReleaseTimers_.end()) timers_.cancel(it->second);
        std::weak_ptr<bool> alive = alive_;
        wheelReleaseTimers_[id] = timers_.scheduleOnce(tapKeyMappingRepeatInterval, [this, alive, m = *match, id] {
            if (alive.expired()) return;
            // The one-shot has already fired, so only its id is forgotten; a later wheel step then
            // starts afresh.
            wheelReleaseTimers_.erase(id);
            moveKeyMappingUp(m.mapping, m.direction);
        });
        return true;
    }
    default: return false;
    }
}

// Shared by mouse buttons and wheel taps. A tap mapping taps once on press, without the repeat
// that keys have; its release does nothing but is still consumed, so the press and release are
// treated alike.
bool KeyMappingRuntime::handleKeyMappingButton(int64_t windowsKey, bool isDown)
{
    auto match = viewModel_.matchSingleBinding(CapturedKey{65535, windowsKey, ""});
    if (!match) return false;
    const bool move = match->mapping.type == KeyMappingType::move;
    if (isDown) {
        if (move) moveKeyMappingDown(match->mapping, match->direction);
        else performTapKeyMapping(match->mapping);
    } else if (move) {
        moveKeyMappingUp(match->mapping, match->direction);
    }
    return true;
}

// In view mode look lasts as long as the key is held. In sight mode the key is a switch: the first
// press starts look, its release changes nothing visible, and the next press ends it.
bool KeyMappingRuntime::handleMouseLookKey(int64_t windowsKey, bool isDown, bool isRepeat)
{
    const auto& drag = viewModel_.appliedMouseConfiguration.drag;
    if (!drag || windowsKey != drag->windowsKey) return false;
    const bool viewMode = drag->mode == ImportedMouseConfiguration::DragMode::view;
    if (!isDown) {
        isMouseLookKeyPressed = false;
        if (viewMode) releaseMouseKeyMappingTouches();
        return true;
    }
    // Auto-repeat and second presses are consumed without effect; otherwise holding the key in
    // sight mode would switch look on and off.
    if (isRepeat || isMouseLookKeyPressed) return true;
    isMouseLookKeyPressed = true;
    if (viewMode || !isMouseLookActive) beginMouseLook(*drag);
    else releaseMouseKeyMappingTouches();
    return true;
}

void KeyMappingRuntime::beginMouseLook(const ImportedMouseConfiguration::Drag& drag)
{
    if (isMouseLookActive) return;
    const auto index = freeTouchIndex();
    // With all indices taken look does not start and the cursor stays free.
    if (!index) return;
    isMouseLookActive = true;
    activeMouseLookTouchIndex = *index;
    mouseLookPoint = drag.normalizedPoint;
    const QPointF p = touchPointOf(drag.normalizedPoint);
    communicator_.simulateTouchDown(device(), p.x(), p.y(), *index);
    // Records that the cursor was captured here, so that releaseMouseKeyMappingTouches gives it
    // back only in that case.
    if (!isMouseCursorCaptured) {
        isMouseCursorCaptured = true;
        window_.setCursorCaptured(true);
    }
}

// Moves the look finger by the mouse delta, as a share of the player view times the sensitivity.
// In a view 1000 wide with sensitivity 1, a deltaX of 100 moves x from 0.5 to 0.6. A positive
// deltaY lowers y, which moves the finger up.
bool KeyMappingRuntime::handleMouseLookMovement(const MouseEventInfo& event)
{
    const auto& drag = viewModel_.appliedMouseConfiguration.drag;
    const auto player = window_.playerViewSize();
    if (!isMouseLookActive || !drag || !activeMouseLookTouchIndex || !mouseLookPoint || !player) return false;
    const double W = player->width() > 1 ? player->width() : 1, H = player->height() > 1 ? player->height() : 1;
    const double x = mouseLookPoint->x + drag->sensitivityX * event.deltaX / W;
    const double y = mouseLookPoint->y - drag->sensitivityY * event.deltaY / H;
    const auto inside = [](double v) { return v >= 0.05 && v <= 0.95; };
    // The finger is kept between 0.05 and 0.95 on both axes. A step beyond that, such as 0.9 to
    // 1.0, puts the tracked point back at the configured start and sends nothing; the next
    // movement continues from there.
    if (!inside(x) || !inside(y)) {
        mouseLookPoint = drag->normalizedPoint;
        return true;
    }
    mouseLookPoint = KeyMappingPoint{x, y};
    const QPointF p = touchPointOf(*mouseLookPoint);
    communicator_.simulateTouchMove(device(), p.x(), p.y(), *activeMouseLookTouchIndex);
    return true;
}

bool KeyMappingRuntime::handleMouseTrigger(bool isDown)
{
    const auto& trigger = viewModel_.appliedMouseConfiguration.triggerPoint;
    // The left button acts as the trigger only during mouse look with a trigger point configured;
    // otherwise the click is passed on.
    if (!isMouseLookActive || !trigger) return false;
    if (!isDown) {
        if (activeMouseTriggerTouchIndex && triggerTouchPoint_)
            communicator_.simulateTouchUp(device(), triggerTouchPoint_->x(), triggerTouchPoint_->y(),
                                          *activeMouseTriggerTouchIndex);
        activeMouseTriggerTouchIndex.reset();
        triggerTouchPoint_.reset();
        return true;
    }
    if (activeMouseTriggerTouchIndex) return true;
    const auto index = freeTouchIndex();
    // The click is consumed even when no finger is free, so it does not reach the window as an
    // ordinary click during mouse look.
    if (!index) return true;
    activeMouseTriggerTouchIndex = *index;
    // The converted point is stored because the lift must use the same position, even if the
    // window size or configuration changes in between.
    triggerTouchPoint_ = touchPointOf(*trigger);
    communicator_.simulateTouchDown(device(), triggerTouchPoint_->x(), triggerTouchPoint_->y(), *index);
    return true;
}

void KeyMappingRuntime::releaseMouseKeyMappingTouches()
{
    // The trigger finger is lifted where it went down, even when the configuration has since
    // lost its trigger point: a finger left down would hold the device's touch forever.
    if (activeMouseTriggerTouchIndex && triggerTouchPoint_)
        communicator_.simulateTouchUp(device(), triggerTouchPoint_->x(), triggerTouchPoint_->y(),
                                      *activeMouseTriggerTouchIndex);
    activeMouseTriggerTouchIndex.reset();
    triggerTouchPoint_.reset();
    const auto& drag = viewModel_.appliedMouseConfiguration.drag;
    // The look finger is lifted where it was last tracked, with the configured start point as the
    // fallback. The point must be read before the state below is reset.
    std::optional<KeyMappingPoint> look = mouseLookPoint;
    if (!look && drag) look = drag->normalizedPoint;
    if (activeMouseLookTouchIndex && look) {
        const QPointF p = touchPointOf(*look);
        communicator_.simulateTouchUp(device(), p.x(), p.y(), *activeMouseLookTouchIndex);
    }
    activeMouseLookTouchIndex.reset();
    mouseLookPoint.reset();
    isMouseLookActive = false;
    isMouseLookKeyPressed = false;
    if (isMouseCursorCaptured) {
        window_.setCursorCaptured(false);
        isMouseCursorCaptured = false;
    }
}
