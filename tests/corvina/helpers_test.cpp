/*
 * Checks the application's small helpers one by one, from colour parsing and widget drawing to
 * notifications, replaceable services and the tracking of the active device window. The widget
 * tests need a running QApplication, as none of them makes one. They draw, turn or focus real
 * widgets and read back pixels, geometry or angles. The service and tracker tests watch effects
 * through recording fakes or captured log lines, so the order in which fakes and captures are set
 * up decides what they see.
 */
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QWindow>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ColorFromHex.h"
#include "FileLogger.h"
#include "FileSize.h"
#include "GradientView.h"
#include "NotificationCenter.h"
#include "NotificationNames.h"
#include "TokenMasker.h"
#include "ViewRotation.h"
#include "WindowActiveManager.h"
#include "corvina_fakes.h"
#include "stdout_capture.h"
#include "test_files.h"

namespace {

TEST(ColorFromHexTest, ReadsTheForms)
{
    struct Case {
        const char* text;
        qreal alpha;
        QColor expected;
    };
    // The answer for text that cannot be read: alpha 0 even though the caller asked for 1.0.
    const QColor transparent(0, 0, 0, 0);
    QColor halfRed(255, 0, 0);
    halfRed.setAlphaF(0.5f);
    // Blanks around the text and any run of # or 0x prefixes are dropped before the digits are
    // counted. Three or four digits are doubled, so "f0a8" reads as ff, 00, aa with alpha 88; five
    // or ten digits give transparent. "12zz00" has a valid length, but reading stops at the z,
    // leaving 0x12, which lands in blue.
    const std::vector<Case> cases = {
        {"  #FF0000 \n", 0.5, halfRed},
        {"0XFF000080", 1.0, QColor(255, 0, 0, 128)},
        {"abc", 1.0, QColor(0xaa, 0xbb, 0xcc)},
        {"#f0a8", 1.0, QColor(0xff, 0x00, 0xaa, 0x88)},
        {"0x00ff00", 1.0, QColor(0, 255, 0)},
        {"12345", 1.0, transparent},
        {"zz0000", 1.0, transparent},
        {"", 1.0, transparent},
        {"#1234567890", 1.0, transparent},
        {"12zz00", 1.0, QColor(0, 0, 0x12)},  // digits at the start count, like a scanner
        {"##0x0x102030", 0.25, QColor(0x10, 0x20, 0x30, 64)},
    };
    for (const auto& c : cases) {
        const QColor got = colorFromHex(QString::fromUtf8(c.text), c.alpha);
        // rgb() always reports full opacity, so alpha needs the check of its own below. Its
        // tolerance of 0.003 is less than one 8-bit step (1/255, about 0.0039).
        EXPECT_EQ(got.rgb(), c.expected.rgb()) << c.text;
        EXPECT_NEAR(got.alphaF(), c.expected.alphaF(), 0.003) << c.text;
    }
    EXPECT_NEAR(colorFromHex("0XFF000080", 1.0).alphaF(), 128.0 / 255.0, 1e-3);
}

// Allows 24 steps per channel, because a pixel just inside a corner already holds a little of the
// other colour. Alpha is not compared.
bool near(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) <= 24 && std::abs(a.green() - b.green()) <= 24 &&
           std::abs(a.blue() - b.blue()) <= 24;
}

TEST(GradientViewTest, StartsBottomLeftAndEndsTopRight)
{
    GradientView view;
    view.resize(200, 100);
    view.setColors({Qt::red, Qt::blue});
    const QImage image = view.grab().toImage();
    // Gradient points have y growing upwards, as the vertical case below shows, while image rows
    // grow downwards: the bottom is therefore the last rows. Sampling one pixel inside the edge
    // keeps clear of the border itself.
    const QColor bottomLeft = image.pixelColor(1, image.height() - 2);
    const QColor topRight = image.pixelColor(image.width() - 2, 1);
    EXPECT_TRUE(near(bottomLeft, Qt::red)) << bottomLeft.name().toStdString();
    EXPECT_TRUE(near(topRight, Qt::blue)) << topRight.name().toStdString();
    // Vertical gradient from (0.5, 1) at the top to (0.5, 0) at the bottom.
    view.setStartPoint({0.5, 1});
    view.setEndPoint({0.5, 0});
    const QImage vertical = view.grab().toImage();
    EXPECT_TRUE(near(vertical.pixelColor(100, 1), Qt::red));
    EXPECT_TRUE(near(vertical.pixelColor(100, vertical.height() - 2), Qt::blue));
}

