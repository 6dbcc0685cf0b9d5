/*
 * Drives the view model's key capture with hand-made key events and a clock that moves when a test
 * says so. A test begins a capture for a mapping or for one direction of the pad, feeds it keys,
 * advances the time and reads the bindings, the status text and the pending state. The view model
 * hands its delayed work to the fixture's queue, where advance() runs it once its time has come.
 * The results depend on which capture is pending and on how much time passed between two keys, so
 * the order of the calls is part of what is tested.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "KeyMappingViewModel.h"
#include "keymapping_test_support.h"

namespace {

using namespace std::chrono_literals;
using T = KeyEventInfo::Type;

class KeyCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The due time is absolute: a 1500 ms delay asked for at 1000 ms is stored as 2500 ms.
        vm.scheduleAfter = [this](std::chrono::milliseconds delay, std::function<void()> task) {
            queue.push_back({now + delay, std::move(task)});
        };
        // tap() and pad() read positions 0 and 1, so this order must stay.
        vm.keyMappings = {KeyMappingItem(KeyMappingType::tap, {0.5, 0.5}), KeyMappingItem(KeyMappingType::move, {0.2, 0.8})};
    }
    void advance(std::chrono::milliseconds by)
    {
        now += by;
        // The loop goes by index and reads the size anew, because a running task may schedule
        // another one and make the vector reallocate.
        for (size_t i = 0; i < queue.size(); ++i) {
            if (queue[i].due > now || !queue[i].task) continue;
            // The task leaves its slot before it runs, and the empty slot is skipped from then on,
            // so a task runs once even if it calls back into the queue.
            auto task = std::move(queue[i].task);
            queue[i].task = nullptr;
            task();
        }
    }
    KeyMappingKeyDownResult::Kind press(uint16_t code, std::string chars, uint64_t flags = 0, bool repeat = false)
    {
        return vm.handleKeyDown({T::keyDown, code, std::move(chars), flags, repeat}).kind;
    }
    const KeyMappingItem& tap() const { return vm.keyMappings[0]; }
    const KeyMappingItem& pad() const { return vm.keyMappings[1]; }

    struct Task {
        std::chrono::milliseconds due;
        std::function<void()> task;
    };
    testsupport::ScopedLocalizer localizer;
    KeyMappingViewModel vm;
    std::chrono::milliseconds now{0};
    std::vector<Task> queue;
};

TEST_F(KeyCaptureTest, SingleKeyCommitsAfterTheLastRepeatPlus1500ms)
{
    vm.beginKeyCapture(tap().id(), std::nullopt);
    EXPECT_EQ(vm.statusText(), "请按下键盘按键，最多支持 2 个组合键");
    EXPECT_EQ(press(5, "g"), KeyMappingKeyDownResult::Kind::captured);
    EXPECT_EQ(vm.statusText(), "已捕获 G，1.5 秒内继续按第二个键可设置组合键");
    advance(1000ms);
    // The repeat comes at 1000 ms and moves the commit to 2500 ms. At 2499 ms the first press's
    // own timer, due at 1500 ms, has also run and must not have committed anything.
    press(5, "g", 0, true);  // auto-repeat restarts the wait
    advance(1499ms);
    EXPECT_TRUE(vm.pendingKeyCapture);
    advance(1ms);
    EXPECT_FALSE(vm.pendingKeyCapture);
    EXPECT_EQ(tap().windowsKey, 71);
    EXPECT_EQ(tap().keyCode, 5);
    EXPECT_EQ(tap().secondWindowsKey, std::nullopt);
    EXPECT_EQ(vm.statusText(), "已设置按键：G");
}

TEST_F(KeyCaptureTest, SecondKeyCommitsAtOnceAndHeldModifierJoins)
{
    vm.beginKeyCapture(tap().id(), std::nullopt);
    press(5, "g");
    // The clock stands still here, so the commit comes from the second key itself. The first key's
    // timer stays queued and comes due during the last capture of this test.
    press(11, "b");
    EXPECT_FALSE(vm.pendingKeyCapture);
    EXPECT_EQ(tap().windowsKey, 71);
    EXPECT_EQ(tap().secondWindowsKey, 66);
    EXPECT_EQ(vm.statusText(), "已设置按键：G+B");

    vm.beginKeyCapture(pad().id(), KeyMappingDirection::up);
    press(17, "t", key_flags::shift);  // Shift held while T goes down: Shift+T in one event
    EXPECT_FALSE(vm.pendingKeyCapture);
    // The modifier takes the first place although T is the key that went down: 16 is Shift and 84
    // is T.
    const auto& up = pad().directionBindings.at(KeyMappingDirection::up);
    EXPECT_EQ(up.windowsKey, 16);
    EXPECT_EQ(up.secondWindowsKey, 84);
    EXPECT_EQ(up.secondKeyCode, 17);

    // Control, then Shift while Control is held: the flags yield Control both times.
    vm.beginKeyCapture(tap().id(), std::nullopt);
    EXPECT_TRUE(vm.captureModifierKey({T::flagsChanged, 59, "", key_flags::control, false}));
    EXPECT_TRUE(vm.captureModifierKey({T::flagsChanged, 56, "", key_flags::control | key_flags::shift, false}));
    EXPECT_TRUE(vm.captureModifierKey({T::flagsChanged, 56, "", 0, false}));  // all up: nothing changes
    ASSERT_TRUE(vm.pendingKeyCapture);
    // Control is not stored twice, and the Shift event adds nothing, since its flags still yield
    // Control.
    EXPECT_EQ(vm.pendingKeyCapture->capturedKeys.size(), 1u);
    advance(1500ms);
    EXPECT_EQ(tap().windowsKey, 17);
}

TEST_F(KeyCaptureTest, ConflictIsReportedThenReplacedByTheSameKeysAgain)
{
    // The pad's left direction is A by default.
    vm.beginKeyCapture(tap().id(), std::nullopt);
    press(0, "a");
    advance(1500ms);
    EXPECT_EQ(vm.statusText(), "键位冲突，再按一次清空原键位");
    ASSERT_TRUE(vm.pendingKeyConflict);
    // The conflict leaves the capture open and the tap unbound; the same key again, followed by
    // another full wait, is what confirms the replacement.
    EXPECT_TRUE(vm.pendingKeyCapture);
    EXPECT_EQ(tap().windowsKey, std::nullopt);
    press(0, "a", 0, true);
    advance(1500ms);
    EXPECT_EQ(vm.statusText(), "已替换冲突键位");
    EXPECT_EQ(tap().windowsKey, 65);
    // The pad loses its entry for the direction altogether instead of keeping an empty binding.
    EXPECT_EQ(pad().directionBindings.count(KeyMappingDirection::left), 0u);
    EXPECT_FALSE(vm.pendingKeyConflict);

    // Overlap, not equality: Shift+W conflicts with the pad's W.
    vm.beginKeyCapture(tap().id(), std::nullopt);
    // Shift and W arrive in one event and complete the pair, so the conflict shows without
    // advancing the clock.
    press(13, "w", key_flags::shift);
    EXPECT_TRUE(vm.pendingKeyConflict);
    ASSERT_EQ(vm.pendingKeyConflict->conflictingSlots.size(), 1u);
    EXPECT_EQ(vm.pendingKeyConflict->conflictingSlots[0],
              (KeyMappingSlot{KeyMappingSlot::Direction{pad().id(), KeyMappingDirection::up}}));
    // The signature takes the Windows key where there is one and falls back to the key code,
    // marked m instead of w. The display name plays no part in it.
    EXPECT_EQ(keySignatureText({{56, 16, "Shift"}, {13, 87, "W"}}), "w16+w87");
    EXPECT_EQ(keySignatureText({{105, std::nullopt, "Key 105"}}), "m105");
}

}  // namespace
