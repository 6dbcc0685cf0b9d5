// The render view: decoded frames through its render queue, paced by their time stamps.
#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CloudPhoneRenderView.h"
#include "VideoFormatDesc.h"
#include "main_pump.h"

namespace {

// Every pixel gets the same colour, so a test can name the picture on screen from a single pixel.
// ptsMs is in milliseconds, while the layer's timebase is in seconds.
std::shared_ptr<const CloudPhoneDecodedFrame> Frame(int64_t ptsMs, QColor colour = Qt::red)
{
    auto frame = std::make_shared<CloudPhoneDecodedFrame>();
    frame->image = QImage(8, 8, QImage::Format_RGB32);
    frame->image.fill(colour);
    frame->ptsMs = ptsMs;
    return frame;
}

class RenderViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The view's clock is the fixture's now, read afresh on each call, so time stands still
        // until a test assigns it.
        view = std::make_unique<CloudPhoneRenderView>(nullptr, [this] { return now.load(); });
        view->onFirstFrameRendered = [this] { ++firstFrames; };
    }

    std::atomic<double> now{100.0};
    int firstFrames = 0;
    // Declared last and so destroyed first: the callbacks given to the view reach now and
    // firstFrames through this.
    std::unique_ptr<CloudPhoneRenderView> view;
};

QColor Shown(CloudPhoneRenderView& view)
{
    return view.displayLayer().image().isNull() ? QColor() : view.displayLayer().image().pixelColor(0, 0);
}

}  // namespace

TEST_F(RenderViewTest, AnswersZeroForAFrameAndMinusOneForNone)
{
    EXPECT_EQ(view->videoSampleBuffer(nullptr), -1);
    auto invalid = std::make_shared<CloudPhoneDecodedFrame>();  // no picture: taken, then dropped
    EXPECT_EQ(view->videoSampleBuffer(invalid), 0);
    auto unready = std::make_shared<CloudPhoneDecodedFrame>(*Frame(0));
    unready->dataReady = false;
    EXPECT_EQ(view->videoSampleBuffer(unready), 0);
    // Both frames were accepted with 0, so their queued work has to run before the checks that
    // nothing was shown; checking at once could pass too early.
    ASSERT_TRUE(PumpUntil([&] { return platform::MainExecutor::Pending() == 0; }));
    PumpMainQueue();
    EXPECT_TRUE(view->isFirstFrame());
    EXPECT_TRUE(view->needSetTimeBase());
    EXPECT_EQ(firstFrames, 0);
}

TEST_F(RenderViewTest, FramesAreShownWhenTheTimebaseReachesThem)
{
    std::thread([&] { view->videoSampleBuffer(Frame(1000, Qt::red)); }).join();  // any thread
    ASSERT_TRUE(PumpUntil([&] { return firstFrames == 1; }));
    EXPECT_FALSE(view->isFirstFrame());
    EXPECT_FALSE(view->needSetTimeBase());
    // 1000 ms is 1.0 s while now is 100.0, so from here the timebase reads now - 99.
    EXPECT_DOUBLE_EQ(view->displayLayer().timebaseTime(), 1.0);  // started at the frame's own time
    EXPECT_EQ(Shown(*view), QColor(Qt::red));

    view->videoSampleBuffer(Frame(1100, Qt::green));
    view->videoSampleBuffer(Frame(1200, Qt::blue));
    // Both frames must have reached the layer first, or red would still show merely because
    // nothing newer had arrived.
    ASSERT_TRUE(PumpUntil([&] { return view->displayLayer().pendingCount() == 2; }));
    EXPECT_EQ(Shown(*view), QColor(Qt::red));
    now = 100.099;  // 1 ms early
    // The condition is never true, so this pumps for the full 20 ms and gives a frame shown too
    // soon the chance to appear.
    PumpUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(Shown(*view), QColor(Qt::red));
    // The timebase is about 1.1001 s, just past green's 1.1 s; the small margin keeps
    // floating-point rounding from leaving it short.
    now = 100.1001;
    ASSERT_TRUE(PumpUntil([&] { return Shown(*view) == QColor(Qt::green); }));
    now = 100.5;  // both late: the newest due frame is the one shown
    ASSERT_TRUE(PumpUntil([&] { return Shown(*view) == QColor(Qt::blue); }));
    EXPECT_EQ(view->displayLayer().pendingCount(), 0u);
    EXPECT_EQ(firstFrames, 1);
}