TEST(GradientViewTest, BackgroundIsAddedOnceBelowAndFollowsTheSize)
{
    QWidget host;
    host.resize(120, 80);
    // Added before the gradient, so simply appending the gradient would put it on top of the
    // label. The host owns the label and deletes it.
    auto* label = new QLabel("on top", &host);
    setGradientBackground(&host, {Qt::red, Qt::green}, {0, 0}, {1, 1});
    // The second call has to reuse the gradient of the first and replace its colours and points,
    // not stack another one.
    setGradientBackground(&host, {Qt::black, Qt::white}, {0, 1}, {1, 0});
    const auto gradients = host.findChildren<GradientView*>();
    ASSERT_EQ(gradients.size(), 1);
    GradientView* gradient = gradients.front();
    EXPECT_EQ(gradient->colors(), (std::vector<QColor>{Qt::black, Qt::white}));
    EXPECT_EQ(gradient->startPoint(), QPointF(0, 1));
    EXPECT_EQ(host.children().indexOf(gradient), 0) << "below every other child";
    EXPECT_GT(host.children().indexOf(label), 0);
    // Shown before it is resized, because Qt holds back the resize event of a hidden widget until
    // it is shown, and the gradient would not have followed yet.
    host.show();
    host.resize(300, 200);
    EXPECT_EQ(gradient->geometry(), QRect(0, 0, 300, 200));
}

TEST(ViewRotationTest, AnchorArithmeticAndTurnsThatReplace)
{
    const LayerGeometry layer{QPointF(10, 20), QPointF(0, 0), QSizeF(100, 200)};
    const LayerGeometry centred = ViewRotation::centredAnchor(layer);
    EXPECT_EQ(centred.anchorPoint, QPointF(0.5, 0.5));
    // The anchor moves by half the bounds, so the position does too: 10 + 0.5 * 100 = 60 and 20 +
    // 0.5 * 200 = 120.
    EXPECT_EQ(centred.position, QPointF(60, 120));
    // The frame (position less anchor times bounds) does not move.
    EXPECT_EQ(centred.position - QPointF(50, 100), layer.position);
    const LayerGeometry already{QPointF(3, 4), QPointF(0.5, 0.5), QSizeF(10, 10)};
    EXPECT_EQ(ViewRotation::centredAnchor(already).position, QPointF(3, 4));

    QWidget view;
    EXPECT_FALSE(ViewRotation::isAnchorPointSet(&view));
    ViewRotation::rotateAroundCenter(&view, 90);
    // Angles are absolute: 90 followed by 180 gives 180, not 270.
    ViewRotation::rotateAroundCenter(&view, 180);
    EXPECT_TRUE(ViewRotation::isAnchorPointSet(&view));
    EXPECT_EQ(ViewRotation::rotationDegrees(&view), 180);
    EXPECT_EQ(ViewRotation::displayedRotationDegrees(&view), 180);
    ViewRotation::rotateAroundCenter(&view, 270, true, 10);  // the angle is the new one at once
    EXPECT_EQ(ViewRotation::rotationDegrees(&view), 270);
    // No events are processed after the animated turn starts, so it is still under way here, and
    // the displayed 0 cannot come from having waited for it.
    ViewRotation::resetRotation(&view);
    EXPECT_EQ(ViewRotation::rotationDegrees(&view), 0);
    EXPECT_EQ(ViewRotation::displayedRotationDegrees(&view), 0) << "the reset ended the running turn";
    // A null view has to be accepted; the test passes by returning from the call.
    ViewRotation::rotateAroundCenter(nullptr, 90);
}

