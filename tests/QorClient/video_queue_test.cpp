// The queue from the demultiplexer to the video view when decoding cannot keep up: a real
// TransStream feeding a real view, whose decoding is held up at will. The queue never grows past
// its bound, what waits in it and everything up to the next key frame is dropped, one key frame
// is asked for per episode, and the picture resumes at the key frame.
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "QorDeviceVideoView.h"
#include "QorVideoViewCore.h"
#include "demux_support.h"
#include "main_pump.h"
#include "qor_sdk_double.h"

using namespace demux_test;
using media_gen::VideoCodec;
using namespace std::chrono_literals;

namespace {

int PictureNumber(const QImage& shown)
{
    QImage gray = shown.convertToFormat(QImage::Format_Grayscale8);
    return media_gen::VideoGenerator::ReadPatternNumber(gray.constBits(), static_cast<int>(gray.bytesPerLine()),
                                                        gray.width(), gray.height());
}

// The view's own delegate behind a gate: a closed gate holds the decoding queue inside the next
// sample, as a decoder starved of CPU would. Records the picture numbers handed to decoding.
class HeldDecoder : public QorDeviceVideoDelegate {
public:
    explicit HeldDecoder(std::shared_ptr<QorDeviceVideoDelegate> view) : view_(std::move(view)) {}

    void videoFormatDesc(const std::shared_ptr<const VideoFormatDesc>& desc) override
    {
        {
            std::unique_lock lock(mutex_);
            if (holdDescriptions_) {
                ++enteredDescriptions_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return open_; });
            }
        }
        view_->videoFormatDesc(desc);
    }
    void videoSize(const QorSizeObc& size, const QorSizeObc& display) override { view_->videoSize(size, display); }
    int32_t videoSampleBuffer(const std::shared_ptr<const VideoSample>& sample) override
    {
        {
            std::unique_lock lock(mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
            decoded.push_back(sample->ptsMs);
        }
        return view_->videoSampleBuffer(sample);
    }

    void close(bool descriptionsToo = false)
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        holdDescriptions_ = descriptionsToo;
    }
    bool waitEnteredDescription()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return enteredDescriptions_ > 0; });
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until the queue is inside its `n`th sample.
    bool waitEntered(int n)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return entered_ >= n; });
    }
    std::vector<int64_t> takeDecoded()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(decoded, {});
    }

private:
    std::shared_ptr<QorDeviceVideoDelegate> view_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    bool holdDescriptions_ = false;
    int entered_ = 0;
    int enteredDescriptions_ = 0;
    std::vector<int64_t> decoded;
};

class VideoQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        qor_double::Reset();
        view.resize(320, 240);
        view.show();
        held = std::make_shared<HeldDecoder>(view.videoDelegate());
        stream = TransStream::create([this] { return now.load(); });
        stream->configResetVideo([this] { ++keyFrameRequests; });
        QorStreamInfo info = Info(0);
        stream->configSteamInfo(&info);
        stream->setVideoDelegate(held);
    }
    void TearDown() override
    {
        held->open();
        stream->waitIdle();
        PumpMainQueue();
    }

    // Feeds pictures [from, to); the queue never holds more than its capacity meanwhile.
    void FeedRange(int from, int to)
    {
        for (int i = from; i < to; ++i) {
            Feed(*stream, frames[static_cast<size_t>(i)]);
            ASSERT_LE(stream->queuedSamples(), TransStream::kQueueCapacity) << "after picture " << i;
        }
    }
    std::vector<int64_t> Pts(int from, int to)
    {
        std::vector<int64_t> out;
        for (int i = from; i < to; ++i) {
            out.push_back(frames[static_cast<size_t>(i)].pts_ms);
        }
        return out;
    }

    QorDeviceVideoView view;
    std::shared_ptr<HeldDecoder> held;
    std::shared_ptr<TransStream> stream;
    void Advance(std::chrono::steady_clock::duration d) { now.store(now.load() + d); }
    // Read on the video queue too.
    std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point(std::chrono::hours(1))};
    std::atomic<int> keyFrameRequests{0};
    // Key frames at 0, 30, 60 and 90.
    std::vector<media_gen::VideoFrame> frames =
        media_gen::VideoGenerator({.codec = VideoCodec::H264, .width = 320, .height = 240, .gop = 30}).Take(91);
};

}  // namespace

