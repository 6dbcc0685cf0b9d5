// Real X events against the stub device window: xdotool types and moves the pointer through the X
// server (XTEST), so the events come through xcb, the key adapter and the event filter exactly as
// a user's would. Runs under its own Xvfb (xvfb-run).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include "KeyMappingStubWindow.h"
#include "keymapping_test_support.h"
#include "web_fakes.h"
#include "x_auto_repeat.h"

namespace {

void xdotool(const QStringList& args)
{
    QProcess p;
    p.start("xdotool", args);
    ASSERT_TRUE(p.waitForFinished(5000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

template <typename Pred>
bool waitFor(Pred pred, int ms = 3000)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (pred()) return true;
        QThread::msleep(5);
    }
    return pred();
}

class KeyMappingWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(400, 400);
        window.move(100, 100);
        window.show();
        ASSERT_TRUE(waitFor([&] { return window.isVisible() && window.mainView().width() == 400; }));
        const QString id = QString::number(window.winId());
        xdotool({"windowfocus", "--sync", id});
        window.activateWindow();
        window.setFocus();
        ASSERT_TRUE(waitFor([&] { return window.hasFocus(); }));
        // Keys here are held only between two xdotool calls; the server's repeats of a key held
        // that long would be extra pad moves (auto-repeat has a test of its own).
        ASSERT_TRUE(testsupport::TurnOffXAutoRepeat());
    }
    void TearDown() override { window.close(); }

    testsupport::ScopedLocalizer localizer;
    testsupport::RecordingCommunicator device;
    KeyMappingStubWindow window{7, device, [] { return true; }};
};

TEST_F(KeyMappingWindowTest, TypedKeyTapsAndPadFollowsHeldKeys)
{
    KeyMappingItem tap(KeyMappingType::tap, {0.25, 0.1});
    tap.windowsKey = 65;  // A
    KeyMappingItem pad(KeyMappingType::move, {0.5, 0.5});
    pad.moveRadius = 0.25;  // W A S D by default; A is taken by the tap first in the list
    window.hooks().viewModel.appliedKeyMappings = {tap, pad};

    xdotool({"key", "a"});
    ASSERT_TRUE(waitFor([&] { return !device.calls.empty(); }));
    waitFor([] { return false; }, 100);
    // The picture is 400 x 400: x 100, and y 40 from the top is 360 from the bottom.
    EXPECT_EQ(device.calls, std::vector<std::string>{"simulateTap 7 100.000000,360.000000 #0"});
    device.calls.clear();

    xdotool({"keydown", "shift"});  // a modifier with no binding: not consumed, no touch
    xdotool({"keydown", "w"});
    xdotool({"keydown", "d"});
    xdotool({"keyup", "w"});
    xdotool({"keyup", "d"});
    xdotool({"keyup", "shift"});
    ASSERT_TRUE(waitFor([&] { return device.calls.size() >= 5; }));
    const double d = 100 / std::sqrt(2.0);
    const auto at = [](const char* what, double x, double y) {
        return std::string(what) + " 7 " + std::to_string(x) + "," + std::to_string(y) + " #1";
    };
    EXPECT_EQ(device.calls, (std::vector<std::string>{at("simulateTouchDown", 200, 200), at("simulateTouchMove", 200, 300),
                                                      at("simulateTouchMove", 200 + d, 200 + d),
                                                      at("simulateTouchMove", 300, 200), at("simulateTouchUp", 200, 200)}));
}

TEST_F(KeyMappingWindowTest, MouseLookBlanksAndRecentresTheCursor)
{
    auto& vm = window.hooks().viewModel;
    vm.appliedMouseConfiguration.drag =
        ImportedMouseConfiguration::Drag{70, ImportedMouseConfiguration::DragMode::sight, {0.5, 0.5}, 1.0, 1.0};
    const QPoint centre = window.mainView().mapToGlobal(QPoint(200, 200));
    xdotool({"mousemove", QString::number(centre.x()), QString::number(centre.y())});
    waitFor([] { return false; }, 100);

    xdotool({"key", "f"});
    ASSERT_TRUE(waitFor([&] { return window.hooks().runtime().isMouseLookActive; }));
    EXPECT_EQ(window.cursor().shape(), Qt::BlankCursor);
    EXPECT_EQ(device.calls.front(), "simulateTouchDown 7 200.000000,200.000000 #1");
    waitFor([] { return false; }, 100);
    device.calls.clear();

    xdotool({"mousemove_relative", "--", "40", "-20"});
    ASSERT_TRUE(waitFor([&] { return !device.calls.empty(); }));
    waitFor([] { return false; }, 200);
    // Right by 40 px and up by 20 px (deltaY -20, positive downwards) of a 400 px picture,
    // sensitivity 1: x 0.6, and y 0.5 - (-20 / 400) = 0.55 from the top, 180 from the bottom.
    EXPECT_EQ(device.calls.front(), "simulateTouchMove 7 240.000000,180.000000 #1");
    EXPECT_EQ(QCursor::pos(), centre);

    xdotool({"key", "f"});  // sight mode: the second press ends it
    ASSERT_TRUE(waitFor([&] { return !window.hooks().runtime().isMouseLookActive; }));
    EXPECT_NE(window.cursor().shape(), Qt::BlankCursor);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
