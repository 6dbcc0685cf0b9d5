// The device window's key mapping with real X input: openbox manages the window on the test's own
// Xvfb, xdotool types and clicks through the X server (XTEST), so the events come through xcb, the
// window's key handlers, its application filter and the key adapter as a user's would, and the
// touches end at the recording device library behind the real communicator and touch view.
#include <gtest/gtest.h>

#include <QWindow>

#include <cmath>
#include <cstdio>

#include "CloudPhoneConnectionOverlay.h"
#include "CloudPhonePlayerView.h"
#include "KeyMappingConfigManager.h"
#include "keymapping_test_support.h"
#include "openbox_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using testsupport::RunTool;
using testsupport::WaitFor;

class DeviceWindowKeyMappingX11Test : public testsupport::OpenboxFixture {
public:
    DeviceWindowKeyMappingX11Test()
    {
        manager = testsupport::MakeKeyMappingManager(dir.path());
    }
    // The shown, active device window of device 42, playing, with its keys going to it.
    AspectRatioWindowController* openActive()
    {
        addDevice("42");
        auto s = services();
        s.clock = makeSteadyDeviceWindowClock();
        s.makeKeyMapping = AspectRatioWindowController::runtimeKeyMapping(manager.get());
        windowList.push_back(std::make_unique<AspectRatioWindowController>(
            42, "Phone 42", std::make_shared<CloudPhoneMediaController>(communicator), s));
        auto* w = windowList.back().get();
        w->show();
        if (!WaitFor([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }, 15000)) return nullptr;
        if (!RunTool("xdotool", {"windowactivate", "--sync", QString::number(w->winId())})) return nullptr;
        if (!WaitFor([&] { return w->isActiveWindow() && QApplication::focusWidget() == w; })) return nullptr;
        if (!communicator->playerView("42") || library->videoViews.empty()) return nullptr;
        // The first frame takes the connection overlay off the picture.
        QImage frame(9, 16, QImage::Format_RGB32);
        frame.fill(Qt::darkGray);
        library->videoViews.back()->showFrame(frame);
        if (!WaitFor([&] { return !w->cloudPhoneConnectionOverlay()->isVisible(); })) return nullptr;
        return w;
    }
    // The device's touch calls since `from`, once `count` of them have arrived or `ms` passed.
    Lines touchesAfter(std::size_t from, std::size_t count, int ms = 5000)
    {
        Lines out;
        WaitFor([&] {
            out.clear();
            for (const auto& line : callsSince(from)) {
                if (line.find("touch") != std::string::npos) out.push_back(line);
            }
            return out.size() >= count;
        }, ms);
        // Anything that would follow by mistake.
        WaitFor([] { return false; }, 150);
        out.clear();
        for (const auto& line : callsSince(from)) {
            if (line.find("touch") != std::string::npos) out.push_back(line);
        }
        return out;
    }
    // A point of the picture in screen coordinates, as fractions of its width and height from
    // its top-left corner.
    static QStringList onPicture(const AspectRatioWindowController& w, double fx, double fy)
    {
        const QWidget* picture = w.mainView();
        const QPoint p = picture->mapToGlobal(QPoint(static_cast<int>(picture->width() * fx),
                                                     static_cast<int>(picture->height() * fy)));
        return {"mousemove", "--sync", QString::number(p.x()), QString::number(p.y())};
    }

    testsupport::ScopedLocalizer localizer;
    std::unique_ptr<KeyMappingConfigManager> manager;
};

