// The marker view on its own: press, drag and click through Qt's own routing (the mask decides what
// a click hits), the title fitting and the close button's overhang, the sizes and titles, the
// placement line.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include "KeyMappingMarkerView.h"
#include "KeyMappingRuntime.h"
#include "keymapping_test_support.h"
#include "stdout_capture.h"

namespace {

// A window that records the presses that reach it, i.e. went through the markers.
class Host : public QWidget {
public:
    // Runs for the whole test and is never reset, so each expectation compares against the total
    // so far, not against the last click.
    int presses = 0;

protected:
    // The base handler is not called. The event stays accepted, so a press that reaches the window
    // is counted once and goes no further.
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

// GoogleTest builds a new fixture for each test, so the counters start at zero. Within one test
// all markers share them. The localizer is declared before the host, so it exists before any
// widget and outlives them all.
class MarkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.resize(400, 400);
        host.show();
        // A fatal failure here skips the test body, which matters because the mouse events need a
        // window that is really on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    }
    // The host owns the marker through its Qt parent, so the reference stays valid until the test
    // deletes the marker or the host goes. The explicit show is needed because a child added to an
    // already visible parent starts hidden. The actions are attached last, so nothing that happens
    // during setup is counted.
    KeyMappingMarkerView& Marker(KeyMappingType type, const std::string& title, QRect frame)
    {
        auto* m = new KeyMappingMarkerView(title, {}, type);
        m->setParent(&host);
        m->setMarkerFrame(frame);
        m->show();
        m->editAction = [this] { ++edits; };
        // Only the ended flag is kept, so the vector reads as the sequence of drag steps, with
        // true standing for the release.
        m->dragAction = [this](KeyMappingMarkerView&, const QMouseEvent&, bool ended) { drags.push_back(ended); };
        m->closeAction = [this] { ++closes; };
        m->showCloseAction = [this] { ++shows; };
        return *m;
    }
    // Events go to the native window, not to a widget, so positions are in host coordinates. The
    // handle is usable only after the host has been shown.
    QWindow* W() { return host.windowHandle(); }

