// The touch view: mouse and simulated touches into one gesture of normalised device touches.
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "CloudPhoneTouchView.h"
#include "main_pump.h"
#include "stdout_capture.h"

namespace {

struct Event {
    std::string kind;  // begin, move, end
    std::vector<QorTouchObc> touches;
};

class TouchRecorder : public QorDeviceTouchDelegate {
public:
    void touchBegin() override { events.push_back({"begin", {}}); }
    void touchMove(const std::vector<QorTouchObc>& touches) override { events.push_back({"move", touches}); }
    void touchEnd() override { events.push_back({"end", {}}); }
    std::vector<std::string> kinds() const
    {
        std::vector<std::string> out;
        for (const auto& e : events) {
            out.push_back(e.kind + (e.kind == "move" ? std::to_string(e.touches.size()) : ""));
        }
        return out;
    }
    std::vector<int32_t> indices(size_t event) const
    {
        std::vector<int32_t> out;
        for (const auto& t : events.at(event).touches) {
            out.push_back(t.index);
        }
        return out;
    }
    std::vector<Event> events;
};

// A 400 x 800 touch view at (100, 100) in a larger window, so that a drag can leave it.
class TouchViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(600, 1000);
        view = new CloudPhoneTouchView(&window);
        view->setGeometry(100, 100, 400, 800);
        view->setDelegate(recorder);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // The view's bottom-left point as Qt's top-left one.
    static QPoint qt(QPointF viewPoint) { return QPoint(int(viewPoint.x()), int(800 - viewPoint.y())); }

    QWidget window;
    CloudPhoneTouchView* view = nullptr;
    std::shared_ptr<TouchRecorder> recorder = std::make_shared<TouchRecorder>();
};

void ExpectTouch(const QorTouchObc& touch, int32_t index, double x, double y)
{
    EXPECT_EQ(touch.index, index);
    EXPECT_NEAR(touch.x, x, 1e-5);
    EXPECT_NEAR(touch.y, y, 1e-5);
}

}  // namespace

TEST_F(TouchViewTest, ClickMapsThroughTheRotation)
{
    struct Case {
        double rotation;
        double x, y;
    };
    // View point (100, 600): Y flipped to 200 from the top.
    const Case cases[] = {
        {0, 0.25, 0.25},
        {90, 0.75, 0.25},          // device frame 800 x 400: (600, 100)
        {-90, 0.25, 0.75},         // reduced to 270: (200, 300)
        {270, 0.25, 0.75},
        {180, 0.75, 0.75},
        {450, 0.75, 0.25},         // 90 again
        {45, 0.0, 329.289 / 800},  // the general formula, normalised by the bounds; x below 0 clamped
    };
    for (const auto& c : cases) {
        recorder->events.clear();
        view->setRotationDegrees(c.rotation);
        QTest::mouseClick(view, Qt::LeftButton, {}, qt({100, 600}));
        ASSERT_EQ(recorder->kinds(), (std::vector<std::string>{"begin", "move1", "move1", "end"})) << c.rotation;
        ExpectTouch(recorder->events[1].touches[0], 0, c.x, c.y);
        ExpectTouch(recorder->events[2].touches[0], 0, c.x, c.y);
    }
    // 45 degrees, a point that stays inside: (250, 500) flips to (250, 300).
    recorder->events.clear();
    view->setRotationDegrees(45);
    view->simulateTap({250, 500});
    ExpectTouch(recorder->events.at(1).touches.at(0), 0, 164.6447 / 400, 293.9340 / 800);
}