TEST_F(DeviceWindowKeyMappingX11Test, TypedKeysAndClicksBecomeTouchesAndFocusLossLiftsThem)
{
    ASSERT_TRUE(wmReady) << "openbox did not start";
    auto* w = openActive();
    ASSERT_NE(w, nullptr);
    KeyMappingItem tap(KeyMappingType::tap, {0.25, 0.1});
    tap.windowsKey = 65;  // A
    KeyMappingItem pad(KeyMappingType::move, {0.5, 0.75});
    pad.moveRadius = 0.1;  // W A S D; A is the tap's, first in the list
    KeyMappingItem right(KeyMappingType::tap, {0.75, 0.5});
    right.windowsKey = 2;  // the right mouse button
    w->keyMapping().viewModel.appliedKeyMappings = {tap, pad, right};

    // A tap: down and up at x 0.25, y 0.1 from the top of the device's screen.
    std::size_t from = library->calls.size();
    ASSERT_TRUE(RunTool("xdotool", {"key", "a"}));
    EXPECT_TRUE(testsupport::TouchLinesNear(touchesAfter(from, 3), Lines{"touchBegin", "touchMove 0:0.25,0.1", "touchEnd"}));

    // W held, then D as well: the pad's finger goes up, then up and right on the diagonal of
    // length r, then right; it is lifted at the centre.
    from = library->calls.size();
    for (const char* step : {"keydown w", "keydown d", "keyup w", "keyup d"}) {
        ASSERT_TRUE(RunTool("xdotool", QString(step).split(' ')));
    }
    const double d = 0.1 / std::sqrt(2.0);
    const std::string diagonal = "touchMove 1:" + std::to_string(0.5 + d) + "," + std::to_string(0.75 - d);
    EXPECT_TRUE(testsupport::TouchLinesNear(touchesAfter(from, 7), Lines{"touchBegin", "touchMove 1:0.5,0.75", "touchMove 1:0.5,0.65",
                                            diagonal, "touchMove 1:0.6,0.75", "touchMove 1:0.5,0.75", "touchEnd"}));

    // A key without a mapping reaches no touch.
    from = library->calls.size();
    ASSERT_TRUE(RunTool("xdotool", {"key", "b"}));
    EXPECT_TRUE(touchesAfter(from, 1, 300).empty());

    // The right button on the picture is mapped: the window's application filter gives it to key
    // mapping, which taps at the mapping's point; the touch view never sees the click.
    ASSERT_TRUE(RunTool("xdotool", onPicture(*w, 0.5, 0.5)));
    from = library->calls.size();
    ASSERT_TRUE(RunTool("xdotool", {"click", "3"}));
    EXPECT_TRUE(testsupport::TouchLinesNear(touchesAfter(from, 3), Lines{"touchBegin", "touchMove 0:0.75,0.5", "touchEnd"}));

    // The left button is not: it is the touch view's touch 0, where it was pressed.
    ASSERT_TRUE(RunTool("xdotool", onPicture(*w, 0.25, 0.1)));
    from = library->calls.size();
    ASSERT_TRUE(RunTool("xdotool", {"click", "1"}));
    const Lines left = touchesAfter(from, 3);
    ASSERT_GE(left.size(), 3u);
    EXPECT_EQ(left.front(), "touchBegin");
    float x = 0, y = 0;
    ASSERT_EQ(std::sscanf(left.at(1).c_str(), "touchMove 0:%f,%f", &x, &y), 2) << left.at(1);
    EXPECT_NEAR(x, 0.25, 0.01);
    EXPECT_NEAR(y, 0.1, 0.01);
    EXPECT_EQ(left.back(), "touchEnd");

    // Another window takes the keyboard while W is held: the pad's finger is lifted.
    from = library->calls.size();
    ASSERT_TRUE(RunTool("xdotool", {"keydown", "w"}));
    EXPECT_TRUE(testsupport::TouchLinesNear(touchesAfter(from, 3), Lines{"touchBegin", "touchMove 1:0.5,0.75", "touchMove 1:0.5,0.65"}));

    // The window manager may give the new window the keyboard as soon as it maps it, so the lift
    // is counted from before it is shown.
    from = library->calls.size();
    QWidget other;
    other.resize(200, 200);
    other.move(700, 100);
    other.show();
    ASSERT_TRUE(WaitFor([&] { return other.windowHandle() && other.windowHandle()->isExposed(); }, 15000));
    ASSERT_TRUE(RunTool("xdotool", {"windowactivate", "--sync", QString::number(other.winId())}));
    ASSERT_TRUE(WaitFor([&] { return !w->isActiveWindow(); }));
    // Lifted at the pad's centre while W is still down.
    EXPECT_TRUE(testsupport::TouchLinesNear(touchesAfter(from, 2), Lines{"touchMove 1:0.5,0.75", "touchEnd"}));
    EXPECT_TRUE(w->keyMappingRuntime()->runtime().activeMoveKeyMappingTouches.empty());
    ASSERT_TRUE(RunTool("xdotool", {"keyup", "w"}));
}

}  // namespace
