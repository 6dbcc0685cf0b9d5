// The device window with its real key mapping, offscreen: keys and the mouse through the window's
// own routing to the real communicator and the recording device library (the touches a device
// would get), the gate and the release paths, and the editor in the window's panel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include "CloudPhonePlayerView.h"
#include "CloudPhoneTouchView.h"
#include "KeyMappingConfigManager.h"
#include "KeyMappingEditor.h"
#include "LanguageManager.h"
#include "device_window_fixture.h"
#include "keymapping_test_support.h"
#include "test_files.h"

namespace {

using Lines = std::vector<std::string>;
using Types = CloudPhoneCommunicatorTypes;

// An X11 key as the adapter sees it: the evdev code plus 8.
QKeyEvent Key(bool down, uint32_t evdev, const QString& text = {})
{
    return QKeyEvent(down ? QEvent::KeyPress : QEvent::KeyRelease, 0, Qt::NoModifier, evdev + 8, 0, 0, text);
}

constexpr uint32_t kA = 30, kB = 48, kW = 17;

class DeviceWindowKeyMappingTest : public testsupport::DeviceWindowFixture {
public:
    DeviceWindowKeyMappingTest()
    {
        manager = testsupport::MakeKeyMappingManager(dir.path());
        addDevice("42");
        addDevice("43");
    }
    ~DeviceWindowKeyMappingTest() override
    {
        windowList.clear();
        PumpMainQueue();
    }
    // A shown window over the real key mapping, playing, with a tap on A at (0.25, 0.1) from the
    // top and a pad (W A S D, radius 0.1) at (0.5, 0.75) in force.
    AspectRatioWindowController& openPlaying(int id)
    {
        auto s = services();
        s.makeKeyMapping = AspectRatioWindowController::runtimeKeyMapping(manager.get());
        windowList.push_back(std::make_unique<AspectRatioWindowController>(
            id, "Phone " + std::to_string(id), std::make_shared<CloudPhoneMediaController>(communicator), s));
        auto& w = *windowList.back();
        w.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
        PumpMainQueue();
        EXPECT_NE(communicator->playerView(std::to_string(id)), nullptr);
        KeyMappingItem tap(KeyMappingType::tap, {0.25, 0.1});
        tap.windowsKey = 65;
        KeyMappingItem pad(KeyMappingType::move, {0.5, 0.75});
        pad.moveRadius = 0.1;
        auto& vm = w.keyMapping().viewModel;
        vm.appliedKeyMappings = {tap, pad};
        vm.keyMappings = vm.appliedKeyMappings;
        return w;
    }
    // The window's key events as Qt hands them to it; true when it took the event.
    static bool send(AspectRatioWindowController& w, QKeyEvent event)
    {
        event.setAccepted(false);
        QApplication::sendEvent(&w, &event);
        return event.isAccepted();
    }
    // The device's touch calls since `from`.
    Lines touches(std::size_t from) const
    {
        Lines out;
        for (const auto& line : callsSince(from)) {
            if (line.find("touch") != std::string::npos) out.push_back(line);
        }
        return out;
    }