TEST_F(TouchViewTest, MouseGestureSendsTheFullListAndSharesItWithSimulatedTouches)
{
    QTest::mousePress(view, Qt::LeftButton, {}, qt({100, 600}));
    QTest::mouseMove(view, qt({200, 400}));
    view->simulateTouchDown({400, 0}, 2);  // joins the gesture: no second begin
    QTest::mouseMove(view, qt({300, 200}));
    QTest::mouseRelease(view, Qt::LeftButton, {}, qt({300, 200}));
    ASSERT_EQ(recorder->kinds(), (std::vector<std::string>{"begin", "move1", "move1", "move2", "move2", "move2",
                                                           "move1"}));
    ExpectTouch(recorder->events[2].touches[0], 0, 0.5, 0.5);
    ExpectTouch(recorder->events[3].touches[1], 2, 1.0, 1.0);
    ExpectTouch(recorder->events[4].touches[0], 0, 0.75, 0.75);
    // The release leaves the simulated touch down: a move without index 0, no end.
    EXPECT_EQ(recorder->indices(6), (std::vector<int32_t>{2}));
    EXPECT_FALSE(view->mouseTouchPoint());

    // A press while a simulated touch is down sends no begin.
    recorder->events.clear();
    QTest::mousePress(view, Qt::LeftButton, {}, qt({100, 600}));
    EXPECT_EQ(recorder->kinds(), (std::vector<std::string>{"move2"}));
    EXPECT_EQ(recorder->indices(0), (std::vector<int32_t>{0, 2}));
    view->simulateTouchUp({0, 0}, 2);
    QTest::mouseRelease(view, Qt::LeftButton, {}, qt({100, 600}));
    EXPECT_EQ(recorder->kinds(), (std::vector<std::string>{"move2", "move2", "move1", "move1", "end"}));

    // Moves without a button send nothing.
    recorder->events.clear();
    QTest::mouseMove(view, qt({50, 50}));
    EXPECT_TRUE(recorder->events.empty());
}

TEST_F(TouchViewTest, DragLeavingTheViewPausesAndReleaseOutsideEnds)
{
    QTest::mousePress(view, Qt::LeftButton, {}, qt({100, 600}));
    recorder->events.clear();
    QTest::mouseMove(view, QPoint(450, 200));  // right of the view, inside the window
    QTest::mouseMove(view, QPoint(-50, 200));
    EXPECT_TRUE(recorder->events.empty());
    EXPECT_FALSE(view->sendMove());
    QTest::mouseMove(view, qt({200, 400}));  // back inside: moves resume
    ASSERT_EQ(recorder->kinds(), (std::vector<std::string>{"move1"}));
    ExpectTouch(recorder->events[0].touches[0], 0, 0.5, 0.5);
    QTest::mouseMove(view, QPoint(200, 850));
    QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(200, 850));  // below the view
    EXPECT_EQ(recorder->kinds(), (std::vector<std::string>{"move1", "end"}));
    EXPECT_FALSE(view->leftDown());
    EXPECT_FALSE(view->mouseTouchPoint());
}

TEST_F(TouchViewTest, HidingOrLosingFocusEndsTheMouseTouch)
{
    QTest::mousePress(view, Qt::LeftButton, {}, qt({100, 600}));
    view->hide();
    EXPECT_EQ(recorder->kinds(), (std::vector<std::string>{"begin", "move1", "end"}));
    view->show();
    QTest::mouseRelease(view, Qt::LeftButton, {}, qt({100, 600}));  // the late release sends nothing
    EXPECT_EQ(recorder->events.size(), 3u);

    recorder->events.clear();
    QTest::mousePress(view, Qt::LeftButton, {}, qt({100, 600}));
    QWidget other;
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    QApplication::setActiveWindow(&other);
    PumpUntil([&] { return recorder->events.size() >= 3; }, std::chrono::seconds(2));
    EXPECT_EQ(recorder->kinds(), (std::vector<std::string>{"begin", "move1", "end"}));
    EXPECT_FALSE(view->leftDown());
}