TEST_F(VideoQueue, DecodingThatKeepsUpNeverDrops)
{
    for (int i = 0; i < 30; ++i) {
        Feed(*stream, frames[static_cast<size_t>(i)]);
        stream->waitIdle();
    }
    EXPECT_EQ(held->takeDecoded(), Pts(0, 30));
    EXPECT_EQ(stream->overloadEpisodes(), 0u);
    EXPECT_EQ(keyFrameRequests, 0);
}

TEST_F(VideoQueue, ASampleWaitingTooLongDropsToTheNextKeyFrameAskingForItOnce)
{
    // The new sink waits for a key frame and asks for one; the episode below asks again at once.
    FeedRange(31, 32);
    stream->waitIdle();
    ASSERT_EQ(keyFrameRequests, 1);
    keyFrameRequests = 0;
    FeedRange(0, 1);
    stream->waitIdle();
    held->close();
    FeedRange(1, 2);
    ASSERT_TRUE(held->waitEntered(2));
    // Picture 1 is being decoded; a burst waits behind it, as long as none has waited too long.
    FeedRange(2, 10);
    Advance(TransStream::kMaxQueueDelay - 1ms);
    FeedRange(10, 11);
    EXPECT_EQ(stream->queuedSamples(), 9);
    EXPECT_EQ(stream->overloadEpisodes(), 0u) << "picture 2 has waited 99 ms";
    Advance(1ms);
    FeedRange(11, 30);
    EXPECT_EQ(stream->overloadEpisodes(), 1u);
    EXPECT_EQ(stream->queuedSamples(), 9);

    held->open();
    stream->waitIdle();
    EXPECT_EQ(held->takeDecoded(), Pts(0, 2)) << "what waited and what came later is dropped unseen";
    EXPECT_EQ(stream->queuedSamples(), 0);
    EXPECT_EQ(stream->overloadDrops(), 28u);
    EXPECT_EQ(keyFrameRequests, 1);

    // The key frame asked for: decoding resumes with it and what follows.
    for (int i = 30; i < 40; ++i) {
        Feed(*stream, frames[static_cast<size_t>(i)]);
        stream->waitIdle();
    }
    EXPECT_EQ(held->takeDecoded(), Pts(30, 40));
    EXPECT_EQ(keyFrameRequests, 1) << "one request per episode";
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(PictureNumber(view.currentFrame()), 39);
    const auto lines = qor_double::LogLines(3);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "video decoding behind: dropping to the next key frame"), 1);
}

TEST_F(VideoQueue, AKeyFrameThatDoesNotComeIsAskedForAgainAfterTwoSeconds)
{
    FeedRange(0, 1);
    stream->waitIdle();
    held->close();
    FeedRange(1, 3);
    ASSERT_TRUE(held->waitEntered(2));
    Advance(TransStream::kMaxQueueDelay);
    FeedRange(3, 4);  // the episode starts
    held->open();
    stream->waitIdle();
    ASSERT_EQ(keyFrameRequests, 1);

    // Later non-key pictures keep being dropped; the request is repeated at 2 s, not before.
    Advance(TransStream::kIdrInterval - 1ms);
    FeedRange(4, 12);
    stream->waitIdle();
    EXPECT_EQ(keyFrameRequests, 1);
    Advance(1ms);
    FeedRange(12, 13);
    stream->waitIdle();
    EXPECT_EQ(keyFrameRequests, 2);
    FeedRange(13, 29);
    stream->waitIdle();
    EXPECT_EQ(keyFrameRequests, 2);
    EXPECT_EQ(held->takeDecoded(), Pts(0, 2));
    FeedRange(30, 31);
    stream->waitIdle();
    EXPECT_EQ(held->takeDecoded(), Pts(30, 31));
}