    testsupport::ScopedLocalizer localizer;
    testsupport::TempDir dir;
    std::unique_ptr<KeyMappingConfigManager> manager;
};

TEST_F(DeviceWindowKeyMappingTest, MappedKeysReachTheDeviceMeasuredFromTheTopAndOtherKeysPassOn)
{
    auto& w = openPlaying(42);
    ASSERT_NE(w.keyMappingRuntime(), nullptr);
    ASSERT_NE(w.keyMappingEditor(), nullptr);

    std::size_t from = library->calls.size();
    auto press = Key(true, kA, "a");
    EXPECT_TRUE(w.keyMappingHandlesKeyEvent(&press));
    EXPECT_TRUE(press.isAccepted());
    // One tap: the finger goes down and up at x 0.25, y 0.1 from the top of the device's screen.
    EXPECT_TRUE(testsupport::TouchLinesNear(touches(from), Lines{"touchBegin", "touchMove 0:0.25,0.1", "touchEnd"}));
    EXPECT_TRUE(send(w, Key(false, kA, "a")));

    // An unmapped key is left to the window's keyboard handling, with nothing sent.
    from = library->calls.size();
    auto other = Key(true, kB, "b");
    EXPECT_FALSE(w.keyMappingHandlesKeyEvent(&other));
    EXPECT_TRUE(touches(from).empty());

    // Through the window's own key handlers: W holds the pad's finger up by the radius.
    from = library->calls.size();
    EXPECT_TRUE(send(w, Key(true, kW, "w")));
    EXPECT_TRUE(send(w, Key(false, kW, "w")));
    EXPECT_TRUE(testsupport::TouchLinesNear(touches(from), Lines{"touchBegin", "touchMove 1:0.5,0.75", "touchMove 1:0.5,0.65", "touchMove 1:0.5,0.75",
                                    "touchEnd"}));
}

TEST_F(DeviceWindowKeyMappingTest, KeysPassWhenTheWindowIsNotTheDevicesInputTarget)
{
    auto& a = openPlaying(42);
    auto& b = openPlaying(43);  // now the active device
    std::size_t from = library->calls.size();
    EXPECT_FALSE(send(a, Key(true, kA, "a")));
    EXPECT_TRUE(touches(from).empty());
    EXPECT_TRUE(send(b, Key(true, kA, "a")));
    EXPECT_TRUE(send(b, Key(false, kA, "a")));

    // The device's input method has the keys.
    Types::DeviceKeyboardState ime;
    ime.imeActive = true;
    b.eventHandler()->didUpdateKeyboardState("43", ime);
    from = library->calls.size();
    EXPECT_FALSE(send(b, Key(true, kA, "a")));
    EXPECT_TRUE(touches(from).empty());
    b.eventHandler()->didUpdateKeyboardState("43", Types::DeviceKeyboardState{});
    EXPECT_TRUE(send(b, Key(true, kA, "a")));
    EXPECT_TRUE(send(b, Key(false, kA, "a")));

    // Closing: nothing more reaches the device.
    b.setClosing(true);
    from = library->calls.size();
    EXPECT_FALSE(send(b, Key(true, kA, "a")));
    EXPECT_TRUE(touches(from).empty());
}

TEST_F(DeviceWindowKeyMappingTest, IdleDisconnectAndFocusLossLiftAHeldPad)
{
    settings.setValue(std::string("on"), SettingsKey::standbyMode);
    auto& w = openPlaying(42);
    ASSERT_TRUE(w.isCloudPhoneIdleDisconnectEnabled());
    ASSERT_TRUE(send(w, Key(true, kW, "w")));

    // Focus leaves the window: the finger is lifted where the pad's centre is.
    std::size_t from = library->calls.size();
    QFocusEvent out(QEvent::FocusOut, Qt::OtherFocusReason);
    QApplication::sendEvent(&w, &out);
    EXPECT_TRUE(testsupport::TouchLinesNear(touches(from), Lines{"touchMove 1:0.5,0.75", "touchEnd"}));
    EXPECT_TRUE(w.keyMappingRuntime()->runtime().activeMoveKeyMappingTouches.empty());

    ASSERT_TRUE(send(w, Key(false, kW, "w")));
    ASSERT_TRUE(send(w, Key(true, kW, "w")));
    from = library->calls.size();
    clock_->advance(std::chrono::seconds(615));
    ASSERT_TRUE(w.isCloudPhoneDisconnectedForIdle());
    // Lifted before the play stopped, then keys are the window's again.
    const Lines after = callsSince(from);
    ASSERT_GE(after.size(), 2u);
    EXPECT_TRUE(testsupport::TouchLinesNear(Lines(after.begin(), after.begin() + 2), Lines{"touchMove 1:0.5,0.75", "touchEnd"}));
    EXPECT_FALSE(send(w, Key(true, kA, "a")));
}

TEST_F(DeviceWindowKeyMappingTest, TheRightButtonOnThePictureTapsAndTheLeftOneStillTouches)
{
    auto& w = openPlaying(42);
    KeyMappingItem right(KeyMappingType::tap, {0.75, 0.5});
    right.windowsKey = 2;  // the right mouse button
    w.keyMapping().viewModel.appliedKeyMappings.push_back(right);
    auto* touchView = &communicator->playerView("42")->touchView();
    const QPoint centre = touchView->rect().center();

    // The window's application filter hands the button to key mapping, which takes it: one tap at
    // the mapping's point, and the touch view never sees the click at the centre.
    std::size_t from = library->calls.size();
    QTest::mousePress(touchView, Qt::RightButton, Qt::NoModifier, centre);
    QTest::mouseRelease(touchView, Qt::RightButton, Qt::NoModifier, centre);
    EXPECT_TRUE(testsupport::TouchLinesNear(touches(from), Lines{"touchBegin", "touchMove 0:0.75,0.5", "touchEnd"}));

    // The left button is not mapped (no trigger point): it reaches the touch view as touch 0.
    const QPoint click(touchView->width() / 4, touchView->height() / 10);
    const std::string at = "touchMove 0:" + std::to_string(click.x() / double(touchView->width())) + "," +
                           std::to_string(click.y() / double(touchView->height()));
    from = library->calls.size();
    QTest::mousePress(touchView, Qt::LeftButton, Qt::NoModifier, click);
    QTest::mouseRelease(touchView, Qt::LeftButton, Qt::NoModifier, click);
    EXPECT_TRUE(testsupport::TouchLinesNear(touches(from), Lines{"touchBegin", at, at, "touchEnd"}));

    // While the panel is open the mouse is the editor's: the right button is not taken.
    w.setKeyMappingPanelVisible(true);
    PumpMainQueue();
    from = library->calls.size();
    QTest::mousePress(touchView, Qt::RightButton, Qt::NoModifier, centre);
    QTest::mouseRelease(touchView, Qt::RightButton, Qt::NoModifier, centre);
    EXPECT_TRUE(touches(from).empty());
}

TEST_F(DeviceWindowKeyMappingTest, ThePanelHoldsTheEditorAndWidensTheWindowByItsWidth)
{
    auto& w = openPlaying(42);
    w.resize(400, 600);
    PumpMainQueue();
    const QSize content = w.contentSize(), minimum = w.minimumSize();
    auto* editor = w.keyMappingEditor();

    w.setKeyMappingPanelVisible(true);
    PumpMainQueue();
    EXPECT_EQ(w.contentSize(), content + QSize(280, 0));
    EXPECT_EQ(w.minimumSize(), minimum + QSize(280, 0));
    EXPECT_TRUE(w.keyMapping().viewModel.appliedKeyMappings.size() == 2);
    ASSERT_TRUE(editor->keyMappingListStackView);
    EXPECT_TRUE(w.keyMappingPanel()->isAncestorOf(editor->keyMappingListStackView));
    EXPECT_NE(w.keyMappingPanel()->findChild<QLabel*>("KeyMappingStatusLabel"), nullptr);
    EXPECT_EQ(w.keyMappingPanel()->width(), 280);
    // The overlay covers the picture, above the player.
    ASSERT_TRUE(editor->keyMappingOverlayContainer);
    EXPECT_EQ(editor->keyMappingOverlayContainer->parentWidget(), w.mainView());
    EXPECT_EQ(w.mainView()->children().back(), editor->keyMappingOverlayContainer.data());

    // A new interface language builds the panel's content anew.
    const QWidget* list = editor->keyMappingListStackView;
    center.post(LanguageManager::kLanguageDidChange);
    ASSERT_TRUE(editor->keyMappingListStackView);
    EXPECT_NE(editor->keyMappingListStackView.data(), list);
    PumpMainQueue();

    // The panel's own close button goes through the window: the window is narrow again.
    auto* close = w.keyMappingPanel()->findChild<QPushButton*>("KeyMappingPanelCloseButton");
    ASSERT_NE(close, nullptr);
    close->click();
    PumpMainQueue();
    EXPECT_FALSE(w.isKeyMappingPanelVisible());
    EXPECT_EQ(w.contentSize(), content);
    EXPECT_EQ(w.minimumSize(), minimum);
    EXPECT_FALSE(editor->keyMappingListStackView);

    // A new play (a reconnect) puts its player under the overlay, not over it.
    communicator->stopRealTimePlay("42");
    PumpMainQueue();
    w.reconnectCloudPhone();
    PumpMainQueue();
    auto* player = communicator->playerView("42");
    ASSERT_NE(player, nullptr);
    const auto children = w.mainView()->children();
    EXPECT_GT(children.indexOf(editor->keyMappingOverlayContainer.data()), children.indexOf(player));
}

TEST_F(DeviceWindowKeyMappingTest, ClosingTheWindowClosesTheEditPopoverAndCallsOffThePendingHide)
{
    auto& w = openPlaying(42);
    auto& other = openPlaying(43);
    for (auto* window : {&w, &other}) {
        window->setKeyMappingPanelVisible(true);
        PumpMainQueue();
        auto* editor = window->keyMappingEditor();
        ASSERT_FALSE(editor->markers().empty());
        editor->showKeyMappingEditPopover(window->keyMapping().viewModel.keyMappings.front(), *editor->markers().front());
        ASSERT_TRUE(editor->keyMappingEditPopover);
        editor->hideKeyMappingCloseWorkItem = CancellableWorkItem{};
    }
    const auto hide = *w.keyMappingEditor()->hideKeyMappingCloseWorkItem;
    const auto otherHide = *other.keyMappingEditor()->hideKeyMappingCloseWorkItem;

    w.close();
    EXPECT_FALSE(w.keyMappingEditor()->keyMappingEditPopover);
    EXPECT_FALSE(w.keyMappingEditor()->hideKeyMappingCloseWorkItem);
    EXPECT_TRUE(*hide.cancelled);
    // The other window's editor is untouched.
    EXPECT_TRUE(other.keyMappingEditor()->keyMappingEditPopover);
    EXPECT_FALSE(*otherHide.cancelled);
}

TEST_F(DeviceWindowKeyMappingTest, AKeyCaptureTakesTheNextKeyInsteadOfTheDevice)
{
    auto& w = openPlaying(42);
    w.setKeyMappingPanelVisible(true);
    PumpMainQueue();
    auto& vm = w.keyMapping().viewModel;
    std::vector<std::function<void()>> waits;
    vm.scheduleAfter = [&](std::chrono::milliseconds, std::function<void()> f) { waits.push_back(std::move(f)); };
    const KeyMappingId id = vm.keyMappings.front().id();
    vm.beginKeyCapture(id, std::nullopt);

    const std::size_t from = library->calls.size();
    EXPECT_TRUE(send(w, Key(true, kB, "b")));
    EXPECT_TRUE(send(w, Key(false, kB, "b")));
    EXPECT_TRUE(touches(from).empty());
    // The capture commits once its wait for a second key is over.
    ASSERT_FALSE(waits.empty());
    for (auto& wait : waits) wait();
    EXPECT_FALSE(vm.pendingKeyCapture);
    EXPECT_EQ(vm.keyMappings.front().windowsKey, 66);
}

}  // namespace
