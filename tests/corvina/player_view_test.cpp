// The player view over the recording fake's video view: layering, rotation, first frame.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <thread>

#include "CloudPhonePlayerView.h"
#include "CloudPhoneTouchView.h"
#include "MainExecutor.h"
#include "ViewRotation.h"
#include "main_pump.h"
#include "recording_cloud_phone_library.h"

using testsupport::FakeVideoView;
using testsupport::RecordingCloudPhoneLibrary;

namespace {

// The device picture: four quadrants of different colours, so a turn and a mirror differ.
QImage QuadrantPicture()
{
    // The new image's pixels are uninitialised, so the four 100x200 rectangles must together cover
    // all of its 200x400.
    QImage image(200, 400, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, 100, 200, Qt::red);        // top-left
    painter.fillRect(100, 0, 100, 200, Qt::green);    // top-right
    painter.fillRect(0, 200, 100, 200, Qt::blue);     // bottom-left
    painter.fillRect(100, 200, 100, 200, Qt::yellow); // bottom-right
    return image;
}

// Gives the colour QuadrantPicture has at a point whose coordinates run from 0 to 1 across the
// upright picture; exactly 0.5 counts as right or bottom. (0.25, 0.75) is left and bottom, so
// blue. A change to the picture's quadrants has to be made here too.
QColor ColourAt(QPointF normalized)
{
    const bool right = normalized.x() >= 0.5;
    const bool bottom = normalized.y() >= 0.5;
    return bottom ? (right ? Qt::yellow : Qt::blue) : (right ? Qt::green : Qt::red);
}

class PlayerViewTest : public ::testing::Test {
protected:
    // The cast is unchecked: it relies on the recording library having supplied a FakeVideoView as
    // the player's render view, and on the player still being alive.
    FakeVideoView& video() { return static_cast<FakeVideoView&>(player->renderView()); }

    // Declared before the player because members are built in order and destroyed in reverse: the
    // library exists when the player's constructor takes it and outlives the player.
    RecordingCloudPhoneLibrary library;
    std::unique_ptr<CloudPhonePlayerView> player =
        std::make_unique<CloudPhonePlayerView>(std::string("uuid-7"), library);
};

}  // namespace

// Both child views fill the player, so the widget found at its centre, (150, 300) of 300x600,
// shows which of them is on top.
TEST_F(PlayerViewTest, CarriesItsIdentifierAndLaysTheTouchViewOnTop)
{
    EXPECT_EQ(player->objectName(), "uuid-7");
    // The whole list is compared, so a second view or any other recorded call during construction
    // fails as well.
    EXPECT_EQ(library.calls, (std::vector<std::string>{"makeVideoView"}));
    player->resize(300, 600);
    player->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(player.get()));
    EXPECT_EQ(player->childAt(150, 300), &player->touchView());
    EXPECT_EQ(player->touchView().geometry(), player->rect());
    EXPECT_EQ(player->renderView().geometry(), player->rect());
    EXPECT_FALSE(player->isLandscape());
    EXPECT_EQ(player->currentRotationDegrees(), 0);
}

TEST_F(PlayerViewTest, ApplyRotationTurnsPictureAndTouches)
{
    struct Case {
        double angle;
        bool landscape;
    };
    // -270 and 90 are the same turn, but the angle must read back as it was given. 45 is a turn
    // that does not count as landscape, and the closing 0 follows other turns, so it has something
    // to undo.
    const Case cases[] = {{90, true}, {-270, true}, {270, true}, {-90, true}, {180, false}, {45, false}, {0, false}};
    for (const auto& c : cases) {
        // Nothing pumps the queue before the checks: a call from this thread has to take effect
        // before it returns.
        player->applyRotation(c.angle);
        EXPECT_EQ(player->isLandscape(), c.landscape) << c.angle;
        EXPECT_EQ(player->currentRotationDegrees(), c.angle);
        EXPECT_EQ(video().rotationDegrees(), c.angle);
        EXPECT_EQ(player->touchView().rotationDegrees(), c.angle);
        // 0 restores the identity rather than turning by 0.
        EXPECT_EQ(ViewRotation::rotationDegrees(&player->renderView()), c.angle);
        EXPECT_EQ(ViewRotation::rotationDegrees(&player->touchView()), c.angle);
    }
}

TEST_F(PlayerViewTest, TurnedPictureFillsThePlayerAndAgreesWithTheTouches)
{
    video().showFrame(QuadrantPicture());
    for (const double angle : {0.0, 90.0, -270.0, 180.0, 270.0}) {
        const bool landscape = angle == 90 || angle == 270 || angle == -270;
        // The player takes the shape of the turned 200x400 picture, so the picture can fill it
        // without bars.
        player->resize(landscape ? QSize(400, 200) : QSize(200, 400));
        player->applyRotation(angle);
        const QImage shot = player->grab().toImage();
        ASSERT_EQ(shot.size(), player->size());
        // Every corner is picture, not background: the turned picture covers the player.
        for (const QPoint corner : {QPoint(1, 1), QPoint(shot.width() - 2, 1), QPoint(1, shot.height() - 2),
                                    QPoint(shot.width() - 2, shot.height() - 2)}) {
            // Black is none of the four quadrant colours, so a black corner can only be something
            // other than the picture.
            EXPECT_NE(shot.pixelColor(corner), QColor(Qt::black)) << angle;
        }
        // What is painted under a point is the part of the picture its touch lands on.
        for (const QPoint p : {QPoint(shot.width() / 4, shot.height() / 4), QPoint(3 * shot.width() / 4, shot.height() / 4),
                               QPoint(shot.width() / 4, 3 * shot.height() / 4),
                               QPoint(3 * shot.width() / 4, 3 * shot.height() / 4)}) {
            // The expected colour comes from the touch mapping and the actual one from the
            // painting. The points are the centres of the player's quarters, far from the colour
            // borders, where scaling could blend pixels.
            const QPointF touch = player->touchView().normalizedPoint(player->touchView().fromQtPoint(p));
            EXPECT_EQ(shot.pixelColor(p), ColourAt(touch)) << angle << " at " << p.x() << "," << p.y();
        }
    }
    // 90: the picture's top edge lies along the player's left side, its top-left corner at the bottom.
    player->resize(400, 200);
    // The loop above only proves that painting and touches agree; both turned the wrong way would
    // still pass. These fixed points settle the direction: a counter-clockwise quarter turn brings
    // the red top-left quadrant to the bottom left, around (100, 150) of 400x200.
    player->applyRotation(90);
    const QImage shot = player->grab().toImage();
    EXPECT_EQ(shot.pixelColor(100, 150), QColor(Qt::red));
    EXPECT_EQ(shot.pixelColor(100, 50), QColor(Qt::green));
    EXPECT_EQ(shot.pixelColor(300, 150), QColor(Qt::blue));
}

