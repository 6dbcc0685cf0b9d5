// The key-mapping panel and the markers in the stub device window: opening and closing resizes the
// window, clicks through the passive overlay, drags, scroll resizing, the close-button timer, the
// direction popover with its key capture, and deleting a held mapping. Mouse input goes through
// Qt's own routing of the window (QTest on the window), so masks, grabs and transparency count.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QWheelEvent>

#include "keymapping_editor_support.h"

namespace {

using testsupport::EditorFixture;

// Records the presses that reach the picture (the stub's player view) itself.
class PressRecorder : public QObject {
public:
    int presses = 0;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::MouseButtonPress) ++presses;
        // Returning false lets the press go on to the picture; the filter just counts.
        return false;
    }
};

// The halves are taken as doubles because QRect::center() works in whole points: a frame at 78
// with width 44 has its centre at 100 here but at 99 there.
QPointF Centre(const KeyMappingMarkerView& m)
{
    const QRect f = m.markerFrame();
    return {f.x() + f.width() / 2.0, f.y() + f.height() / 2.0};
}

// Marker frames are whole points: an odd width puts the centre half a point off.
::testing::AssertionResult CentredAt(const KeyMappingMarkerView& m, double x, double y)
{
    const QPointF c = Centre(m);
    if (std::abs(c.x() - x) <= 0.5 && std::abs(c.y() - y) <= 0.5) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "centre (" << c.x() << ", " << c.y() << "), expected (" << x << ", " << y << ")";
}
// A macro rather than a function, so that a failure is reported at the line of the test that used
// it.
#define EXPECT_CENTRE(marker, x, y) EXPECT_TRUE(CentredAt(marker, x, y))

using PanelTest = EditorFixture;

TEST_F(PanelTest, OpeningWidensByExactlyThePanelAndClosingUndoesIt)
{
    for (const bool landscape : {false, true}) {
        SCOPED_TRACE(landscape ? "landscape" : "portrait");
        // The orientation is set before the panel opens because it decides the window's minimum
        // size, checked below for both cases.
        window->hooks().state.isLandscape = landscape;
        window->resize(400, 400);
        Settle();
        Open();
        // The window takes on the panel's whole width, 400 + 280 = 680, so the picture keeps its
        // 400.
        EXPECT_EQ(window->size(), QSize(680, 400));
        EXPECT_EQ(window->keyMappingPanel().width(), 280);
        EXPECT_EQ(window->mainView().width(), 400);
        // 215 and 311.11 (175 * 16 / 9) in portrait; 351.11 and 175 in landscape; widths + 280.
        EXPECT_EQ(window->minimumSize(), landscape ? QSize(632, 175) : QSize(495, 312));
        EXPECT_TRUE(editor().keyMappingListStackView);
        EXPECT_TRUE(window->hooks().state.isKeyMappingPanelVisible);

        // Setting the same value again must not widen the window a second time, to 960.
        editor().setKeyMappingPanelVisible(true);  // unchanged: nothing
        EXPECT_EQ(window->width(), 680);

        editor().closeKeyMappingPanelClick();
        Settle();
        EXPECT_EQ(window->size(), QSize(400, 400));
        // The same minimums without the panel's 280. Fractions are rounded up: 351.11 gives 352
        // and 311.11 gives 312.
        EXPECT_EQ(window->minimumSize(), landscape ? QSize(352, 175) : QSize(215, 312));
        EXPECT_FALSE(editor().keyMappingListStackView);
        EXPECT_FALSE(editor().keyMappingPresetPopup);
        // Closing removes the panel's content instead of hiding it, so no child widget may be left
        // once the window has settled.
        EXPECT_EQ(window->keyMappingPanel().findChildren<QWidget*>().size(), 0u);
    }
}

