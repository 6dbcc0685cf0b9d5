#include <gtest/gtest.h>

#include <QKeyEvent>

#include "KeyMappingStubWindow.h"
#include "keymapping_test_support.h"
#include "web_fakes.h"

namespace {

using Calls = std::vector<std::string>;

bool sendKey(KeyMappingHooks& hooks, bool down, uint32_t evdev)
{
    QKeyEvent event(down ? QEvent::KeyPress : QEvent::KeyRelease, 0, Qt::NoModifier, evdev + 8, 0, 0);
    return hooks.keyEvent(event);
}

class KeyMappingHooksTest : public ::testing::Test {
protected:
    KeyMappingHooksTest()
    {
        window.resize(100, 100);
        window.mainView().setGeometry(0, 0, 100, 100);  // hidden: no layout pass
        auto& vm = window.hooks().viewModel;
        KeyMappingItem tap(KeyMappingType::tap, {0.1, 0.1});
        tap.windowsKey = 74;  // J
        vm.appliedKeyMappings = {tap, KeyMappingItem(KeyMappingType::move, {0.5, 0.5})};  // W A S D
        vm.appliedMouseConfiguration.triggerPoint = KeyMappingPoint{0.9, 0.9};
        vm.appliedMouseConfiguration.drag =
            ImportedMouseConfiguration::Drag{70, ImportedMouseConfiguration::DragMode::sight, {0.5, 0.2}, 1, 1};
    }
    // A held tap key, a held pad direction, mouse look and the trigger finger.
    void holdEverything()
    {
        auto& hooks = window.hooks();
        // The keys of the previous round are let go first: a press of a key still held is a repeat.
        for (uint32_t key : {36u, 17u, 33u}) sendKey(hooks, false, key);
        ASSERT_TRUE(sendKey(hooks, true, 36));  // J
        ASSERT_TRUE(sendKey(hooks, true, 17));  // W
        ASSERT_TRUE(sendKey(hooks, true, 33));  // F: mouse look
        MouseEventInfo click;
        click.type = MouseEventInfo::Type::leftMouseDown;
        ASSERT_TRUE(hooks.runtime().handleKeyMappingMouseEvent(click));
        device.calls.clear();
    }
    void expectReleasedInOrder()
    {
        EXPECT_EQ(device.calls, (Calls{"simulateTouchUp 7 90.000000,10.000000 #3", "simulateTouchUp 7 50.000000,80.000000 #2",
                                       "simulateTouchUp 7 50.000000,50.000000 #1", "cancelSimulatedTouches 7"}));
        EXPECT_TRUE(window.hooks().runtime().activeTapKeyMappingTimers.empty());
        EXPECT_FALSE(window.hooks().runtime().isMouseCursorCaptured);
        device.calls.clear();
    }

    testsupport::ScopedLocalizer localizer;
    testsupport::RecordingCommunicator device;
    bool active = true;
    KeyMappingStubWindow window{7, device, [this] { return active; }};
};

TEST_F(KeyMappingHooksTest, EveryWayOfLosingTheKeyboardReleasesInTheFixedOrder)
{
    auto& hooks = window.hooks();
    holdEverything();
    hooks.resignedFirstResponder();
    expectReleasedInOrder();

    hooks.state.isClosing = false;
    holdEverything();
    hooks.windowBecameInactive();
    expectReleasedInOrder();

    holdEverything();
    hooks.inputMethodChanged(true);
    expectReleasedInOrder();
    EXPECT_TRUE(hooks.viewModel.currentlyPressedKeys.empty());
    EXPECT_FALSE(sendKey(hooks, true, 36));  // the input method has the keys now
    hooks.inputMethodChanged(false);

    holdEverything();
    hooks.idleDisconnectStarted();
    expectReleasedInOrder();
    EXPECT_FALSE(sendKey(hooks, true, 36));
    hooks.state.isCloudPhoneDisconnectedForIdle = false;

    holdEverything();
    window.close();
    expectReleasedInOrder();
    EXPECT_FALSE(sendKey(hooks, true, 36));
    EXPECT_EQ(device.calls, Calls{});
}

TEST_F(KeyMappingHooksTest, KeysOfAnInactiveDeviceAndUnboundKeysPassOn)
{
    auto& hooks = window.hooks();
    active = false;
    EXPECT_FALSE(sendKey(hooks, true, 36));
    active = true;
    EXPECT_FALSE(sendKey(hooks, true, 45));  // X: bound to nothing
    EXPECT_EQ(device.calls, Calls{});
    // A capture pending takes modifier changes before the runtime sees them.
    hooks.viewModel.keyMappings = hooks.viewModel.appliedKeyMappings;
    hooks.viewModel.beginKeyCapture(hooks.viewModel.keyMappings[0].id(), std::nullopt);
    EXPECT_TRUE(sendKey(hooks, true, 42));  // left Shift
    ASSERT_TRUE(hooks.viewModel.pendingKeyCapture);
    EXPECT_EQ(hooks.viewModel.pendingKeyCapture->capturedKeys.at(0).windowsKey, 16);
}

}  // namespace
