// A real window manager resizes the device window: openbox on the test's own Xvfb, a drag made
// with xdotool (Alt and the right button on the window's right third, openbox's resize binding,
// moves its right edge), and the picture measured on a screenshot of the root window taken by
// ImageMagick, not by Qt.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include <QElapsedTimer>
#include <QImage>
#include <QScreen>
#include <QProcess>
#include <QThread>
#include <QToolButton>
#include <QWindow>

#include "CloudPhoneConnectionOverlay.h"
#include "DeviceWindowToolbar.h"
#include "WindowShapeHints.h"
#include "openbox_fixture.h"

namespace {

using testsupport::RunTool;

bool waitFor(const std::function<bool()>& pred, int ms = 5000) { return testsupport::WaitFor(pred, ms); }
bool run(const QString& program, const QStringList& args, QByteArray* output = nullptr)
{
    return RunTool(program, args, output);
}

// The bounding box of the pure red pixels of a screenshot.
QRect redArea(const QImage& image)
{
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qRed(p) > 240 && qGreen(p) < 16 && qBlue(p) < 16) box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

// The root window's _NET_WORKAREA (of the first desktop), as the window manager publishes it.
QRect workArea()
{
    QByteArray out;
    if (!run("xprop", {"-root", "_NET_WORKAREA"}, &out)) return {};
    int x = 0, y = 0, w = 0, h = 0;
    const auto at = out.indexOf("= ");
    if (at < 0 || std::sscanf(out.constData() + at, "= %d, %d, %d, %d", &x, &y, &w, &h) != 4) return {};
    return {x, y, w, h};
}

class DeviceWindowDragTest : public testsupport::OpenboxFixture {
public:
    // Device `id`'s window on the steady clock (the window manager's events take real time), shown.
    AspectRatioWindowController& openShown(int id = 42)
    {
        addDevice(std::to_string(id));
        auto services = this->services();
        services.clock = makeSteadyDeviceWindowClock();
        windowList.push_back(std::make_unique<AspectRatioWindowController>(
            id, "Phone " + std::to_string(id), std::make_shared<CloudPhoneMediaController>(communicator), services));
        windowList.back()->show();
        return *windowList.back();
    }

    // Shown, framed by the window manager and showing a red picture (which takes the overlay away).
    AspectRatioWindowController& openPlaying(int id = 42)
    {
        auto& w = openShown(id);
        EXPECT_TRUE(waitFor([&] { return w.isVisible() && w.windowHandle() && w.windowHandle()->isExposed() &&
                                         !w.windowHandle()->frameMargins().isNull(); },
                            15000));
        QImage red(9, 16, QImage::Format_RGB32);
        red.fill(Qt::red);
        EXPECT_FALSE(library->videoViews.empty());
        if (!library->videoViews.empty()) library->videoViews.back()->showFrame(red);
        EXPECT_TRUE(waitFor([&] { return !w.cloudPhoneConnectionOverlay()->isVisible(); }));
        return w;
    }