TEST_F(PanelTest, StatusAndEmptyLabelsFollowTheModel)
{
    Open();
    auto* status = window->findChild<QLabel*>("KeyMappingStatusLabel");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->isHidden());
    EXPECT_FALSE(editor().keyMappingEmptyLabel->isHidden());
    // The status text is a callable that the panel reads when it refreshes; adding a tap is what
    // triggers that here.
    vm().statusText = [] { return std::string("ready"); };
    editor().addTapKeyMappingClick();
    EXPECT_EQ(status->text(), "ready");
    EXPECT_FALSE(status->isHidden());
    EXPECT_TRUE(editor().keyMappingEmptyLabel->isHidden());
    ASSERT_EQ(editor().markers().size(), 1u);
    EXPECT_EQ(editor().markers()[0]->objectName().toStdString(), vm().keyMappings[0].id().toString());
}

TEST_F(PanelTest, PassiveMarkersLetClicksReachThePicture)
{
    KeyMappingItem tap(KeyMappingType::tap, {0.25, 0.5});
    tap.windowsKey = 65;
    // The mapping goes into both lists: markers come from keyMappings while the panel is open and
    // from appliedKeyMappings once it is closed.
    vm().appliedKeyMappings = {tap};
    vm().keyMappings = {tap};
    PressRecorder picture;
    window->mainView().installEventFilter(&picture);

    // While editing the marker takes the click (and starts a key capture for it).
    Open();
    ASSERT_EQ(editor().markers().size(), 1u);
    // The marker sits at 0.25 and 0.5 of a 400 by 400 picture, which is the point 100, 200.
    QTest::mouseClick(W(), Qt::LeftButton, {}, InWindow({100, 200}));
    EXPECT_EQ(picture.presses, 0);
    ASSERT_TRUE(vm().pendingKeyCapture);

    editor().setKeyMappingPanelVisible(false);
    Settle();
    ASSERT_EQ(editor().markers().size(), 1u);
    auto* marker = editor().markers()[0];
    EXPECT_TRUE(marker->isVisible());
    EXPECT_CENTRE(*marker, 100, 200);
    EXPECT_FALSE(editor().keyMappingOverlayContainer->allowsMarkerInteraction());
    // The same point as before, but now the click must fall through the marker. The capture begun
    // above ended with the panel, and this click must not begin another.
    QTest::mouseClick(W(), Qt::LeftButton, {}, InWindow({100, 200}));
    EXPECT_EQ(picture.presses, 1);
    EXPECT_FALSE(vm().pendingKeyCapture);

    // Without the setting the overlay hides.
    window->hooks().state.shouldShowAppliedKeyMappingOverlay = false;
    editor().reloadKeyMappingMarkers();
    EXPECT_FALSE(editor().keyMappingOverlayContainer->isVisible());
    EXPECT_TRUE(editor().markers().empty());
}