TEST_F(VideoQueue, AKeyFrameFindingTheQueueBehindMakesWhatWaitsStale)
{
    // Pictures 21..25 wait behind a held decode for too long; the key frame 30 enters at once
    // and the ones before it are never decoded (they would only be shown late).
    for (int i = 0; i < 20; ++i) {
        Feed(*stream, frames[static_cast<size_t>(i)]);
        stream->waitIdle();
    }
    held->takeDecoded();
    held->close();
    FeedRange(20, 21);
    ASSERT_TRUE(held->waitEntered(21));
    FeedRange(21, 26);
    Advance(TransStream::kMaxQueueDelay);
    FeedRange(30, 35);
    EXPECT_EQ(stream->queuedSamples(), 10) << "the stale ones leave as decoding resumes";
    held->open();
    stream->waitIdle();
    std::vector<int64_t> want = Pts(20, 21);
    for (int64_t p : Pts(30, 35)) {
        want.push_back(p);
    }
    EXPECT_EQ(held->takeDecoded(), want);
    EXPECT_EQ(keyFrameRequests, 0);
    EXPECT_EQ(stream->overloadEpisodes(), 0u);
}

TEST_F(VideoQueue, ADecoderThatHasStoppedHoldsTheQueueAtItsCapacityEvenForKeyFrames)
{
    const int capacity = TransStream::kQueueCapacity;
    held->close();
    FeedRange(0, 1);
    ASSERT_TRUE(held->waitEntered(1));
    // A burst fills the queue at once (the key frame 30 among it): 1..32 wait, 33 finds no room
    // and starts an episode.
    FeedRange(1, 1 + capacity);
    EXPECT_EQ(stream->overloadEpisodes(), 0u);
    FeedRange(1 + capacity, 60);
    EXPECT_EQ(stream->overloadEpisodes(), 1u);
    EXPECT_EQ(stream->queuedSamples(), capacity);
    // The key frame 60 finds no room either; the episode goes on.
    FeedRange(60, 70);
    EXPECT_EQ(stream->queuedSamples(), capacity);
    EXPECT_EQ(stream->overloadEpisodes(), 1u);

    held->open();
    stream->waitIdle();
    EXPECT_EQ(held->takeDecoded(), Pts(0, 1));
    EXPECT_EQ(keyFrameRequests, 1);
    // Nothing got in after the dropped key frame; the request is repeated after 2 s.
    Advance(TransStream::kIdrInterval);
    FeedRange(70, 71);
    stream->waitIdle();
    EXPECT_EQ(keyFrameRequests, 2);
    EXPECT_TRUE(held->takeDecoded().empty());
    FeedRange(90, 91);
    stream->waitIdle();
    EXPECT_EQ(held->takeDecoded(), Pts(90, 91));
}

TEST_F(VideoQueue, TheTimeADecoderTakesToStartIsNoFallingBehind)
{
    // The sink sits in the first description (a decoder starting up) for half a second.
    held->close(true);
    FeedRange(0, 1);
    ASSERT_TRUE(held->waitEnteredDescription());
    FeedRange(1, 10);
    Advance(500ms);
    FeedRange(10, 20);
    EXPECT_EQ(stream->overloadEpisodes(), 0u);
    held->open();
    stream->waitIdle();
    EXPECT_EQ(held->takeDecoded(), Pts(0, 20)) << "the pictures behind it are late, not lost";

    // Nor is the time a key frame takes (a new decoder's first picture is slow).
    held->close();
    FeedRange(30, 31);
    ASSERT_TRUE(held->waitEntered(21));
    FeedRange(31, 35);
    Advance(500ms);
    FeedRange(35, 36);
    EXPECT_EQ(stream->overloadEpisodes(), 0u);
    held->open();
    stream->waitIdle();
    EXPECT_EQ(held->takeDecoded(), Pts(30, 36));
    EXPECT_EQ(keyFrameRequests, 0);

    // After them, a sample 100 ms behind is behind again.
    held->close();
    FeedRange(36, 38);
    ASSERT_TRUE(held->waitEntered(27));
    Advance(TransStream::kMaxQueueDelay);
    FeedRange(38, 39);
    EXPECT_EQ(stream->overloadEpisodes(), 1u);
}