TEST_F(RenderViewTest, FrameRefusedByAFullLayerRestartsTheTimebaseWithTheNextOne)
{
    view->videoSampleBuffer(Frame(1000));
    // The first frame is shown at once and does not count as pending. These follow at 1100, 1200
    // and so on, and with now fixed none falls due, so they fill the layer exactly.
    for (size_t i = 1; i <= CloudPhoneFrameLayer::kMaxPending; ++i) {
        view->videoSampleBuffer(Frame(1000 + 100 * static_cast<int64_t>(i)));
    }
    ASSERT_TRUE(PumpUntil([&] { return view->displayLayer().pendingCount() == CloudPhoneFrameLayer::kMaxPending; }));
    EXPECT_FALSE(view->needSetTimeBase());
    view->videoSampleBuffer(Frame(5000, Qt::yellow));  // the layer is full: dropped
    ASSERT_TRUE(PumpUntil([&] { return view->needSetTimeBase(); }));
    EXPECT_EQ(view->displayLayer().pendingCount(), CloudPhoneFrameLayer::kMaxPending);

    now = 200.0;  // everything waiting is due and shown
    ASSERT_TRUE(PumpUntil([&] { return view->displayLayer().pendingCount() == 0; }));
    view->videoSampleBuffer(Frame(7000, Qt::green));
    ASSERT_TRUE(PumpUntil([&] { return Shown(*view) == QColor(Qt::green); }));
    EXPECT_FALSE(view->needSetTimeBase());
    // On the old timebase this would read 101.0 (200 - 99); 7.0 shows that it restarted at the new
    // frame's time.
    EXPECT_DOUBLE_EQ(view->displayLayer().timebaseTime(), 7.0);
    EXPECT_EQ(firstFrames, 1);  // the timebase restarts, the first-frame report does not
}

TEST_F(RenderViewTest, NewFormatRearmsTheFirstFrameReport)
{
    view->videoSampleBuffer(Frame(1000));
    ASSERT_TRUE(PumpUntil([&] { return firstFrames == 1; }));
    int status = 0;
    view->videoFormatDesc(VideoFormatDesc::Create(VideoFormatDesc::Codec::H264, {}, {0x67, 1, 2, 3}, {0x68, 1}, &status));
    ASSERT_TRUE(PumpUntil([&] { return view->isFirstFrame(); }));
    EXPECT_TRUE(view->displayLayer().image().isNull());  // flushed with its picture
    EXPECT_FALSE(view->needSetTimeBase());                // the timebase runs on
    // The report comes before the picture: firstFrames reaches 2 while this frame still waits for
    // 1.04 s.
    view->videoSampleBuffer(Frame(1040, Qt::green));
    ASSERT_TRUE(PumpUntil([&] { return firstFrames == 2; }));
    EXPECT_TRUE(view->displayLayer().image().isNull());  // 40 ms ahead of the timebase
    now = 100.0401;
    ASSERT_TRUE(PumpUntil([&] { return Shown(*view) == QColor(Qt::green); }));
}

TEST_F(RenderViewTest, FailedLayerIsResetAndTheFrameDropped)
{
    view->videoSampleBuffer(Frame(1000));
    ASSERT_TRUE(PumpUntil([&] { return firstFrames == 1; }));
    view->displayLayer().markFailed();
    EXPECT_FALSE(view->displayLayer().isReadyForMoreMediaData());
    // This frame meets the failed layer: it is given up, and both flags are armed again for the
    // frame after it.
    view->videoSampleBuffer(Frame(1040, Qt::blue));
    ASSERT_TRUE(PumpUntil([&] { return view->isFirstFrame(); }));
    EXPECT_TRUE(view->needSetTimeBase());
    EXPECT_EQ(view->displayLayer().status(), CloudPhoneFrameLayer::Status::unknown);
    EXPECT_TRUE(view->displayLayer().image().isNull());
    view->videoSampleBuffer(Frame(3000, Qt::green));
    ASSERT_TRUE(PumpUntil([&] { return firstFrames == 2; }));
    EXPECT_DOUBLE_EQ(view->displayLayer().timebaseTime(), 3.0);
}

TEST_F(RenderViewTest, KeyFrameFromTheFirstAttachment)
{
    // Only the first element counts. It must be an object, and the frame is a key frame unless
    // that object has NotSync true; the last row's second element changes nothing.
    const std::pair<std::optional<nlohmann::json>, bool> cases[] = {
        {std::nullopt, false},
        {nlohmann::json::array(), false},
        {nlohmann::json::object(), false},  // not an array
        {nlohmann::json::array({1}), false},
        {nlohmann::json::array({nlohmann::json::object()}), true},
        {nlohmann::json::array({{{"DependsOnOthers", false}}}), true},
        {nlohmann::json::array({{{"NotSync", true}}}), false},
        {nlohmann::json::array({nlohmann::json::object(), {{"NotSync", true}}}), true},
    };
    for (const auto& [attachments, key] : cases) {
        CloudPhoneDecodedFrame frame;
        frame.attachments = attachments;
        EXPECT_EQ(CloudPhoneRenderView::isKeyFrame(frame), key) << (attachments ? attachments->dump() : "none");
    }
}

TEST_F(RenderViewTest, FramesInFlightWhenTheViewGoesAreDropped)
{
    // Nothing pumps the main queue during these calls, so work for the frames is still waiting
    // when the view is destroyed. It must then neither reach the view nor raise the first-frame
    // callback.
    for (int i = 0; i < 50; ++i) {
        view->videoSampleBuffer(Frame(1000 + i));
    }
    view->videoFormatDesc(nullptr);
    view.reset();
    EXPECT_TRUE(PumpMainQueue());
    EXPECT_EQ(firstFrames, 0);
}