TEST_F(PanelTest, ScrollStepsResizeThePadWithinItsBounds)
{
    struct Case {
        double from;
        int steps;  // > 0 up, < 0 down
        double to;
    };
    // One wheel step changes the radius by 0.01, within 0.06 and 0.2. From 0.18, five steps up
    // give 0.19 and 0.2 and then stay there; from 0.08, five steps down reach 0.06 after two.
    for (const Case& c : {Case{0.18, 5, 0.2}, Case{0.07, -1, 0.06}, Case{0.08, -5, 0.06}, Case{0.12, 1, 0.13}}) {
        KeyMappingItem pad(KeyMappingType::move, {0.5, 0.5});
        pad.moveRadius = c.from;
        vm().keyMappings = {pad};
        if (!window->hooks().state.isKeyMappingPanelVisible) Open();
        editor().refreshKeyMappingPanel();
        std::vector<double> seen;
        for (int i = 0; i < std::abs(c.steps); ++i) {
            // The marker is looked up again for each step because a resize rebuilds it, and a
            // pointer from the step before may be stale.
            auto* marker = editor().marker(pad.id());
            ASSERT_TRUE(marker);
            const QPointF local(50, 50);
            // An angle of 120 is one notch of an ordinary mouse wheel; its sign gives the
            // direction.
            QWheelEvent wheel(local, marker->mapToGlobal(local), QPoint(), QPoint(0, c.steps > 0 ? 120 : -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(marker, &wheel);
            seen.push_back(*vm().keyMappings[0].moveRadius);
        }
        EXPECT_NEAR(*vm().keyMappings[0].moveRadius, c.to, 1e-9) << c.from;
        if (c.steps == 5 && c.to == 0.2) {
            EXPECT_NEAR(seen[0], 0.19, 1e-9);
            EXPECT_NEAR(seen[1], 0.2, 1e-9);
            // Compared exactly, unlike the steps before: the stored value must be the bound
            // itself, not a sum of steps that lands close to it.
            EXPECT_EQ(seen.back(), 0.2) << "clamped to the bound exactly";
        }
        // The rebuilt marker has the new size.
        EXPECT_EQ(editor().marker(pad.id())->markerFrame().width(), static_cast<int>(markerDiameter(vm().keyMappings[0])));
    }
    // A tap marker is not resized.
    KeyMappingItem tap(KeyMappingType::tap, {0.5, 0.5});
    vm().keyMappings = {tap};
    editor().refreshKeyMappingPanel();
    QWheelEvent wheel(QPointF(5, 5), QPointF(), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(editor().marker(tap.id()), &wheel);
    // The radius must stay unset, so the wheel may not even give a tap a default one.
    EXPECT_FALSE(vm().keyMappings[0].moveRadius);
}

TEST_F(PanelTest, PadSizesOnThePicture)
{
    Open();
    // The size on screen is not proportional to the radius: 0.12 is four times 0.03, yet 200 is
    // only about twice 96.
    for (const auto& [radius, size] : std::vector<std::pair<double, int>>{{0.03, 96}, {0.12, 200}, {0.2, 260}}) {
        KeyMappingItem pad(KeyMappingType::move, {0.5, 0.5});
        pad.moveRadius = radius;
        vm().keyMappings = {pad};
        editor().refreshKeyMappingPanel();
        auto* marker = editor().marker(pad.id());
        ASSERT_TRUE(marker);
        // The pad stays centred on 200, 200 whatever its size; 96, for example, puts its corner at
        // 152, 152.
        EXPECT_EQ(marker->markerFrame(), QRect(200 - size / 2, 200 - size / 2, size, size)) << radius;
    }
}

TEST_F(PanelTest, DragStoresThePointerPointAndClampsPastTheEdge)
{
    KeyMappingItem tap(KeyMappingType::tap, {0.5, 0.5});
    vm().keyMappings = {tap};
    Open();
    QTest::mousePress(W(), Qt::LeftButton, {}, InWindow({200, 200}));
    // Inside: the stored point is the pointer's, measured from the top.
    QTest::mouseMove(W(), InWindow({100, 100}));
    // The pointer's position itself is stored, not the distance moved: 100 / 400 = 0.25.
    EXPECT_DOUBLE_EQ(vm().keyMappings[0].normalizedPoint.x, 0.25);
    EXPECT_DOUBLE_EQ(vm().keyMappings[0].normalizedPoint.y, 0.25);
    EXPECT_CENTRE(*editor().marker(tap.id()), 100, 100);
    // Past the right and top edges: 1 and 0 stored, the marker still under the pointer.
    QTest::mouseMove(W(), InWindow({390, 20}));
    // The press grabbed the mouse, so the marker still gets moves outside the picture. Here 430 /
    // 400 = 1.075 is stored as 1, and -10 / 400 = -0.025 as 0.
    QTest::mouseMove(W(), window->mainView().mapTo(window.get(), QPoint(0, 0)) + QPoint(430, -10));
    EXPECT_EQ(vm().keyMappings[0].normalizedPoint, (KeyMappingPoint{1.0, 0.0}));
    // During the drag just the stored point is clamped; the marker itself follows the pointer
    // until the release rebuilds it.
    EXPECT_CENTRE(*editor().marker(tap.id()), 430, -10);
    QTest::mouseRelease(W(), Qt::LeftButton, {}, window->mainView().mapTo(window.get(), QPoint(0, 0)) + QPoint(430, -10));
    Settle();
    // The rebuild puts it on the corner.
    auto* rebuilt = editor().marker(tap.id());
    ASSERT_TRUE(rebuilt);
    EXPECT_CENTRE(*rebuilt, 400, 0);
    EXPECT_EQ(vm().keyMappings[0].normalizedPoint, (KeyMappingPoint{1.0, 0.0}));
    EXPECT_FALSE(vm().pendingKeyCapture) << "a drag is no edit";
}

TEST_F(PanelTest, ResizeKeepsMarkersOnTheirPicturePoints)
{
    KeyMappingItem tap(KeyMappingType::tap, {0.25, 0.75});
    // The applied list alone is filled, since the markers are checked with the panel closed.
    vm().appliedKeyMappings = {tap};
    Open();
    editor().setKeyMappingPanelVisible(false);
    Settle();
    EXPECT_CENTRE(*editor().marker(tap.id()), 100, 300);
    window->resize(800, 600);
    Settle();
    ASSERT_EQ(window->mainView().size(), QSize(800, 600));
    EXPECT_EQ(editor().keyMappingOverlayContainer->size(), QSize(800, 600));
    // The marker is placed from its normalized point again: 0.25 * 800 = 200 and 0.75 * 600 = 450.
    // Keeping its old pixel position would leave it at 100, 300.
    EXPECT_CENTRE(*editor().marker(tap.id()), 200, 450);
}

TEST_F(PanelTest, CloseButtonHidesAfterThreeSecondsUnlessItsCaptureIsPending)
{
    KeyMappingItem a(KeyMappingType::tap, {0.25, 0.5}), b(KeyMappingType::tap, {0.75, 0.5});
    vm().keyMappings = {a, b};
    Open();
    // Drops whatever opening the panel may have scheduled, so the counts below start from zero.
    timers.tasks.clear();
    auto hover = [&](const KeyMappingItem& m) { editor().marker(m.id())->showCloseAction(); };
    hover(a);
    ASSERT_EQ(timers.tasks.size(), 1u);
    EXPECT_EQ(timers.tasks[0].delay, std::chrono::milliseconds(3000));
    EXPECT_TRUE(editor().marker(a.id())->isCloseButtonShown());

    // A second marker's close button hides the first one's at once.
    hover(b);
    EXPECT_FALSE(editor().marker(a.id())->isCloseButtonShown());
    EXPECT_TRUE(editor().marker(b.id())->isCloseButtonShown());
    ASSERT_EQ(timers.tasks.size(), 2u);
    // Cancelling does not take a task out of the manual list. Both tasks run here, and the one
    // belonging to the first marker must find itself cancelled and do nothing.
    timers.runAll();  // the first item was cancelled, the second hides b
    EXPECT_FALSE(editor().marker(b.id())->isCloseButtonShown());

    // A capture pending for the marker keeps it.
    hover(b);
    // The capture begins after the timer was set, so the check for it has to happen when the timer
    // fires.
    vm().beginKeyCapture(b.id(), std::nullopt);
    timers.runAll();
    EXPECT_TRUE(editor().marker(b.id())->isCloseButtonShown());

    // Leaving the marker hides it without waiting.
    vm().resetInputState();
    hover(a);
    editor().marker(a.id())->hideCloseAction();
    EXPECT_FALSE(editor().marker(a.id())->isCloseButtonShown());
    // The work item is dropped along with the button, although its task is still in the manual
    // list.
    EXPECT_FALSE(editor().hideKeyMappingCloseWorkItem);
}

TEST_F(PanelTest, PopoverKeyButtonCapturesTheNextKeysForItsDirection)
{
    KeyMappingItem pad(KeyMappingType::move, {0.5, 0.5});
    vm().keyMappings = {pad};
    Open();
    // A pad has four directions to bind, so a click opens the popover where a tap would start its
    // capture at once.
    QTest::mouseClick(W(), Qt::LeftButton, {}, InWindow({200, 200}));
    QFrame* popover = editor().keyMappingEditPopover;
    ASSERT_TRUE(popover);
    EXPECT_TRUE(popover->isVisible());
    EXPECT_EQ(popover->width(), 170);
    EXPECT_GE(popover->height(), 178);
    const std::string id = pad.id().toString();
    std::map<std::string, std::string> buttons;
    // The button's object name carries the mapping's id and the direction, which is how the click
    // handler knows what to bind. Comparing whole maps ignores the order of the buttons and also
    // catches an extra one.
    for (auto* b : popover->findChildren<QPushButton*>()) buttons[b->objectName().toStdString()] = b->text().toStdString();
    EXPECT_EQ(buttons, (std::map<std::string, std::string>{
                           {id + "|up", "W"}, {id + "|left", "A"}, {id + "|down", "S"}, {id + "|right", "D"}}));
    EXPECT_TRUE(popover->findChild<QLabel*>() != nullptr);

    // The click closes the popover that holds this button. QPointer becomes null if the button is
    // destroyed, so the check after the click shows that it outlived its own handler.
    QPointer<QPushButton> left = popover->findChild<QPushButton*>(QString::fromStdString(id + "|left"));
    ASSERT_TRUE(left);
    left->click();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->text(), "按下键盘按键");
    EXPECT_FALSE(editor().keyMappingEditPopover);
    ASSERT_TRUE(vm().pendingKeyCapture);
    EXPECT_EQ(vm().pendingKeyCapture->direction, KeyMappingDirection::left);
    EXPECT_TRUE(editor().marker(pad.id())->isCloseButtonShown()) << "the capturing marker is highlighted";

    // J, then K within the capture delay: the pair. Keys go through the window's hooks.
    auto key = [&](uint32_t evdev) {
        for (auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            // The Qt key is left at 0, so the key has to be recognised from its native scan code.
            // XKB codes are evdev codes plus 8: J is 36 + 8 = 44.
            QKeyEvent e(type, 0, Qt::NoModifier, evdev + 8, 0, 0);
            window->hooks().keyEvent(e);
        }
    };
    key(36);  // J
    ASSERT_EQ(captureTimers.tasks.size(), 1u);
    EXPECT_EQ(captureTimers.tasks[0].delay, std::chrono::milliseconds(1500));
    // K completes the pair at once; the timer that J started is still in the list and has not been
    // run.
    key(37);  // K
    const auto& binding = vm().keyMappings[0].directionBindings.at(KeyMappingDirection::left);
    EXPECT_EQ(binding.windowsKey, 74);
    EXPECT_EQ(binding.secondWindowsKey, 75);
    EXPECT_FALSE(vm().pendingKeyCapture);

    // One key alone is bound when the delay runs out.
    vm().keyMappings[0] = pad;
    // The button is made without the popover, so the test owns it and deletes it.
    std::unique_ptr<QPushButton> up(editor().makeDirectionKeyButton(pad, KeyMappingDirection::up));
    editor().captureKeyMappingKeyClick(*up);
    // Removes the timer left from the first J, so that the runAll() below fires just what the next
    // key schedules.
    captureTimers.tasks.clear();
    key(36);
    captureTimers.runAll();
    EXPECT_EQ(vm().keyMappings[0].directionBindings.at(KeyMappingDirection::up).windowsKey, 74);
    EXPECT_FALSE(vm().keyMappings[0].directionBindings.at(KeyMappingDirection::up).secondWindowsKey);
}

TEST_F(PanelTest, TapMarkerClickStartsItsCaptureAndBadIdentifiersDoNothing)
{
    KeyMappingItem tap(KeyMappingType::tap, {0.5, 0.5});
    vm().keyMappings = {tap};
    Open();
    QTest::mouseClick(W(), Qt::LeftButton, {}, InWindow({200, 200}));
    ASSERT_TRUE(vm().pendingKeyCapture);
    EXPECT_EQ(vm().pendingKeyCapture->mappingID, tap.id());
    // A tap has a single binding, so its capture carries no direction and no popover opens.
    EXPECT_FALSE(vm().pendingKeyCapture->direction);
    EXPECT_FALSE(editor().keyMappingEditPopover);

    vm().resetInputState();
    QPushButton junk;
    // An empty name, a malformed id with a valid direction, and a direction without an id: both
    // handlers must ignore all three and leave the mappings alone.
    for (const char* name : {"", "not-a-uuid|up", "|left"}) {
        junk.setObjectName(name);
        editor().captureKeyMappingKeyClick(junk);
        editor().deleteKeyMappingClick(junk);
    }
    EXPECT_FALSE(vm().pendingKeyCapture);
    EXPECT_EQ(vm().keyMappings.size(), 1u);
    // Deleting needs the id alone, without a direction part.
    junk.setObjectName(QString::fromStdString(tap.id().toString()));
    editor().deleteKeyMappingClick(junk);
    EXPECT_TRUE(vm().keyMappings.empty());
    EXPECT_TRUE(editor().markers().empty());
}

TEST_F(PanelTest, DeletingAHeldPadLiftsItsFingerFirst)
{
    KeyMappingItem pad(KeyMappingType::move, {0.5, 0.5});
    vm().keyMappings = {pad};
    vm().appliedKeyMappings = {pad};
    Open();
    // Puts a finger down for the pad, which stays active until something lifts it.
    window->hooks().runtime().moveKeyMappingDown(pad, KeyMappingDirection::up);
    ASSERT_EQ(window->hooks().runtime().activeMoveKeyMappingTouches.size(), 1u);
    // Emptied so that the first recorded call is one caused by the deletion.
    device.calls.clear();
    // The close button of its marker.
    auto* marker = editor().marker(pad.id());
    marker->setHighlighted(true);
    // Three outcomes can be told apart: unset if no finger was lifted, false if the mapping was
    // already gone at that moment, true if it was still there.
    std::optional<bool> presentAtLift;
    device.onTouchUp = [&] { presentAtLift = vm().indexOfKeyMapping(pad.id()).has_value(); };
    marker->closeButton->click();
    EXPECT_EQ(presentAtLift, true);
    ASSERT_FALSE(device.calls.empty());
    // The 7 is the id the fixture gave the window, and the point is the pad's centre, 0.5 * 400 =
    // 200 both ways. Being first in the list, the lift comes before any other call to the device.
    EXPECT_EQ(device.calls.front(), "simulateTouchUp 7 200.000000,200.000000 #1");
    EXPECT_TRUE(window->hooks().runtime().activeMoveKeyMappingTouches.empty());
    EXPECT_TRUE(vm().keyMappings.empty());
    EXPECT_TRUE(editor().markers().empty());
}

TEST_F(PanelTest, LanguageChangeAndCloseDropThePopover)
{
    KeyMappingItem pad(KeyMappingType::move, {0.5, 0.5});
    vm().keyMappings = {pad};
    Open();
    editor().editKeyMapping(pad.id(), *editor().marker(pad.id()));
    ASSERT_TRUE(editor().keyMappingEditPopover);
    // With the panel shown the language change builds the panel anew.
    QPointer<QWidget> oldList = editor().keyMappingListStackView;
    editor().languageChanged();
    EXPECT_FALSE(editor().keyMappingEditPopover);
    ASSERT_TRUE(editor().keyMappingListStackView);
    EXPECT_NE(editor().keyMappingListStackView.data(), oldList.data());
    // The old panel's label must be gone by now, or the search would find two.
    EXPECT_EQ(window->findChildren<QLabel*>("KeyMappingStatusLabel").size(), 1u);

    editor().editKeyMapping(pad.id(), *editor().marker(pad.id()));
    editor().marker(pad.id())->showCloseAction();
    ASSERT_TRUE(editor().hideKeyMappingCloseWorkItem);
    // Takes its own handle on the flag before the window closes, so that it can still be read if
    // the editor drops the work item.
    const auto cancelled = editor().hideKeyMappingCloseWorkItem->cancelled;
    window->close();
    EXPECT_FALSE(editor().keyMappingEditPopover);
    EXPECT_TRUE(*cancelled);
}

TEST_F(PanelTest, EditorGoneBeforeItsTimersAndCallbacksRun)
{
    KeyMappingItem tap(KeyMappingType::tap, {0.5, 0.5});
    vm().keyMappings = {tap};
    Open();
    editor().marker(tap.id())->showCloseAction();
    editor().scheduleKeyMappingMarkerRefresh();
    // Both kinds of delayed work are outstanding here: a timer task in the manual list and a
    // marker refresh on the main queue. They run after the editor is destroyed and must notice
    // that it is gone.
    window.reset();
    timers.runAll();  // the editor is gone: nothing runs into it
    PumpMainQueue();
}

}  // namespace