TEST_F(PlayerViewTest, RotationFromAnotherThreadWaitsForTheMainQueue)
{
    // Compared as a difference, since turns may already have been counted while the player was
    // built.
    const int before = video().rotationCalls();
    // The join makes sure the call has returned, so an unchanged player below means the turn is
    // queued, not merely late.
    std::thread([&] { player->applyRotation(90); }).join();
    EXPECT_FALSE(player->isLandscape());
    EXPECT_EQ(video().rotationCalls(), before);
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_TRUE(player->isLandscape());
    EXPECT_EQ(video().rotationDegrees(), 90);

    // A player gone before the queue runs: nothing happens.
    std::thread([&] { player->applyRotation(180); }).join();
    // Destroys the player while its turn is still queued. video() must not be used after this, so
    // the test can only check that the pump succeeds.
    player.reset();
    EXPECT_TRUE(PumpMainQueue());
}

TEST_F(PlayerViewTest, LandscapeResizeReappliesOnceAfterTheResize)
{
    player->resize(200, 400);
    player->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(player.get()));
    // Drains whatever showing and the first resize queued, so that it is not counted against the
    // resize below.
    PumpMainQueue();
    const int portrait = video().rotationCalls();
    player->resize(220, 420);
    PumpMainQueue();
    EXPECT_EQ(video().rotationCalls(), portrait);  // portrait: nothing re-applied

    player->applyRotation(90);
    // Whatever the turn itself queued has to run before the new baseline is taken.
    PumpMainQueue();
    const int start = video().rotationCalls();
    player->resize(400, 200);
    EXPECT_EQ(video().rotationCalls(), start);  // after the resize, not inside it
    PumpMainQueue();
    EXPECT_EQ(video().rotationCalls(), start + 1);
    EXPECT_EQ(video().rotationDegrees(), 90);
    // A second landscape resize must bring its own single re-application: the first one does not
    // use the mechanism up.
    player->resize(500, 250);
    PumpMainQueue();
    EXPECT_EQ(video().rotationCalls(), start + 2);
}

TEST_F(PlayerViewTest, FirstFrameReportedOnceOnTheMainThreadWithTheIdentifier)
{
    std::vector<std::optional<std::string>> reports;
    bool onMain = false;
    // Set before the first frame is shown, as the report comes only once.
    player->onFirstVideoFrameReceived = [&](const std::optional<std::string>& uuid) {
        reports.push_back(uuid);
        onMain = platform::MainExecutor::IsMainThread();
    };
    video().showFrame(QuadrantPicture());
    EXPECT_TRUE(reports.empty());  // asynchronous
    PumpMainQueue();
    // This frame comes after the first report was delivered, so a count of one below shows that
    // later frames are not reported.
    video().showFrame(QuadrantPicture());
    PumpMainQueue();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "uuid-7");
    EXPECT_TRUE(onMain);

    // Player gone between the frame and the report: nothing, and no crash.
    auto second = std::make_unique<CloudPhonePlayerView>(std::nullopt, library);
    int late = 0;
    second->onFirstVideoFrameReceived = [&](const std::optional<std::string>&) { ++late; };
    static_cast<FakeVideoView&>(second->renderView()).showFrame(QuadrantPicture());
    // The report is already queued when the player goes. The counter lives outside the player, so
    // a late call would still be seen.
    second.reset();
    PumpMainQueue();
    EXPECT_EQ(late, 0);
}

TEST_F(PlayerViewTest, PinToSuperviewFollowsTheParent)
{
    player->pinToSuperview();  // no parent: nothing
    QWidget container;
    container.resize(320, 640);
    // The container owns this player as its Qt parent and deletes it at the end of the test; the
    // library, a fixture member, is still there then.
    auto* pinned = new CloudPhonePlayerView(std::nullopt, library, &container);
    pinned->pinToSuperview();
    // Pinning twice must leave the same geometry as pinning once.
    pinned->pinToSuperview();
    EXPECT_EQ(pinned->geometry(), container.rect());
    // Qt holds back the resize event of a hidden widget until it is shown, so the container has to
    // be visible for the resize below to reach the player at once.
    container.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&container));
    container.resize(640, 320);
    EXPECT_EQ(pinned->geometry(), QRect(0, 0, 640, 320));
    EXPECT_EQ(pinned->touchView().geometry(), QRect(0, 0, 640, 320));
}