TEST(TokenMaskerTest, KeepsFourCharactersEachSide)
{
    EXPECT_EQ(TokenMasker::mask("abcd1234efgh"), "abcd****efgh");
    EXPECT_EQ(TokenMasker::mask("abcd12345"), "abcd*2345");
    // Up to eight characters, keeping four on each side would show the whole text, so all of it is
    // masked. Nine leave one star in the middle.
    EXPECT_EQ(TokenMasker::mask("abcd1234"), "********");
    EXPECT_EQ(TokenMasker::mask("abc"), "***");
    EXPECT_EQ(TokenMasker::mask(""), "");
    // Counted in characters: a multi-byte character is kept or masked whole.
    EXPECT_EQ(TokenMasker::mask("令牌令牌xyz令牌令牌"), "令牌令牌***令牌令牌");
}

TEST(FileSizeTest, SizeOfAFileAndNoneForOthers)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.path() / "five", "12345");
    EXPECT_EQ(fileSize((dir.path() / "five").string()), 5);
    EXPECT_EQ(fileSize((dir.path() / "missing").string()), std::nullopt);
    // A folder is no file and has no size here, although it exists.
    EXPECT_EQ(fileSize(dir.path().string()), std::nullopt);
}

TEST(NotificationCenterTest, DeliversInOrderToItsNameAndHonoursRemoval)
{
    NotificationCenter center;
    std::vector<std::string> calls;
    // Filled in only after the first observer is registered; its handler holds a reference and
    // reads the id when a delivery happens.
    NotificationCenter::ObserverId second = 0;
    auto first = center.observe(NotificationNames::kStandbyMode, [&](const Notification& n) {
        calls.push_back("first " + n.userInfo.value("data", std::string()));
        center.removeObserver(second);  // removed during a delivery: not called by it
    });
    // addObserver gives a bare id, and the observer stays until it is removed by that id. observe
    // gives a handle instead, and dropping the handle ends the observation.
    second = center.addObserver(NotificationNames::kStandbyMode, [&](const Notification&) { calls.push_back("second"); });
    center.addObserver(NotificationNames::kChildToMainMessage, [&](const Notification&) { calls.push_back("other"); });
    center.post(NotificationNames::kStandbyMode, {{"type", "standby-mode"}, {"data", "on"}});
    EXPECT_THAT(calls, ::testing::ElementsAre("first on"));
    first.reset();
    // Both observers of this name are gone by now, one removed by id and the other through its
    // handle, so nothing is added.
    center.post(NotificationNames::kStandbyMode);
    EXPECT_THAT(calls, ::testing::ElementsAre("first on"));
    {
        auto scoped = center.observe("x", [&](const Notification& n) { calls.push_back(n.name); });
        center.post("x");
    }
    // The handle went out of scope, so "x" appears once in the list and not twice.
    center.post("x");
    EXPECT_THAT(calls, ::testing::ElementsAre("first on", "x"));
    EXPECT_STREQ(NotificationNames::kMainToChildMessage, "mainToChildMessage");
}

TEST(WebBridgeServicesTest, CallsReachTheInstalledImplementation)
{
    LogMessageHandler::appendWebLog("dropped while nothing is installed");
    bool reported = false;
    // With nothing installed, get() still gives an object to call, and it reports a failed save
    // before returning. A caller waiting for the result is never left without one.
    InstalledService<ImageSaveManager>::get()->saveWebPImage({1}, "x", [&](const ImageSaveResult& r) {
        reported = true;
        EXPECT_FALSE(r.ok());
    });
    EXPECT_TRUE(reported);
    // Installed only now: the earlier web log line must not turn up in the fake, which shows that
    // it was dropped and not kept for later.
    testsupport::ScopedService<LogMessageHandler, testsupport::RecordingLogMessageHandler> log;
    testsupport::ScopedService<Native2WebMessageSender, testsupport::RecordingNative2WebMessageSender> sender;
    LogMessageHandler::appendWebLog("[upload-trace] hello");
    InstalledService<Native2WebMessageSender>::get()->sendBatchControlStatus(2);
    EXPECT_THAT(log.fake->lines(), ::testing::ElementsAre("[upload-trace] hello"));
    EXPECT_THAT(sender.fake->states, ::testing::ElementsAre(2));
}

