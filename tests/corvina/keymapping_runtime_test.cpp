/*
 * Feeds made-up key, modifier and mouse events to the key-mapping runtime and compares the touch
 * calls it sends with exact expected lists. The fixture joins the runtime to a fake window, a view
 * model holding the applied mappings, a communicator that records calls, and a clock that moves
 * when a test advances it. A test sets the mappings, sends events, advances the clock and then
 * takes the recorded calls, which empties the record for the next step. The boolean results tell
 * whether the runtime consumed an event or left it to the window.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "KeyMappingRuntime.h"
#include "KeyMappingViewModel.h"
#include "keymapping_test_support.h"
#include "web_fakes.h"

namespace {

using T = KeyEventInfo::Type;
using M = MouseEventInfo::Type;
using Calls = std::vector<std::string>;

// Timers on a hand-driven clock: advance() fires every timer due, in time order.
class ManualTimers : public KeyMappingTimerSource {
public:
    // The first firing comes one full interval after scheduling, not at once. The interval has to
    // be above zero, or the timer would stay due and advance() would not end.
    Id scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> fire) override
    {
        // Ids are incremented before use, so they start at 1 and 0 is not handed out.
        timers_[++next_] = {now_ + interval, interval, std::move(fire), true};
        return next_;
    }
    Id scheduleOnce(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        timers_[++next_] = {now_ + delay, delay, std::move(fire), false};
        return next_;
    }
    // Erasing an unknown id does nothing, so cancelling a one-shot timer that has already fired is
    // harmless.
    void cancel(Id id) override { timers_.erase(id); }
    void advance(std::chrono::milliseconds by)
    {
        const auto end = now_ + by;
        // Searches afresh in each round, because a callback may add or cancel timers. Advancing
        // 240 ms over a 120 ms repeating timer therefore fires it twice.
        for (;;) {
            auto due = timers_.end();
            // The strict comparison lets the lower id win when two timers are due together, so
            // they fire in the order they were scheduled.
            for (auto it = timers_.begin(); it != timers_.end(); ++it)
                if (it->second.due <= end && (due == timers_.end() || it->second.due < due->second.due)) due = it;
            if (due == timers_.end()) break;
            // The clock stands at the due time during the callback, so a timer scheduled from
            // inside it counts from there and may still fire in this same call.
            now_ = due->second.due;
            // Copied out first: the entry is erased below for a one-shot timer, and a repeating
            // callback may cancel itself while it runs.
            auto fire = due->second.fire;
            // Re-armed before the callback runs, so that a cancel from inside it is final.
            // Counting from the due time keeps the period exact however far the clock is advanced.
            if (due->second.repeating) due->second.due += due->second.interval;
            else timers_.erase(due);
            fire();
        }
        // Time passes even when nothing fired, so 119 ms followed by 1 ms reaches a timer set for
        // 120.
        now_ = end;
    }
    size_t pending() const { return timers_.size(); }

private:
    struct Timer {
        std::chrono::milliseconds due, interval;
        std::function<void()> fire;
        bool repeating;
    };
    std::chrono::milliseconds now_{0};
    Id next_ = 0;
    std::map<Id, Timer> timers_;
};

// Overlay, main view and player view all 1000 x 1000 at the same place: a normalized point
// (x, y) reaches the touch view as (1000 x, 1000 - 1000 y).
class FakeWindow : public KeyMappingWindow {
public:
    bool isClosing() const override { return closing; }
    bool isActiveDevice() const override { return active; }
    bool isCloudPhoneDisconnectedForIdle() const override { return idle; }
    bool isIMEInputActive() const override { return ime; }
    bool isKeyMappingPanelVisible() const override { return panel; }
    // Turns up as the 7 in each expected call.
    int64_t deviceID() const override { return 7; }
    QSizeF overlaySize() const override { return {1000, 1000}; }
    QSizeF mainViewSize() const override { return {1000, 1000}; }
    // Without a running picture there is neither a player size nor a touch position.
    std::optional<QSizeF> playerViewSize() const override
    {
        return playing ? std::optional<QSizeF>(QSizeF(1000, 1000)) : std::nullopt;
    }
    std::optional<QPointF> overlayToTouchView(QPointF p) const override
    {
        return playing ? std::optional<QPointF>(p) : std::nullopt;
    }
    // The left and top borders belong to the picture, the right and bottom ones do not: 0 is
    // inside and 1000 is outside.
    bool isInsidePlayerView(QPointF p) const override { return p.x() >= 0 && p.x() < 1000 && p.y() >= 0 && p.y() < 1000; }
    // Keeps the whole sequence, so a test can see that the cursor was captured once and released
    // once, not merely its last state.
    void setCursorCaptured(bool captured) override { cursor.push_back(captured); }

    // The defaults let input through; a test flips the one flag it is about.
    bool closing = false, active = true, idle = false, ime = false, panel = false, playing = true;
    std::vector<bool> cursor;
};

// The helper takes repeat before flags, while the event is filled with flags first. Swapping them
// would compile, since both convert.
KeyEventInfo key(T type, uint16_t code, std::string chars, bool repeat = false, uint64_t flags = 0)
{
    return {type, code, std::move(chars), flags, repeat};
}

KeyMappingItem tapAt(int64_t windowsKey, KeyMappingPoint p, KeyMappingType type = KeyMappingType::tap)
{
    KeyMappingItem item(type, p);
    item.windowsKey = windowsKey;
    return item;
}

// Keys are given in the order of allKeyMappingDirections(): up, left, down, right. The tests pass
// 0 for a direction that no key they send will press.
KeyMappingItem pad(KeyMappingPoint centre, double radius, std::array<int64_t, 4> keys)
{
    KeyMappingItem item(KeyMappingType::move, centre);
    item.moveRadius = radius;
    item.directionBindings.clear();
    for (size_t i = 0; i < 4; ++i)
        item.directionBindings[allKeyMappingDirections()[i]] = {std::nullopt, keys[i], std::nullopt, std::nullopt, ""};
    return item;
}

// Builds a line in the recorder's format: call, device, position, finger index. std::to_string
// writes six decimals, so tiny rounding differences in a computed position do not break the text
// comparison.
std::string at(const char* what, double x, double y, int index)
{
    return std::string(what) + " 7 " + std::to_string(x) + "," + std::to_string(y) + " #" + std::to_string(index);
}

class KeyRuntimeTest : public ::testing::Test {
protected:
    // Swaps the record with an empty list, so each comparison sees just the calls made since the
    // previous one.
    Calls take()
    {
        Calls out;
        out.swap(device.calls);
        return out;
    }
    MouseEventInfo mouse(M type, double dx = 0, double dy = 0, int button = 0)
    {
        MouseEventInfo e;
        e.type = type;
        // The middle of the player view, so events count as inside the picture unless a test moves
        // them.
        e.locationX = 500;
        e.locationY = 500;
        e.deltaX = dx;
        e.deltaY = dy;
        e.buttonNumber = button;
        return e;
    }

    testsupport::ScopedLocalizer localizer;
    KeyMappingViewModel vm;
    FakeWindow window;
    testsupport::RecordingCommunicator device;
    ManualTimers timers;
    // Declared last because it is built from references to the members above, and so that it is
    // destroyed before them.
    KeyMappingRuntime runtime{window, vm, device, timers};
};

// The press taps at once and starts a 120 ms timer. The auto-repeat at 119 ms is consumed but
// neither taps nor restarts the timer, which still fires at 120, then at 240 and 360.
TEST_F(KeyRuntimeTest, HeldTapKeyTapsEvery120msAndAutoRepeatAddsNone)
{
    vm.appliedKeyMappings = {tapAt(65, {0.25, 0.1})};
    // x 0.25 gives 250, and y 0.1 gives 1000 - 100 = 900. Taps carry finger index 0.
    const std::string tap = at("simulateTap", 250, 900, 0);
    EXPECT_TRUE(runtime.handleKeyMappingKeyDown(key(T::keyDown, 0, "a")));
    EXPECT_EQ(take(), Calls{tap});
    timers.advance(std::chrono::milliseconds(119));
    EXPECT_TRUE(runtime.handleKeyMappingKeyDown(key(T::keyDown, 0, "a", true)));
    EXPECT_EQ(take(), Calls{});
    timers.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(take(), Calls{tap});
    timers.advance(std::chrono::milliseconds(240));
    EXPECT_EQ(take(), (Calls{tap, tap}));
    EXPECT_TRUE(runtime.handleKeyMappingKeyUp(key(T::keyUp, 0, "a")));
    // Long enough for eight more taps if the release had left the timer running.
    timers.advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(take(), Calls{});
    EXPECT_EQ(timers.pending(), 0u);

    // A joystick mapping is a tap mapping at run time; a timer that finds the window inactive ends.
    vm.appliedKeyMappings = {tapAt(66, {0.5, 0.5}, KeyMappingType::joystick)};
    EXPECT_TRUE(runtime.handleKeyMappingKeyDown(key(T::keyDown, 11, "b")));
    window.active = false;
    timers.advance(std::chrono::milliseconds(120));
    // Just the tap of the press itself: the timer found the window inactive at 120 ms, sent
    // nothing and removed itself.
    EXPECT_EQ(take(), Calls{at("simulateTap", 500, 500, 0)});
    EXPECT_TRUE(runtime.activeTapKeyMappingTimers.empty());
}

// Shift might be the start of Shift+A, so its press is not consumed and sends nothing. The release
// without A in between settles it as a plain Shift and sends the single tap; the key is up by
// then, so no repeat timer is started.
TEST_F(KeyRuntimeTest, QuicklyTappedModifierTapsOnceWithoutTimer)
{
    vm.appliedKeyMappings = {tapAt(16, {0.1, 0.2}), tapAt(16, {0.9, 0.9})};
    vm.appliedKeyMappings[1].secondWindowsKey = 65;  // Shift+A defers Shift
    // Modifier events have no down or up type; the flag bit tells. Code 56 with the shift bit is a
    // press, the same code with flags 0 is the release.
    EXPECT_FALSE(runtime.handleKeyMappingFlagsChanged(key(T::flagsChanged, 56, "", false, key_flags::shift)));
    EXPECT_TRUE(runtime.handleKeyMappingFlagsChanged(key(T::flagsChanged, 56, "", false, 0)));
    EXPECT_EQ(take(), Calls{at("simulateTap", 100, 800, 0)});
    EXPECT_EQ(timers.pending(), 0u);
}

TEST_F(KeyRuntimeTest, PadMovesToDiagonalOfLengthRadiusAndLiftsAtCentre)
{
    vm.appliedKeyMappings = {pad({0.5, 0.5}, 0.2, {87, 65, 83, 68})};  // W A S D
    // Share of the radius on each axis, about 0.1414. W and A together end near (358.6, 641.4),
    // which is 200 from the centre, as far as a single direction goes.
    const double d = 0.2 / std::sqrt(2.0);
    runtime.handleKeyMappingKeyDown(key(T::keyDown, 13, "w"));
    runtime.handleKeyMappingKeyDown(key(T::keyDown, 0, "a"));
    runtime.handleKeyMappingKeyDown(key(T::keyDown, 0, "a", true));  // repeat: same point again
    runtime.handleKeyMappingKeyUp(key(T::keyUp, 13, "w"));
    runtime.handleKeyMappingKeyUp(key(T::keyUp, 0, "a"));
    // The finger goes down on the centre and then moves out; when the last key is released it
    // lifts at the centre. Up gives a larger touch y, 700, because the y axis is flipped.
    EXPECT_EQ(take(), (Calls{
                          at("simulateTouchDown", 500, 500, 1),
                          at("simulateTouchMove", 500, 700, 1),
                          at("simulateTouchMove", 1000 * (0.5 - d), 1000 * (0.5 + d), 1),
                          at("simulateTouchMove", 1000 * (0.5 - d), 1000 * (0.5 + d), 1),
                          at("simulateTouchMove", 300, 500, 1),
                          at("simulateTouchUp", 500, 500, 1),
                      }));
    // Up and down together cancel: the finger rests on the centre, still down.
    runtime.handleKeyMappingKeyDown(key(T::keyDown, 13, "w"));
    runtime.handleKeyMappingKeyDown(key(T::keyDown, 1, "s"));
    EXPECT_EQ(take(), (Calls{at("simulateTouchDown", 500, 500, 1), at("simulateTouchMove", 500, 700, 1),
                             at("simulateTouchMove", 500, 500, 1)}));
    // Opposite keys add up to no movement, but they are still held, so the touch must stay
    // registered for a later release.
    EXPECT_EQ(runtime.activeMoveKeyMappingTouches.size(), 1u);
}

// Moving fingers use the indices 1 to 9. Mouse look holds 1, so eight pads get 2 to 9 and the
// ninth, the tenth finger in all, gets none.
TEST_F(KeyRuntimeTest, TenthPadGetsNoFingerAndMouseLookIndexIsSkipped)
{
    vm.appliedMouseConfiguration.drag = ImportedMouseConfiguration::Drag{70, ImportedMouseConfiguration::DragMode::sight,
                                                                         {0.5, 0.5}, 1, 1};
    EXPECT_TRUE(runtime.handleKeyMappingKeyDown(key(T::keyDown, 3, "f")));  // mouse look takes index 1
    take();
    // F is missing because it is the drag key here. Subtracting 32 below turns a letter into its
    // Windows code: b is 98 and gives 66.
    const char* letters = "bcdghijklm";
    const uint16_t codes[] = {11, 8, 2, 5, 4, 34, 38, 40, 37, 46};
    for (int i = 0; i < 9; ++i)
        vm.appliedKeyMappings.push_back(pad({0.1 * i + 0.05, 0.5}, 0.1, {letters[i] - 32, 0, 0, 0}));
    for (int i = 0; i < 9; ++i) runtime.handleKeyMappingKeyDown(key(T::keyDown, codes[i], std::string(1, letters[i])));
    Calls calls = take();
    // Stops on a wrong count, since calls[14] is read below. Two calls per pad put the eighth
    // pad's touch down at index 14.
    ASSERT_EQ(calls.size(), 16u);  // eight pads down and moved
    EXPECT_EQ(calls[0].substr(0, 17), "simulateTouchDown");
    EXPECT_EQ(calls[0].substr(calls[0].size() - 2), "#2");
    EXPECT_EQ(calls[14].substr(calls[14].size() - 2), "#9");
    EXPECT_EQ(runtime.activeMoveKeyMappingTouches.count(vm.appliedKeyMappings[8].id()), 0u);
    // The pad without a finger still remembers its pressed direction.
    EXPECT_EQ(runtime.activeMoveKeyMappingDirections.count(vm.appliedKeyMappings[8].id()), 1u);
}

// A, W, F and the left button are all held, so a repeat timer and three fingers are open: pad 1,
// mouse look 2, trigger 3. Release lifts trigger, mouse look and pad in that order and then sends
// the device-wide cancel. A second release finds nothing held and sends nothing, not even the
// cancel.
TEST_F(KeyRuntimeTest, ReleaseOrderIsTimersMouseMoveAndNoCancelWithoutMoveTouches)
{
    vm.appliedKeyMappings = {tapAt(65, {0.1, 0.1}), pad({0.5, 0.5}, 0.1, {87, 0, 0, 0})};
    vm.appliedMouseConfiguration.triggerPoint = KeyMappingPoint{0.8, 0.8};
    vm.appliedMouseConfiguration.drag = ImportedMouseConfiguration::Drag{70, ImportedMouseConfiguration::DragMode::view,
                                                                         {0.6, 0.6}, 1, 1};
    runtime.handleKeyMappingKeyDown(key(T::keyDown, 0, "a"));
    runtime.handleKeyMappingKeyDown(key(T::keyDown, 13, "w"));
    runtime.handleKeyMappingKeyDown(key(T::keyDown, 3, "f"));
    EXPECT_TRUE(runtime.handleKeyMappingMouseEvent(mouse(M::leftMouseDown)));
    take();
    runtime.releaseAllKeyMappingInput();
    EXPECT_EQ(take(), (Calls{at("simulateTouchUp", 800, 200, 3), at("simulateTouchUp", 600, 400, 2),
                             at("simulateTouchUp", 500, 500, 1), "cancelSimulatedTouches 7"}));
    EXPECT_EQ(timers.pending(), 0u);
    EXPECT_EQ(window.cursor, (std::vector<bool>{true, false}));
    runtime.releaseAllKeyMappingInput();
    EXPECT_EQ(take(), Calls{});
}

// Each obstacle is switched off before the next is tried, so one flag alone explains each refusal.
// A refused key returns false and is left to the window, except while a key capture is waiting,
// which consumes it even with the panel open.
TEST_F(KeyRuntimeTest, PanelIdleAndInputMethodKeepKeysFromMapping)
{
    vm.appliedKeyMappings = {tapAt(65, {0.1, 0.1})};
    window.panel = true;
    EXPECT_FALSE(runtime.handleKeyMappingKeyDown(key(T::keyDown, 0, "a")));
    vm.pendingKeyCapture = PendingKeyCapture{vm.appliedKeyMappings[0].id(), std::nullopt, {}};
    EXPECT_TRUE(runtime.handleKeyMappingKeyDown(key(T::keyDown, 0, "a")));  // the capture takes it
    vm.pendingKeyCapture.reset();
    window.panel = false;
    window.ime = true;
    EXPECT_FALSE(runtime.handleKeyMappingKeyDown(key(T::keyDown, 0, "a")));
    window.ime = false;
    window.idle = true;
    EXPECT_FALSE(runtime.handleKeyMappingKeyDown(key(T::keyDown, 0, "a")));
    EXPECT_EQ(take(), Calls{});
}

TEST_F(KeyRuntimeTest, MouseLookInViewModeFollowsTheMouseWithinBounds)
{
    // The last two numbers scale the mouse movement across and down: 1000 of 1000 across gives 1 x
    // 0.5 = 0.5, and 800 down gives 0.8 x 0.25 = 0.2.
    vm.appliedMouseConfiguration.drag = ImportedMouseConfiguration::Drag{70, ImportedMouseConfiguration::DragMode::view,
                                                                         {0.3, 0.5}, 0.5, 0.25};
    EXPECT_FALSE(runtime.handleKeyMappingMouseEvent(mouse(M::mouseMoved, 10, 0)));  // not looking
    EXPECT_TRUE(runtime.handleKeyMappingKeyDown(key(T::keyDown, 3, "f")));
    EXPECT_EQ(window.cursor, std::vector<bool>{true});
    EXPECT_TRUE(runtime.handleKeyMappingMouseEvent(mouse(M::mouseMoved, 1000, 0)));   // a full width: +0.5
    EXPECT_TRUE(runtime.handleKeyMappingMouseEvent(mouse(M::mouseMoved, 298, 0)));    // 0.949: inside
    EXPECT_TRUE(runtime.handleKeyMappingMouseEvent(mouse(M::mouseMoved, 4, 0)));      // 0.951: re-centre, no touch
    EXPECT_TRUE(runtime.handleKeyMappingMouseEvent(mouse(M::leftMouseDragged, 0, 800)));  // deltaY down: y - 0.2
    EXPECT_TRUE(runtime.handleKeyMappingMouseEvent(mouse(M::mouseMoved, 0, 1800)));   // y 0.3 - 0.45 < 0.05
    EXPECT_TRUE(runtime.handleKeyMappingKeyDown(key(T::keyDown, 3, "f", true)));
    EXPECT_TRUE(runtime.handleKeyMappingKeyUp(key(T::keyUp, 3, "f")));
    // Positions run 0.3, 0.8, 0.949; the step to 0.951 passes the 0.95 limit and puts the point
    // back to (0.3, 0.5) without a call. The next move therefore starts from there and reaches
    // touch y 700. The last one leaves the range again, so the finger lifts at the starting point.
    EXPECT_EQ(take(), (Calls{at("simulateTouchDown", 300, 500, 1), at("simulateTouchMove", 800, 500, 1),
                             at("simulateTouchMove", 949, 500, 1), at("simulateTouchMove", 300, 700, 1),
                             at("simulateTouchUp", 300, 500, 1)}));
    EXPECT_EQ(window.cursor, (std::vector<bool>{true, false}));
    EXPECT_FALSE(runtime.isMouseLookActive);
}

// In sight mode a press of the drag key switches mouse look on or off. Its auto-repeat and its
// release change nothing; otherwise holding the key would make the view flicker on and off.
TEST_F(KeyRuntimeTest, SightModeTogglesAndTriggerLiftsWhereItWentDown)
{
    vm.appliedMouseConfiguration.drag = ImportedMouseConfiguration::Drag{70, ImportedMouseConfiguration::DragMode::sight,
                                                                         {0.5, 0.5}, 1, 1};
    EXPECT_FALSE(runtime.handleKeyMappingMouseEvent(mouse(M::leftMouseDown)));  // no look, no trigger: a click
    runtime.handleKeyMappingKeyDown(key(T::keyDown, 3, "f"));
    runtime.handleKeyMappingKeyDown(key(T::keyDown, 3, "f", true));
    runtime.handleKeyMappingKeyUp(key(T::keyUp, 3, "f"));
    EXPECT_TRUE(runtime.isMouseLookActive);
    EXPECT_FALSE(runtime.handleKeyMappingMouseEvent(mouse(M::leftMouseDown)));  // no trigger point
    vm.appliedMouseConfiguration.triggerPoint = KeyMappingPoint{0.9, 0.8};
    EXPECT_TRUE(runtime.handleKeyMappingMouseEvent(mouse(M::leftMouseDown)));
    EXPECT_TRUE(runtime.handleKeyMappingMouseEvent(mouse(M::leftMouseDown)));  // already down: nothing
    vm.appliedMouseConfiguration.triggerPoint.reset();  // the plan lost its trigger point meanwhile
    runtime.handleKeyMappingKeyDown(key(T::keyDown, 3, "f"));  // second press stops
    // The second click on a held trigger added no touch. The trigger lifts at (900, 200) from the
    // remembered position, since the configuration no longer has a point to ask, and it lifts
    // before the mouse-look finger.
    EXPECT_EQ(take(), (Calls{at("simulateTouchDown", 500, 500, 1), at("simulateTouchDown", 900, 200, 2),
                             at("simulateTouchUp", 900, 200, 2), at("simulateTouchUp", 500, 500, 1)}));
    EXPECT_FALSE(runtime.isMouseLookActive);
    EXPECT_FALSE(runtime.activeMouseTriggerTouchIndex);
}

TEST_F(KeyRuntimeTest, ModifierAsDragKeyHoldsMouseLookInViewMode)
{
    vm.appliedKeyMappings = {tapAt(16, {0.1, 0.1})};  // Shift also bound to a tap: the drag key wins
    vm.appliedMouseConfiguration.drag = ImportedMouseConfiguration::Drag{16, ImportedMouseConfiguration::DragMode::view,
                                                                         {0.5, 0.5}, 1, 1};
    // Code 60 is not the Shift code in the key table, which is 56, yet it has to count as Windows
    // key 16 as well. The absence of a tap in the calls shows that the drag key was served first.
    EXPECT_TRUE(runtime.handleKeyMappingFlagsChanged(key(T::flagsChanged, 60, "", false, key_flags::shift)));
    EXPECT_TRUE(runtime.isMouseLookActive);
    EXPECT_TRUE(runtime.handleKeyMappingFlagsChanged(key(T::flagsChanged, 60, "", false, 0)));
    EXPECT_FALSE(runtime.isMouseLookActive);
    EXPECT_EQ(take(), (Calls{at("simulateTouchDown", 500, 500, 1), at("simulateTouchUp", 500, 500, 1)}));
}

TEST_F(KeyRuntimeTest, ButtonsAndWheelActAsKeys)
{
    // Wheel up, 155, drives the up direction and wheel down, 154, the down direction.
    KeyMappingItem wheelPad = pad({0.5, 0.5}, 0.1, {155, 0, 154, 0});
    vm.appliedKeyMappings = {tapAt(2, {0.1, 0.1}), tapAt(5, {0.2, 0.2}), wheelPad};
    auto wheel = mouse(M::scrollWheel);
    // A positive delta marked as inverted is negated, so it counts as wheel down and moves the
    // finger to touch y 400.
    wheel.scrollingDeltaY = 120;
    wheel.isDirectionInvertedFromDevice = true;  // corrected: a step down
    EXPECT_TRUE(runtime.handleKeyMappingMouseEvent(mouse(M::rightMouseDown)));
    // More than four repeat intervals, yet one tap is expected: a held mouse button does not
    // repeat as a held key does.
    timers.advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(runtime.handleKeyMappingMouseEvent(mouse(M::rightMouseUp)));
    // Button number 3 is Windows key 5, the first side button.
    EXPECT_TRUE(runtime.handleKeyMappingMouseEvent(mouse(M::otherMouseDown, 0, 0, 3)));
    EXPECT_FALSE(runtime.handleKeyMappingMouseEvent(mouse(M::otherMouseDown, 0, 0, 2)));  // middle: unbound
    EXPECT_EQ(take(), (Calls{at("simulateTap", 100, 900, 0), at("simulateTap", 200, 800, 0)}));

    // A wheel step on a pad presses it and lifts it one repeat interval later.
    EXPECT_TRUE(runtime.handleKeyMappingMouseEvent(wheel));
    // The wheel has no release event, so a timer has to play that part; at 119 ms the finger is
    // still down.
    timers.advance(std::chrono::milliseconds(119));
    EXPECT_EQ(take(), (Calls{at("simulateTouchDown", 500, 500, 1), at("simulateTouchMove", 500, 400, 1)}));
    timers.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(take(), Calls{at("simulateTouchUp", 500, 500, 1)});
    // A wheel event without vertical movement is neither a step up nor a step down, so it is not
    // consumed.
    wheel.scrollingDeltaY = 0;
    EXPECT_FALSE(runtime.handleKeyMappingMouseEvent(wheel));

    // Outside the picture and without mouse look nothing is consumed.
    auto outside = mouse(M::rightMouseDown);
    outside.locationX = 1200;
    EXPECT_FALSE(runtime.handleKeyMappingMouseEvent(outside));
    EXPECT_FALSE(runtime.handleKeyMappingMouseEvent(mouse(M::rightMouseDown), false));
}

}  // namespace