    // Waits until the window's size has stood still for `quiet` (the window manager and the
    // window's own correction done).
    static bool settle(AspectRatioWindowController& w, int quiet = 400)
    {
        QSize last = w.size();
        QElapsedTimer still;
        still.start();
        return waitFor(
            [&] {
                if (w.size() != last || w.isWindowLiveResizing()) {
                    last = w.size();
                    still.restart();
                }
                return still.elapsed() >= quiet;
            },
            10000);
    }
};

// The picture's shape in a window of size `window` whose chrome (toolbar above, sidebar beside) is
// `chrome`: how far the height is from 16/9 of the width, in pixels.
double shapeError(QSize window, QSize chrome, double ratio = 9.0 / 16.0)
{
    return std::abs((window.width() - chrome.width()) / ratio - (window.height() - chrome.height()));
}

TEST_F(DeviceWindowDragTest, DraggingTheRightEdgeEndsWithANineBySixteenPicture)
{
    ASSERT_TRUE(wmReady) << "openbox did not start";
    auto& w = openShown();
    ASSERT_TRUE(waitFor([&] { return w.isVisible() && w.windowHandle() && w.windowHandle()->isExposed(); }, 15000));
    // A picture the screenshot can find: a red frame fills the player in the black viewport, and
    // as the first frame it takes the overlay away.
    QImage red(9, 16, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_FALSE(library->videoViews.empty());
    library->videoViews.back()->showFrame(red);
    ASSERT_TRUE(waitFor([&] { return !w.cloudPhoneConnectionOverlay()->isVisible(); }));
    // The window opened as tall as the screen, so its frame reached past it and the window was
    // fitted to it: until that framing is over (up to a second), the window manager's sizes are
    // not a drag, and a drag made before would never count as one.
    ASSERT_TRUE(waitFor([&] { return w.isFirstFramingDone(); }));
    w.resize(305, 500);
    waitFor([] { return false; }, 100);
    ASSERT_TRUE(waitFor([&] { return !w.isWindowLiveResizing(); }));
    waitFor([] { return false; }, 300);

    const QImage before = screenshot();
    const QRect pictureBefore = redArea(before);
    ASSERT_FALSE(pictureBefore.isEmpty());

    // Alt + right button in the right third, halfway down: openbox moves the right edge only.
    const QRect g = w.geometry();
    const QString x = QString::number(g.right() - 10), y = QString::number(g.center().y());
    ASSERT_TRUE(RunTool("xdotool", {"mousemove", "--sync", x, y}));
    ASSERT_TRUE(RunTool("xdotool", {"keydown", "alt", "mousedown", "3"}));
    // The pointer took the frame within the margin of its right edge, halfway down: the width leads.
    std::optional<AspectRatioWindowController::LiveResizeAxis> axis;
    for (int step = 0; step < 6; ++step) {
        ASSERT_TRUE(RunTool("xdotool", {"mousemove_relative", "--sync", "25", "0"}));
        waitFor([] { return false; }, 40);
        if (w.isWindowLiveResizing() && !axis) axis = w.liveResizeAxis();
    }
    EXPECT_EQ(axis, AspectRatioWindowController::LiveResizeAxis::width);
    ASSERT_TRUE(RunTool("xdotool", {"mouseup", "3", "keyup", "alt"}));
    ASSERT_TRUE(waitFor([&] { return w.isWindowLiveResizing() || w.contentSize().width() > 330; }));
    ASSERT_TRUE(waitFor([&] { return !w.isWindowLiveResizing(); }));
    waitFor([] { return false; }, 500);

    const QRect picture = redArea(screenshot());
    ASSERT_FALSE(picture.isEmpty());
    EXPECT_GT(picture.width(), pictureBefore.width() + 100) << "the drag did not widen the picture";
    EXPECT_NEAR(picture.width() * 16.0 / 9.0, picture.height(), 16.0 / 9.0 + 1)
        << picture.width() << "x" << picture.height();
    // The picture fills the area left of the sidebar: the height followed the width.
    EXPECT_NEAR(picture.width(), w.contentSize().width() - 40, 1);
}

// A drag of the frame's bottom right corner with the left button, in small steps as a hand makes
// them: the window manager keeps the picture's shape at every step (the window's size hints carry
// it), not only once the drag has ended. The geometry is read from the X server at each step.
TEST_F(DeviceWindowDragTest, DraggingACornerKeepsThePicturesShapeAtEveryStep)
{
    ASSERT_TRUE(wmReady) << "openbox did not start";
    auto& w = openPlaying();
    w.resize(400, 600);
    ASSERT_TRUE(settle(w));
    const QSize chrome = w.size() - w.contentSize() + QSize(40, 0);
    const auto hints = WindowShapeHints::read(w.winId());
    ASSERT_TRUE(hints);
    EXPECT_TRUE(hints->hasAspect);
    EXPECT_EQ(hints->minAspect, QSize(9, 16));
    EXPECT_EQ(hints->maxAspect, QSize(9, 16));
    EXPECT_EQ(hints->base, chrome);
    EXPECT_TRUE(hints->hasBase);
    const QRect start = testsupport::XGeometry(w.winId());
    ASSERT_LE(shapeError(start.size(), chrome), 2.0) << start.width() << "x" << start.height();

    // The grip in the frame's corner, two pixels in from its outer edge.
    const QRect frame = testsupport::XFrame(w.winId());
    ASSERT_TRUE(RunTool("xdotool", {"mousemove", "--sync", QString::number(frame.right() - 2),
                                    QString::number(frame.bottom() - 2)}));
    ASSERT_TRUE(RunTool("xdotool", {"mousedown", "1"}));
    // Mostly right, a little down, then back left: each step the window manager fits the size.
    const std::pair<int, int> steps[] = {{30, 5}, {30, 5}, {40, 0}, {25, 10}, {-50, 0}, {-20, 5}};
    std::vector<QSize> seen;
    for (const auto& [dx, dy] : steps) {
        ASSERT_TRUE(RunTool("xdotool", {"mousemove_relative", "--sync", "--", QString::number(dx), QString::number(dy)}));
        // The window manager answers each motion with a configure: wait for the size to move.
        const QSize before = seen.empty() ? start.size() : seen.back();
        waitFor([&] { return testsupport::XGeometry(w.winId()).size() != before; }, 1000);
        seen.push_back(testsupport::XGeometry(w.winId()).size());
        EXPECT_LE(shapeError(seen.back(), chrome), 2.0) << "step " << seen.size() << ": " << seen.back().width() << "x"
                                                        << seen.back().height();
    }
    ASSERT_TRUE(RunTool("xdotool", {"mouseup", "1"}));
    EXPECT_GT(seen[3].width(), start.width() + 80) << "the drag did not widen the window";
    EXPECT_GT(seen[3].height(), start.height() + 140) << "the height did not follow the width";
    ASSERT_TRUE(settle(w));
    const QSize end = testsupport::XGeometry(w.winId()).size();
    EXPECT_LE(shapeError(end, chrome), 2.0) << end.width() << "x" << end.height();
    EXPECT_NEAR(end.width(), seen.back().width(), 2) << "the window's own correction moved it";
    // The picture on screen has the shape too and fills the height.
    const QRect picture = redArea(screenshot());
    EXPECT_NEAR(picture.width() * 16.0 / 9.0, picture.height(), 16.0 / 9.0 + 1) << picture.width() << "x" << picture.height();
    EXPECT_NEAR(picture.height(), w.contentSize().height(), 1);
}

// Maximised from its title bar, as a user does (a double click), the window fills the screen's
// free area: all of it on screen with its sidebar, the picture in its shape between bars. Back
// from maximised, it has its size and shape again.
TEST_F(DeviceWindowDragTest, MaximisingFitsTheFreeAreaWithThePicturesShape)
{
    ASSERT_TRUE(wmReady) << "openbox did not start";
    auto& w = openPlaying();
    w.resize(400, 600);
    ASSERT_TRUE(settle(w));
    const QRect before = testsupport::XGeometry(w.winId());
    const QRect area = workArea();
    ASSERT_FALSE(area.isEmpty());

    const QRect frame = testsupport::XFrame(w.winId());
    const QMargins margins = w.windowHandle()->frameMargins();
    ASSERT_TRUE(RunTool("xdotool", {"mousemove", "--sync", QString::number(frame.center().x()),
                                    QString::number(frame.top() + margins.top() / 2)}));
    ASSERT_TRUE(RunTool("xdotool", {"click", "--repeat", "2", "--delay", "80", "1"}));
    ASSERT_TRUE(waitFor([&] { return w.isMaximized(); })) << "the double click did not maximise";
    ASSERT_TRUE(settle(w));

    const QRect zoomed = testsupport::XFrame(w.winId());
    EXPECT_TRUE(area.contains(zoomed)) << zoomed.x() << "," << zoomed.y() << " " << zoomed.width() << "x"
                                       << zoomed.height() << " in " << area.width() << "x" << area.height();
    EXPECT_GE(zoomed.height(), area.height() - 2);
    const QWidget* sidebar = w.rightButtonsContainer();
    const QRect side(sidebar->mapToGlobal(QPoint(0, 0)), sidebar->size());
    EXPECT_TRUE(area.contains(side)) << "the sidebar reaches past the free area";
    const QRect picture = redArea(screenshot());
    ASSERT_FALSE(picture.isEmpty());
    EXPECT_NEAR(picture.width() * 16.0 / 9.0, picture.height(), 16.0 / 9.0 + 1) << picture.width() << "x" << picture.height();
    EXPECT_GE(picture.height(), w.contentSize().height() - 1);
    EXPECT_TRUE(area.contains(picture));

    ASSERT_TRUE(RunTool("xdotool", {"mousemove", "--sync", QString::number(zoomed.center().x()),
                                    QString::number(zoomed.top() + margins.top() / 2)}));
    ASSERT_TRUE(RunTool("xdotool", {"click", "--repeat", "2", "--delay", "80", "1"}));
    ASSERT_TRUE(waitFor([&] { return !w.isMaximized(); }));
    ASSERT_TRUE(settle(w));
    const QRect after = testsupport::XGeometry(w.winId());
    EXPECT_NEAR(after.width(), before.width(), 2);
    EXPECT_NEAR(after.height(), before.height(), 2);
    const auto hints = WindowShapeHints::read(w.winId());
    ASSERT_TRUE(hints);
    EXPECT_TRUE(hints->hasAspect) << "the shape is not kept again after maximised";
}

// Two windows opened one after the other, both where a new window opens: the second stands down
// and right of the first, not on top of it.
TEST_F(DeviceWindowDragTest, ASecondWindowOpensOffsetFromTheFirst)
{
    ASSERT_TRUE(wmReady) << "openbox did not start";
    auto& first = openShown(42);
    ASSERT_TRUE(waitFor([&] { return first.windowHandle() && !first.windowHandle()->frameMargins().isNull(); }, 15000));
    ASSERT_TRUE(settle(first));
    auto& second = openShown(43);
    ASSERT_TRUE(waitFor([&] { return second.windowHandle() && !second.windowHandle()->frameMargins().isNull(); }, 15000));
    ASSERT_TRUE(settle(second));
    const QRect a = testsupport::XFrame(first.winId()), b = testsupport::XFrame(second.winId());
    EXPECT_NE(a.topLeft(), b.topLeft());
    EXPECT_GE(b.left() - a.left(), 16) << a.left() << " " << b.left();
    EXPECT_TRUE(workArea().contains(b)) << "the second window left the free area";
}

// A new window's first size fits the screen's free area with the window manager's frame counted
// (the default content, 755 × 1271, is taller than this 1024-high screen), the picture's shape
// kept. The frame is measured by the X server (xwininfo), not by Qt.
TEST_F(DeviceWindowDragTest, FirstFrameFitsTheScreenWithTheWindowManagersFrame)
{
    ASSERT_TRUE(wmReady) << "openbox did not start";
    auto& w = openShown();
    ASSERT_TRUE(waitFor([&] { return w.isVisible() && w.windowHandle() && !w.windowHandle()->frameMargins().isNull(); },
                        15000));
    const QRect area = w.screen()->availableGeometry();
    const auto frame = [&] { return testsupport::XFrame(w.winId()); };
    EXPECT_TRUE(waitFor([&] { return area.contains(frame()); }, 5000))
        << "frame " << frame().x() << "," << frame().y() << " " << frame().width() << "x" << frame().height()
        << " in " << area.width() << "x" << area.height();
    // As large as the area allows, not smaller.
    EXPECT_GE(frame().height(), area.height() - 2);
    const QSize content = w.contentSize();
    EXPECT_NEAR((content.width() - 40.0) / content.height(), 0.5625, 1.0 / content.height());
}

// The pin asks the window manager to keep the window above the others; xprop reads the state
// openbox set on the window. Keys typed by xdotool at the X server reach the device as texts and
// named keys.
TEST_F(DeviceWindowDragTest, PinKeepsTheWindowAboveAndRealKeysReachTheDevice)
{
    ASSERT_TRUE(wmReady) << "openbox did not start";
    auto& w = openShown();
    ASSERT_TRUE(waitFor([&] { return w.isVisible() && w.windowHandle() && w.windowHandle()->isExposed(); }, 15000));
    const QString id = QString::number(w.winId());
    const auto state = [&] {
        QByteArray out;
        run("xprop", {"-id", id, "_NET_WM_STATE"}, &out);
        return out;
    };
    EXPECT_FALSE(state().contains("_NET_WM_STATE_ABOVE"));
    w.toolbar().pinButton()->click();
    ASSERT_TRUE(w.isPinned());
    EXPECT_TRUE(waitFor([&] { return state().contains("_NET_WM_STATE_ABOVE"); })) << state().toStdString();
    w.toolbar().pinButton()->click();
    EXPECT_TRUE(waitFor([&] { return !state().contains("_NET_WM_STATE_ABOVE"); })) << state().toStdString();
    EXPECT_TRUE(w.isVisible());

    // Focus from the window manager, then keys at the X server.
    ASSERT_TRUE(run("xdotool", {"windowactivate", "--sync", id}));
    ASSERT_TRUE(waitFor([&] { return w.isActiveWindow(); }));
    const auto mark = library->calls.size();
    ASSERT_TRUE(run("xdotool", {"type", "--delay", "30", "abc"}));
    ASSERT_TRUE(run("xdotool", {"key", "BackSpace", "Return"}));
    const auto typed = [&] {
        std::vector<std::string> lines;
        for (const auto& line : callsSince(mark)) {
            if (line.rfind("sendText", 0) == 0 || line.rfind("sendFunctionKey", 0) == 0) lines.push_back(line);
        }
        return lines;
    };
    EXPECT_TRUE(waitFor([&] { return typed().size() >= 5; }));
    EXPECT_EQ(typed(), (std::vector<std::string>{"sendText a", "sendText b", "sendText c", "sendFunctionKey 12 0",
                                                 "sendFunctionKey 13 0"}));
}

}  // namespace
