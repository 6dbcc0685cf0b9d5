// A real window manager resizes the device window: openbox on the test's own Xvfb, a drag made
// with xdotool (Alt and the right button on the window's right third, openbox's resize binding,
// moves its right edge), and the picture measured on a screenshot of the root window taken by
// ImageMagick, not by Qt.
#include <gtest/gtest.h>

#include <QImage>
#include <QScreen>
#include <QProcess>
#include <QThread>
#include <QToolButton>
#include <QWindow>

#include "CloudPhoneConnectionOverlay.h"
#include "DeviceWindowToolbar.h"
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

class DeviceWindowDragTest : public testsupport::OpenboxFixture {
public:
    // Device 42's window on the steady clock (the window manager's events take real time), shown.
    AspectRatioWindowController& openShown()
    {
        addDevice("42");
        auto services = this->services();
        services.clock = makeSteadyDeviceWindowClock();
        windowList.push_back(std::make_unique<AspectRatioWindowController>(
            42, "Phone 42", std::make_shared<CloudPhoneMediaController>(communicator), services));
        windowList.back()->show();
        return *windowList.back();
    }
};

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
    for (int step = 0; step < 6; ++step) {
        ASSERT_TRUE(RunTool("xdotool", {"mousemove_relative", "--sync", "25", "0"}));
        waitFor([] { return false; }, 40);
    }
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
    const auto frame = [&] {
        // The window manager's frame is the client window's parent below the root.
        QByteArray tree;
        run("xwininfo", {"-id", QString::number(w.winId()), "-children"}, &tree);
        const auto at = tree.indexOf("Parent window id: ");
        const QString parent = QString::fromLatin1(tree.mid(at + 18, tree.indexOf(' ', at + 18) - at - 18));
        QByteArray info;
        run("xwininfo", {"-id", parent}, &info);
        const auto value = [&](const char* key) {
            const auto k = info.indexOf(key);
            return k < 0 ? -1 : info.mid(k + qstrlen(key)).trimmed().split('\n').front().toInt();
        };
        return QRect(value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"), value("Height:"));
    };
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