TEST_F(TouchViewTest, SimulatedTouches)
{
    view->simulateTouchMove({1, 1}, 4);  // not down: nothing
    view->simulateTouchUp({1, 1}, 4);
    EXPECT_TRUE(recorder->events.empty());

    view->simulateTouchDown({100, 600}, 3);
    view->simulateTouchDown({100, 600}, 1);
    view->simulateTap({200, 400});  // smallest free index: 2, down and up again
    ASSERT_EQ(recorder->kinds(), (std::vector<std::string>{"begin", "move1", "move2", "move3", "move2"}));
    EXPECT_EQ(recorder->indices(3), (std::vector<int32_t>{1, 2, 3}));
    ExpectTouch(recorder->events[3].touches[1], 2, 0.5, 0.5);
    EXPECT_EQ(recorder->indices(4), (std::vector<int32_t>{1, 3}));

    recorder->events.clear();
    view->simulateTouchUp({0, 800}, 1);  // a last move at the release point, then the rest
    ASSERT_EQ(recorder->kinds(), (std::vector<std::string>{"move2", "move1"}));
    ExpectTouch(recorder->events[0].touches[0], 1, 0, 0);
    view->cancelSimulatedTouches();
    EXPECT_EQ(recorder->kinds(), (std::vector<std::string>{"move2", "move1", "end"}));
    recorder->events.clear();
    view->cancelSimulatedTouches();  // nothing down: nothing sent
    EXPECT_TRUE(recorder->events.empty());

    // With the mouse down a tap takes index 1; cancelling leaves the mouse touch alone.
    QTest::mousePress(view, Qt::LeftButton, {}, qt({100, 600}));
    view->simulateTouchDown({10, 10}, 5);
    recorder->events.clear();
    view->simulateTap({200, 400});
    EXPECT_EQ(recorder->indices(0), (std::vector<int32_t>{0, 1, 5}));
    view->cancelSimulatedTouches();
    EXPECT_EQ(recorder->kinds().back(), "move1");
    QTest::mouseRelease(view, Qt::LeftButton, {}, qt({100, 600}));
    EXPECT_EQ(recorder->kinds().back(), "end");
}

TEST_F(TouchViewTest, TapWithEveryIndexTakenIsDroppedWithoutLiftingTheTouches)
{
    for (int32_t index = 1; index <= 9; ++index) {
        view->simulateTouchDown({double(index), 100}, index);
    }
    recorder->events.clear();
    testsupport::StdoutCapture out;
    view->simulateTap({200, 400});
    out.Stop();
    EXPECT_TRUE(recorder->events.empty());
    EXPECT_EQ(view->simulatedTouches().size(), 9u);
    bool logged = false;
    for (const auto& line : out.Lines()) {
        logged = logged || line.find("simulateTap dropped") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    // One index freed: the tap goes through again.
    view->simulateTouchUp({5, 100}, 5);
    recorder->events.clear();
    view->simulateTap({200, 400});
    ASSERT_EQ(recorder->events.size(), 2u);
    EXPECT_EQ(recorder->events[0].touches.size(), 9u);
}

TEST_F(TouchViewTest, DelegateGoneSkipsCallsButKeepsState)
{
    recorder.reset();
    view->simulateTouchDown({1, 1}, 1);
    view->simulateTap({2, 2});
    EXPECT_EQ(view->simulatedTouches().size(), 1u);
}

TEST_F(TouchViewTest, KeyMappingConversions)
{
    // (1.5, -0.2) clamps to the device corner (w, 0): the top-right of the picture as the device
    // sees it, wherever the rotation puts that corner in the view.
    const std::pair<double, QPointF> corners[] = {{0, {400, 800}}, {90, {0, 800}}, {180, {0, 0}}, {270, {400, 0}}};
    for (const auto& [rotation, expected] : corners) {
        view->setRotationDegrees(rotation);
        EXPECT_EQ(view->viewPoint({1.5, -0.2}), expected) << rotation;
    }
    for (const double rotation : {0.0, 90.0, 180.0, -90.0, 45.0, 30.0}) {
        view->setRotationDegrees(rotation);
        for (const QPointF p : {QPointF(0.25, 0.75), QPointF(0.5, 0.5), QPointF(0.6, 0.4)}) {
            const QPointF back = view->normalizedPoint(view->viewPoint(p));
            EXPECT_NEAR(back.x(), p.x(), 1e-9) << rotation;
            EXPECT_NEAR(back.y(), p.y(), 1e-9) << rotation;
        }
    }
    view->setRotationDegrees(0);
    EXPECT_EQ(view->normalizedPoint({100, 600}), QPointF(0.25, 0.25));
    EXPECT_EQ(view->normalizedPoint({-100, 900}), QPointF(0, 0));

    // A view of height 0 or 1 keeps the mapped y undivided, clamped.
    view->resize(400, 0);
    EXPECT_EQ(view->normalizedPoint({100, -0.5}), QPointF(0.25, 0.5));
    EXPECT_EQ(view->normalizedPoint({100, -3}), QPointF(0.25, 1));
    view->resize(400, 1);
    EXPECT_EQ(view->normalizedPoint({100, 0.75}), QPointF(0.25, 0.25));
    EXPECT_EQ(view->normalizedPoint({800, 5}), QPointF(1, 0));
}
