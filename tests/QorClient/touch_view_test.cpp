// The touch view under the offscreen platform, with synthesised mouse, enter and leave events:
// what reaches a touch delegate, and through a real device what reaches velmo.
#include <QApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <cstdio>

#include <gtest/gtest.h>

#include "QorClient.h"
#include "device_fixture.h"
#include "QorDevice.h"
#include "QorDeviceDelegate.h"
#include "QorDeviceTouchView.h"
#include "main_pump.h"
#include "qor_sdk_double.h"

namespace {

// Writes each call as one line of text, so a single vector comparison checks the order, the number
// and the values of the calls together. Three decimals hide float rounding: 40 of 400 pixels
// prints as 0.100.
class TouchLog : public QorDeviceTouchDelegate {
public:
    void touchBegin() override { lines.push_back("begin"); }
    void touchMove(const std::vector<QorTouchObc>& touches) override
    {
        std::string line = "move";
        for (const QorTouchObc& t : touches) {
            // One touch with coordinates from 0 to 1 and a one-digit index takes 16 characters;
            // snprintf would cut a longer text instead of overrunning the buffer.
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, " (%.3f,%.3f,%d)", t.x, t.y, t.index);
            line += buffer;
        }
        lines.push_back(line);
    }
    void touchEnd() override { lines.push_back("end"); }
    std::vector<std::string> lines;
};

enum class Kind { Press, Move, Release, Enter, Leave, RightPress };
// Positions are in the view's pixels from its top-left corner. A Leave has no position and ignores
// them.
struct Step {
    Kind kind;
    double x = 0;
    double y = 0;
};

// Sends one step straight to the view. sendEvent runs the handler before it returns and does not
// take ownership, so the events can live on the stack and the log is complete after each step.
void Send(QWidget& view, const Step& s)
{
    const QPointF local(s.x, s.y);
    const QPointF global = view.mapToGlobal(local);
    switch (s.kind) {
    case Kind::Press: {
        QMouseEvent e(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &e);
        break;
    }
    case Kind::RightPress: {
        QMouseEvent e(QEvent::MouseButtonPress, local, global, Qt::RightButton, Qt::RightButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &e);
        break;
    }
    case Kind::Move: {
        // A move has no button of its own, but the left one is reported as held in each case, also
        // where no press came before. The view must therefore go by the presses it has seen and
        // not by this state.
        QMouseEvent e(QEvent::MouseMove, local, global, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &e);
        break;
    }
    case Kind::Release: {
        // The held buttons are those after the event, so none is left once the left one goes up.
        QMouseEvent e(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &e);
        break;
    }
    case Kind::Enter: {
        // The view has no parent, so its local position serves as the position in the window too.
        QEnterEvent e(local, local, global);
        QApplication::sendEvent(&view, &e);
        break;
    }
    case Kind::Leave: {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(&view, &e);
        break;
    }
    }
}

}  // namespace