class TrackerTest : public ::testing::Test {
protected:
    // Creates the shared logger before any capture starts; its first line would otherwise upset
    // the line counts below.
    void SetUp() override { FileLogger::shared(); }
    static std::unique_ptr<QWidget> deviceWindow(int id)
    {
        auto w = std::make_unique<QWidget>();
        // The id travels as a dynamic property of the widget, which is where the tracker finds it.
        w->setProperty(WindowActiveManager::kDeviceIdProperty, id);
        w->resize(50, 50);
        return w;
    }
};

TEST_F(TrackerTest, FollowsDeviceWindowsAndClearsOnlyTheActiveOne)
{
    WindowActiveManager tracker;
    testsupport::StdoutCapture out;
    tracker.setActiveDevice(1);
    tracker.setActiveDevice(2);
    EXPECT_EQ(tracker.activeDeviceID(), 2);

    QWidget plain;
    // A widget has no window handle until it is shown, and the call below would then repeat the
    // null case.
    plain.show();
    tracker.windowDidBecomeKey(plain.windowHandle());
    tracker.windowDidBecomeKey(nullptr);
    EXPECT_EQ(tracker.activeDeviceID(), 2);

    tracker.clearActiveDevice(1);
    EXPECT_EQ(tracker.activeDeviceID(), 2);
    // Two lines, one for each setActiveDevice. The windows without an id and the clearing of
    // device 1 wrote nothing.
    const size_t before = out.Lines().size();
    tracker.clearActiveDevice(2);
    EXPECT_EQ(tracker.activeDeviceID(), std::nullopt);
    // The id is no longer active, so this second clearing is silent and the total stays at 3.
    tracker.clearActiveDevice(2);
    const auto lines = out.Lines();
    ASSERT_EQ(before, 2u) << "clearing an id that is not active logs nothing";
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("[INFO][WINDOW] "));
    EXPECT_THAT(lines[0], ::testing::EndsWith(" ✅ 当前活动设备: 1"));
    EXPECT_THAT(lines[2], ::testing::HasSubstr("[WARN][WINDOW] "));
    EXPECT_THAT(lines[2], ::testing::EndsWith(" ⚠️ 清除活动设备: 2"));
}

TEST_F(TrackerTest, FocusOfADeviceWindowMakesItActive)
{
    WindowActiveManager tracker;
    auto seven = deviceWindow(7);
    seven->show();
    testsupport::StdoutCapture out;
    tracker.windowDidBecomeKey(seven->windowHandle());
    EXPECT_EQ(tracker.activeDeviceID(), 7);
    EXPECT_THAT(out.Lines().back(), ::testing::EndsWith(" 🔄 自动切换到设备: 7"));

    // The property may sit on the QWindow too.
    QWindow window;
    window.setProperty(WindowActiveManager::kDeviceIdProperty, 8);
    tracker.windowDidBecomeKey(&window);
    EXPECT_EQ(tracker.activeDeviceID(), 8);

    // Through the application's focus changes.
    auto nine = deviceWindow(9);
    nine->show();
    nine->activateWindow();
    // Set explicitly, so that the focus change does not depend on a window manager granting the
    // request above.
    QApplication::setActiveWindow(nine.get());
    // The focus change arrives as an event. The loop stops as soon as the tracker has seen it and
    // gives up after 50 rounds, leaving the verdict to the check below.
    for (int i = 0; i < 50 && tracker.activeDeviceID() != 9; ++i) {
        QApplication::processEvents();
    }
    EXPECT_EQ(tracker.activeDeviceID(), 9);
}

}  // namespace