    testsupport::ScopedLocalizer localizer;
    Host host;
    int edits = 0, closes = 0, shows = 0;
    std::vector<bool> drags;
};

TEST_F(MarkerTest, MovingFivePointsStillEditsAndSixDrags)
{
    Marker(KeyMappingType::tap, "A", QRect(100, 100, 42, 42));
    const QPoint c(121, 121);
    // (3, 4) is exactly 5 away: still a click.
    QTest::mousePress(W(), Qt::LeftButton, {}, c);
    QTest::mouseMove(W(), c + QPoint(3, 4));
    QTest::mouseRelease(W(), Qt::LeftButton, {}, c + QPoint(3, 4));
    EXPECT_EQ(edits, 1);
    EXPECT_TRUE(drags.empty());
    EXPECT_GE(shows, 1);  // on entering and on the press

    // Past 5: every step beyond reports a drag, the release ends it once; no edit.
    QTest::mousePress(W(), Qt::LeftButton, {}, c);
    // The offset is about 2.8 from the press point, so it adds no entry to drags. The next two
    // moves add one false each and the release adds the single true.
    QTest::mouseMove(W(), c + QPoint(2, 2));  // inside the tolerance: nothing
    QTest::mouseMove(W(), c + QPoint(6, 0));
    QTest::mouseMove(W(), c + QPoint(30, 10));
    QTest::mouseRelease(W(), Qt::LeftButton, {}, c + QPoint(30, 10));
    EXPECT_EQ(edits, 1);
    EXPECT_EQ(drags, (std::vector<bool>{false, false, true}));
}

TEST_F(MarkerTest, OverhangingCloseButtonTakesItsClickAndJustOutsidePassesThrough)
{
    auto& m = Marker(KeyMappingType::tap, "A", QRect(100, 100, 42, 42));
    // The button is 18 x 18, 3 above the top edge and 3 beyond the right edge: (124..142, 97..115).
    const QPoint overhang(140, 98);
    // The point has y 98, above the marker's top edge at 100, so only the button's rectangle can
    // claim it. While the button is hidden the press falls through to the host.
    QTest::mouseClick(W(), Qt::LeftButton, {}, overhang);
    EXPECT_EQ(closes, 0) << "a hidden close button takes nothing";
    EXPECT_EQ(host.presses, 1);

    m.setHighlighted(true);
    EXPECT_TRUE(m.closeButton->isVisible());
    QTest::mouseClick(W(), Qt::LeftButton, {}, overhang);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(host.presses, 1);

    // One point left of the marker, and one below it: the window behind gets them.
    for (const QPoint p : {QPoint(99, 121), QPoint(121, 142)}) {
        QTest::mouseClick(W(), Qt::LeftButton, {}, p);
    }
    // One press from the hidden button plus these two. The frame starts at 100 and is 42 long, so
    // it covers 100 to 141, and 99 and 142 are the first points outside.
    EXPECT_EQ(host.presses, 3);
    EXPECT_EQ(edits, 0);
    // The marker's own edge pixels are its.
    QTest::mouseClick(W(), Qt::LeftButton, {}, QPoint(100, 141));
    EXPECT_EQ(edits, 1);
}

TEST_F(MarkerTest, HintFollowsHighlightUnlessTheConflictHoldsIt)
{
    auto& m = Marker(KeyMappingType::tap, "A", QRect(100, 100, 42, 42));
    ASSERT_TRUE(m.hintLabel);
    // The hint is a sibling of the marker, not its child, so its geometry is in host coordinates:
    // centre 121 minus 32 gives x 89, and bottom 142 + 18 = 160 minus height 20 gives y 140.
    EXPECT_EQ(m.hintLabel->parentWidget(), &host);
    EXPECT_FALSE(m.hintLabel->isVisible());
    // Centred under the marker, 64 wide, its bottom 18 below the marker's.
    EXPECT_EQ(m.hintLabel->geometry(), QRect(89, 140, 64, 20));
    m.setHighlighted(true);
    EXPECT_TRUE(m.hintLabel->isVisible());
    EXPECT_EQ(m.hintLabel->text(), "点击可编辑");

    m.setConflictVisible(true, "键位冲突，再按一次清空原键位");
    // The order matters: the conflict is set while highlighted, then the highlight is dropped. The
    // hint must survive that, while the close button follows the highlight alone.
    m.setHighlighted(false);
    EXPECT_TRUE(m.hintLabel->isVisible()) << "the conflict keeps its message up";
    EXPECT_EQ(m.hintLabel->text(), "键位冲突，再按一次清空原键位");
    EXPECT_FALSE(m.closeButton->isVisible());
    // With neither highlight nor conflict left the hint hides, and its text returns to the default
    // instead of taking the empty string passed here.
    m.setConflictVisible(false, "");
    EXPECT_FALSE(m.hintLabel->isVisible());
    EXPECT_EQ(m.hintLabel->text(), "点击可编辑");

    auto& pad = Marker(KeyMappingType::move, "WASD", QRect(200, 100, 200, 200));
    EXPECT_EQ(pad.hintLabel->width(), 110);
    pad.setHighlighted(true);
    EXPECT_EQ(pad.hintLabel->text(), "点击可编辑，滚轮可缩放");
    delete &pad;
    // Since the hint is parented to the host, Qt would not remove it along with the marker; the
    // marker has to do so itself. The one label left belongs to the first marker, which is still
    // alive.
    EXPECT_EQ(host.findChildren<QLabel*>(Qt::FindDirectChildrenOnly).size(), 1u) << "the hint goes with its marker";
}

TEST_F(MarkerTest, TitleShrinksToFitThenStopsAtEight)
{
    struct Case {
        std::string title;
        int width;
        int fontSize;
    };
    for (const Case& c : {Case{"A", 42, 15}, Case{"Shift+A", 92, 15}, Case{std::string(40, 'W'), 92, 8}}) {
        auto& m = Marker(KeyMappingType::tap, c.title, QRect(10, 10, c.width, 42));
        EXPECT_EQ(m.titleFontSize(), c.fontSize) << c.title;
        EXPECT_EQ(m.titleLabel->font().pixelSize(), c.fontSize) << c.title;
        // The title has 3 points of margin on each side, so a 42 wide marker leaves 36 for text
        // and a 92 wide one leaves 86.
        EXPECT_EQ(m.titleLabel->geometry(), QRect(3, 0, c.width - 6, 42));  // in the marker's frame
        delete &m;
    }
    // A middle-length title lands strictly between the ends.
    auto& mid = Marker(KeyMappingType::tap, "WWW", QRect(10, 10, 42, 42));
    // Only the range is checked, because the exact size depends on the metrics of the font in use.
    EXPECT_GT(mid.titleFontSize(), 8);
    EXPECT_LT(mid.titleFontSize(), 15);
}

TEST(MarkerGeometry, SizesOfPadsAndCapsules)
{
    testsupport::ScopedLocalizer localizer;
    struct Case {
        std::optional<double> radius;
        double diameter;
    };
    // The diameter grows in proportion to the radius, with 0.12 giving 200, and is held between 96
    // and 260. So 0.03 would give 50 but is raised to 96, 0.15 gives 250, and 0.16 would give
    // about 267 but is cut to 260. An unset radius counts as 0.12.
    for (const Case& c : {Case{0.03, 96}, Case{0.06, 100}, Case{0.12, 200}, Case{std::nullopt, 200}, Case{0.2, 260},
                          Case{0.15, 250}, Case{0.16, 260}}) {
        KeyMappingItem pad(KeyMappingType::move, {0.5, 0.5});
        pad.moveRadius = c.radius;
        EXPECT_NEAR(markerDiameter(pad), c.diameter, 1e-9) << c.radius.value_or(-1);
        EXPECT_EQ(markerWidth(pad), markerDiameter(pad));
    }
    KeyMappingItem tap(KeyMappingType::tap, {0.5, 0.5});
    tap.windowsKey = 65;
    EXPECT_EQ(markerDiameter(tap), 42);
    EXPECT_EQ(markerWidth(tap), 42);  // "A" is narrower than the floor
    tap.keyDisplayName = std::string(60, 'X');
    // A set key takes precedence over the display name, so it must be cleared before the long name
    // can affect the width.
    tap.windowsKey.reset();
    EXPECT_EQ(markerWidth(tap), 92);
    tap.keyDisplayName = "XXXX";
    EXPECT_GT(markerWidth(tap), 42);
    EXPECT_LT(markerWidth(tap), 92);
    // The width is a whole number, equal to its own ceiling.
    EXPECT_EQ(markerWidth(tap), std::ceil(markerWidth(tap)));
}

TEST(MarkerGeometry, TitlesOfTapsAndPads)
{
    // This localizer wraps each looked-up string in « », so the expected titles show which pieces
    // were looked up and which, like the plus sign, were added afterwards.
    testsupport::ScopedLocalizer localizer(std::make_shared<testsupport::MarkingLocalizer>());
    KeyMappingItem tap(KeyMappingType::tap, {0.5, 0.5});
    EXPECT_EQ(tapMappingTitle(tap), "«未设置»");
    tap.keyDisplayName = "";
    EXPECT_EQ(tapMappingTitle(tap), "«未设置»");
    tap.keyDisplayName = "开火";
    EXPECT_EQ(mappingDisplayTitle(tap), "«开火»");
    tap.windowsKey = 16;
    tap.secondWindowsKey = 65;
    // Each key's name goes through the lookup.
    EXPECT_EQ(mappingDisplayTitle(tap), "«Shift»+«A»");
    // A second key of zero counts as no second key, so no plus sign appears.
    tap.secondWindowsKey = 0;
    EXPECT_EQ(mappingDisplayTitle(tap), "«Shift»");

    KeyMappingItem pad(KeyMappingType::move, {0.5, 0.5});
    EXPECT_EQ(mappingDisplayTitle(pad), "«W»«A»«S»«D»");
    pad.directionBindings.erase(KeyMappingDirection::left);
    pad.directionBindings[KeyMappingDirection::up] = KeyMappingKeyBinding{126, 38, std::nullopt, std::nullopt, "Up"};
    // The binding holds two key pairs, each with the Mac code before the Windows code: 1 and 83
    // for S, then 56 and 16 for Shift.
    pad.directionBindings[KeyMappingDirection::down] = KeyMappingKeyBinding{1, 83, 56, 16, "S+Shift"};
    const auto titles = moveKeyTitlesForMapping(pad);
    EXPECT_EQ(titles.at(KeyMappingDirection::left), "A");  // unbound: the letter it stands for
    EXPECT_EQ(titles.at(KeyMappingDirection::down), "«S»+«Shift»");
    // The up title is taken from the map, so this line checks just the joining order: up, left,
    // down, right.
    EXPECT_EQ(mappingDisplayTitle(pad), titles.at(KeyMappingDirection::up) + "A«S»+«Shift»«D»");
}

TEST(MarkerGeometry, NormalizedPointsAreClampedAndMeasuredFromTheTopLeft)
{
    const QRectF r(50, 60, 200, 100);  // the origin is not added
    EXPECT_EQ(normalizedToViewPoint(0.25, 0.1, r), QPointF(50, 10));
    EXPECT_EQ(normalizedToViewPoint(-0.5, 1.5, r), QPointF(0, 100));
    // Each side is treated as at least 1 long, so an empty or tiny rectangle still gives 0.5 * 1
    // on both axes.
    EXPECT_EQ(normalizedToViewPoint(0.5, 0.5, QRectF(0, 0, 0, 0.5)), QPointF(0.5, 0.5));
    // A diagonal at radius 0.12 from the centre; opposite directions cancel.
    KeyMappingItem pad(KeyMappingType::move, {0.5, 0.5});
    // Each axis moves by 0.12 / √2, about 0.0848528. Up lowers y, because y is measured from the
    // top.
    const KeyMappingPoint p = movePoint(pad, {KeyMappingDirection::up, KeyMappingDirection::right});
    EXPECT_NEAR(p.x, 0.5848528, 1e-6);
    EXPECT_NEAR(p.y, 0.4151472, 1e-6);
    EXPECT_EQ(movePoint(pad, {KeyMappingDirection::up, KeyMappingDirection::down}), (KeyMappingPoint{0.5, 0.5}));
}

// The picture shifted by (10, 20) inside the player, which sits 5 in from the main view.
class ShiftedWindow : public KeyMappingWindow {
public:
    bool isClosing() const override { return false; }
    bool isActiveDevice() const override { return true; }
    bool isCloudPhoneDisconnectedForIdle() const override { return false; }
    bool isIMEInputActive() const override { return false; }
    bool isKeyMappingPanelVisible() const override { return true; }
    int64_t deviceID() const override { return 1; }
    QSizeF overlaySize() const override { return {400, 200}; }
    QSizeF mainViewSize() const override { return {400, 200}; }
    std::optional<QSizeF> playerViewSize() const override
    {
        if (!playing) return std::nullopt;
        return QSizeF(400, 200);
    }
    std::optional<QPointF> overlayToTouchView(QPointF p) const override
    {
        if (!playing) return std::nullopt;
        return p;
    }
    QPointF touchViewToPlayerView(QPointF p) const override { return p + QPointF(10, 20); }
    QPointF playerViewToMainView(QPointF p) const override { return p + QPointF(5, 5); }
    bool isInsidePlayerView(QPointF) const override { return true; }
    void setCursorCaptured(bool) override {}
    // Switching this off makes the player size and the touch conversion return nothing, which is
    // how the test gets nil for the later points in the chain.
    bool playing = true;
};

TEST(MarkerGeometry, PlacementLineNamesEveryPoint)
{
    testsupport::ScopedLocalizer localizer;
    ShiftedWindow window;
    auto json = KeyMappingItem(KeyMappingType::move, {0.25, 1.5}).toJson();
    // The id is set through JSON so that the expected line can contain a fixed value.
    json["id"] = "00000000-0000-0000-0000-0000000000AB";
    auto pad = KeyMappingItem::fromJson(json);
    // This replaces the whole map, so the other three directions print nil, while the title still
    // reads WASD through the fallback letters.
    pad.directionBindings = {{KeyMappingDirection::up, KeyMappingKeyBinding{13, 87, std::nullopt, std::nullopt, "W"}}};
    pad.actionDescription = "走位";
    // The overlay point is (0.25 * 400, 1 * 200) = (100, 200). Touch y counts from the bottom,
    // giving (100, 0); the window's shifts then give (110, 20) and (115, 25). The line prints the
    // normalized y as given, 1.50. Clamping to 0..1 comes before the overlay point is computed, so
    // both overlay points agree and clamped is false.
    const auto placement = markerPlacement(window, window.overlaySize(), 0.25, 1.5);
    testsupport::StdoutCapture out;
    const std::string line = logMarkerPlacement(pad, placement, window.overlaySize());
    // Capture ends before the expectations run, so their own output goes to the real stdout.
    out.Stop();
    // y clamps to the bottom edge: 200 from the top, 0 from the bottom in the views below.
    EXPECT_EQ(line,
              "[KEYMAPPING] id=00000000-0000-0000-0000-0000000000AB type=move key=WASD macKeyCode=nil windowsKey=nil "
              "secondWindowsKey=nil directions=up:W(mac:13,win:87),left:nil(mac:nil,win:nil),down:nil(mac:nil,win:nil),"
              "right:nil(mac:nil,win:nil) viewNormalizedLeftTop=(0.25,1.50) rawTouch=(100.00,0.00) "
              "playerPoint=(110.00,20.00) mainViewPoint=(115.00,25.00) overlayUnclamped=(100.00,200.00) "
              "overlayFinal=(100.00,200.00) overlayBounds=400.00x200.00 clamped=false description=走位");
    EXPECT_EQ(out.Text(), line + "\n");

    window.playing = false;
    KeyMappingItem tap(KeyMappingType::tap, {0.5, 0.5});
    tap.windowsKey = 65;
    // Zero is a real key code here and prints as 0; only an absent value prints as nil.
    tap.keyCode = 0;
    const std::string tapLine = logMarkerPlacement(tap, markerPlacement(window, window.overlaySize(), 0.5, 0.5), window.overlaySize());
    EXPECT_NE(tapLine.find(" type=tap key=A macKeyCode=0 windowsKey=65 secondWindowsKey=nil directions=- "), std::string::npos)
        << tapLine;
    EXPECT_NE(tapLine.find(" rawTouch=nil playerPoint=nil mainViewPoint=nil "), std::string::npos) << tapLine;
    EXPECT_TRUE(tapLine.ends_with(" description=-")) << tapLine;
}

TEST(MarkerGeometry, NamedPicturesExistAndTemplatesTakeTheTint)
{
    for (const char* name : {"keymapping_joystick_marker", "keymapping_tap", "keymapping_move", "keymapping_edit_plan",
                             "keymapping_delete_plan"}) {
        EXPECT_FALSE(keyMappingImage(name, QSize(34, 34)).isNull()) << name;
    }
    // An unknown name gives a null picture, not a placeholder, so callers can test for it.
    EXPECT_TRUE(keyMappingImage("keymapping_missing", QSize(34, 34)).isNull());
    const QImage tinted = keyMappingImage("keymapping_tap", QSize(34, 34), QColor(255, 0, 0)).toImage();
    const QColor centre = tinted.pixelColor(17, 17);
    EXPECT_EQ(centre.red(), 255);
    EXPECT_EQ(centre.green(), 0);
    EXPECT_EQ(centre.alpha(), 255);
    // The corner stays transparent, so the tint colours the drawn shape and does not fill the
    // whole square.
    EXPECT_EQ(tinted.pixelColor(0, 0).alpha(), 0);
}

}  // namespace