TEST(TouchView, MouseEventsBecomeOneNormalisedTouchMeasuredFromTheTop)
{
    using K = Kind;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> expected;
    };
    // The view is 400 x 800, so x is divided by 400 and y by 800, counted downwards: (100, 200)
    // gives (0.25, 0.25). A press logs "begin" and a move, a release a move and "end". Once the
    // pointer has left, moves stop and the release logs only "end". A release outside without an
    // earlier move there still sends its position, held to 0 to 1: -40 / 400 = -0.1 becomes 0, and
    // 1200 / 800 = 1.5 becomes 1.
    const Case cases[] = {
        {"press and release at the centre",
         {{K::Press, 200, 400}, {K::Release, 200, 400}},
         {"begin", "move (0.500,0.500,0)", "move (0.500,0.500,0)", "end"}},
        {"the bottom-left corner is (0, 1)", {{K::Press, 0, 800}}, {"begin", "move (0.000,1.000,0)"}},
        {"the top-right corner is (1, 0)", {{K::Press, 400, 0}}, {"begin", "move (1.000,0.000,0)"}},
        {"a quarter down from the top", {{K::Press, 100, 200}}, {"begin", "move (0.250,0.250,0)"}},
        {"moves with the button up send nothing", {{K::Move, 10, 10}, {K::Move, 20, 20}}, {}},
        {"the right button starts nothing", {{K::RightPress, 10, 10}, {K::Move, 20, 20}}, {}},
        {"press, leave, move, release: only the end",
         {{K::Press, 200, 400}, {K::Leave}, {K::Move, 450, 300}, {K::Release, 450, 300}},
         {"begin", "move (0.500,0.500,0)", "end"}},
        {"press, leave, enter, move: sending resumes",
         {{K::Press, 200, 400}, {K::Leave}, {K::Enter, 40, 80}, {K::Move, 40, 80}},
         {"begin", "move (0.500,0.500,0)", "move (0.100,0.100,0)"}},
        {"moves outside the view count as leaving it, and back inside as entering",
         {{K::Press, 200, 400}, {K::Move, 500, 400}, {K::Move, -5, 900}, {K::Move, 200, 200}, {K::Release, 200, 200}},
         {"begin", "move (0.500,0.500,0)", "move (0.500,0.250,0)", "move (0.500,0.250,0)", "end"}},
        {"a release outside after no move there is clamped",
         {{K::Press, 200, 400}, {K::Release, -40, 1200}},
         {"begin", "move (0.500,0.500,0)", "move (0.000,1.000,0)", "end"}},
        {"a second touch after the first one ended",
         {{K::Press, 0, 0}, {K::Release, 0, 0}, {K::Move, 100, 100}, {K::Press, 400, 800}},
         {"begin", "move (0.000,0.000,0)", "move (0.000,0.000,0)", "end", "begin", "move (1.000,1.000,0)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new view and log for each case, because some cases end with the button still down and
        // that state would carry over.
        QorDeviceTouchView view;
        view.resize(400, 800);
        auto log = std::make_shared<TouchLog>();
        view.setDelegate(log);
        for (const Step& s : c.steps) {
            Send(view, s);
        }
        EXPECT_EQ(log->lines, c.expected);
    }
}

TEST(TouchView, WithoutADelegateTheFlagsStillFollowTheMouse)
{
    QorDeviceTouchView view;
    view.resize(100, 100);
    // Without tracking, Qt reports moves only while a button is down.
    EXPECT_TRUE(view.hasMouseTracking());
    EXPECT_TRUE(view.testAttribute(Qt::WA_TranslucentBackground));
    {
        // The test's only reference ends with this block, so the steps below cannot count on a
        // live delegate.
        auto gone = std::make_shared<TouchLog>();
        view.setDelegate(gone);
    }
    Send(view, {Kind::Press, 50, 50});
    EXPECT_TRUE(view.leftDown());
    EXPECT_TRUE(view.sendingMoves());
    Send(view, {Kind::Leave});
    // The two flags are separate: leaving stops the moves but remembers the button, so entering
    // again can resume the same touch. The release clears both.
    EXPECT_TRUE(view.leftDown());
    EXPECT_FALSE(view.sendingMoves());
    Send(view, {Kind::Enter, 50, 50});
    EXPECT_TRUE(view.sendingMoves());
    Send(view, {Kind::Release, 50, 50});
    EXPECT_FALSE(view.leftDown());
    EXPECT_FALSE(view.sendingMoves());
}

namespace {
class Quiet : public QorDeviceDelegate {
public:
    void onKickout(const std::shared_ptr<QorDevice>&, int64_t) override {}
};
}  // namespace

TEST(TouchView, ADeviceAsDelegateSendsTheTouchToVelmoWithYFromTheTop)
{
    qor_double::Reset();
    auto client = QorClient::init(std::make_shared<QorClientParamsObc>());
    auto quiet = std::make_shared<Quiet>();
    auto device = client->createDevice(devicetest::Params(), quiet);
    ASSERT_TRUE(device);
    QorDeviceTouchView view;
    view.resize(400, 800);
    // The device is itself the touch delegate, so events go from the view through the device to
    // the C interface, where the double records them.
    view.setDelegate(device);
    // 100 / 400 = 0.25 and 600 / 800 = 0.75, the position both moves must carry.
    Send(view, {Kind::Press, 100, 600});
    Send(view, {Kind::Release, 100, 600});

    auto touches = qor_double::Calls("Device_SendTouchEvent");
    ASSERT_EQ(touches.size(), 2u);
    // The press arrives as 1 and the release as 2.
    EXPECT_EQ(touches[0].numbers, (std::vector<int64_t>{1}));
    EXPECT_EQ(touches[1].numbers, (std::vector<int64_t>{2}));
    auto moves = qor_double::Calls("Device_SendMoveEvent");
    ASSERT_EQ(moves.size(), 2u);
    for (const auto& m : moves) {
        ASSERT_EQ(m.moves.size(), 1u);
        EXPECT_FLOAT_EQ(m.moves[0].x, 0.25f);
        EXPECT_FLOAT_EQ(m.moves[0].y, 0.75f);  // three quarters down from the top edge
        EXPECT_TRUE(m.moves[0].sync);
    }
    // The order velmo saw: down, move, move, up.
    std::vector<std::string> order;
    // The lists taken by function name lose the order between the two functions, so the full
    // record is filtered instead.
    for (const auto& c : qor_double::Calls()) {
        if (c.fn == "Device_SendTouchEvent" || c.fn == "Device_SendMoveEvent") {
            order.push_back(c.fn);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Device_SendTouchEvent", "Device_SendMoveEvent", "Device_SendMoveEvent",
                                               "Device_SendTouchEvent"}));
    device->close();
    PumpMainQueue();
}
