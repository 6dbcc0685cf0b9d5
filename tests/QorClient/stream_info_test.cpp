// The device's tracking of the video description it receives: the log lines (captured by the C
// interface double's WriteLog_Direct) and the announcements on the main queue.
#include <gtest/gtest.h>

#include <thread>

#include "QorCallbackRegistry.h"
#include "QorDevice.h"
#include "QorDeviceRealPlayDelegate.h"
#include "main_pump.h"
#include "qor_sdk_double.h"

namespace {

// Keeps what it is told, for the test to read after a pump. The flag is the answer for whichever
// method is asked about, so false gives a delegate that lacks the message.
class RecordingPlay : public QorDeviceRealPlayDelegate {
public:
    explicit RecordingPlay(bool implemented = true) : implemented_(implemented) {}
    bool implements(Method) const override { return implemented_; }
    void onRealPlayVideoStreamInfoChanged(const std::shared_ptr<QorDevice>& device, const QorStreamVideoInfoObc& info) override
    {
        on_main = platform::MainExecutor::IsMainThread();
        devices.push_back(device);
        infos.push_back(info);
    }
    bool implemented_;
    bool on_main = false;
    std::vector<std::shared_ptr<QorDevice>> devices;
    std::vector<QorStreamVideoInfoObc> infos;
};

// Encoded and original size are the same, so both sizes in a log line agree. The codec text is
// stored as a pointer and must outlive the struct, which string literals do.
QorStreamInfo Video(uint32_t codec_id, const char* codec, uint32_t width = 1080, uint32_t height = 1920)
{
    QorStreamInfo info{};
    info.video.codec_id = codec_id;
    info.video.fps = 30;
    info.video.video_size = {width, height};
    info.video.original_size = {width, height};
    info.video.codec = codec;
    return info;
}

class StreamInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests compare whole lists of log lines, so each starts with a reset double.
        qor_double::Reset();
        QorDeviceParamsObc config;
        config.deviceID = "dev-7";
        device_->setConfig(config);
        device_->setPlayDelegate(play_);
        QorCallbackRegistry::addDevice(device_, device_->notifyCtx());
    }
    void TearDown() override
    {
        device_->close();
        PumpMainQueue();
    }
    // As the stream-information callback does on velmo's media thread: inside the registry lock,
    // under the device lock.
    void Deliver(const QorStreamInfo& info)
    {
        // The join ends the comparison before this returns, and keeps the borrowed description
        // valid throughout. An announcement is then queued but not yet delivered.
        std::thread([&] {
            QorCallbackRegistry::doDeviceCallbalckNoMain(device_->notifyCtx(), [&](const std::shared_ptr<QorDevice>& d) {
                std::lock_guard lock(d->lock());
                d->notifyVideoStreamInfoIfChanged(&info);
            });
        }).join();
    }
    // Here level 1 holds the "unchanged" and "dropped" lines, level 2 the "cached", "changed" and
    // "delegate missing" ones, and level 3 the unknown codec.
    std::vector<std::string> Lines(int level) { return qor_double::LogLines(level); }

    std::shared_ptr<QorDevice> device_ = std::make_shared<QorDevice>();
    std::shared_ptr<RecordingPlay> play_ = std::make_shared<RecordingPlay>();
};

}  // namespace

TEST_F(StreamInfo, FirstIsCachedSameIsUnchangedDifferentIsAnnouncedOnMain)
{
    // The first description has nothing to differ from: it becomes the reference for later ones
    // and the delegate hears nothing.
    Deliver(Video(0, "avc1.640028"));
    PumpMainQueue();
    EXPECT_EQ(Lines(2), (std::vector<std::string>{
                            "stream-info initial cached device:dev-7 h264 encode:1080*1920 display:1080*1920 fps:30 codec:avc1.640028"}));
    EXPECT_TRUE(play_->infos.empty());

    Deliver(Video(0, "avc1.640028"));
    PumpMainQueue();
    EXPECT_EQ(Lines(1), (std::vector<std::string>{
                            "stream-info unchanged device:dev-7 h264 encode:1080*1920 display:1080*1920 fps:30 codec:avc1.640028"}));
    EXPECT_TRUE(play_->infos.empty());

    // Differs only in letter case: a change.
    Deliver(Video(0, "AVC1.640028"));
    EXPECT_TRUE(play_->infos.empty()) << "delivered on the main queue, not inline";
    PumpMainQueue();
    // Three deliveries give one announcement: cached, unchanged, changed.
    ASSERT_EQ(play_->infos.size(), 1u);
    EXPECT_TRUE(play_->on_main);
    EXPECT_EQ(play_->devices[0], device_);
    EXPECT_EQ(play_->infos[0].codec, std::optional<std::string>("AVC1.640028"));
    EXPECT_EQ(play_->infos[0].encodeSize, QorSizeObc(1080, 1920));
    EXPECT_EQ(Lines(2).back(),
              "stream-info changed device:dev-7 old:h264 encode:1080*1920 display:1080*1920 fps:30 codec:avc1.640028 "
              "new:h264 encode:1080*1920 display:1080*1920 fps:30 codec:AVC1.640028");
}

TEST_F(StreamInfo, EmptyCodecTextEqualsNone)
{
    // Three forms of no codec text: empty, null and unreadable bytes. The first is cached and the
    // other two compare equal to it, hence two "unchanged" lines and no announcement.
    Deliver(Video(1, ""));
    Deliver(Video(1, nullptr));
    Deliver(Video(1, "\xff\xfe"));  // not UTF-8: read as ""
    PumpMainQueue();
    EXPECT_TRUE(play_->infos.empty());
    EXPECT_EQ(Lines(1).size(), 2u);
    EXPECT_EQ(Lines(1)[0], "stream-info unchanged device:dev-7 h265 encode:1080*1920 display:1080*1920 fps:30 codec:");
}

// A change posted just before play stops (stop invalidates under the device lock) reaches nobody.
TEST_F(StreamInfo, ChangePostedBeforeStopIsDropped)
{
    Deliver(Video(0, "a"));
    // Differs from "a", so an announcement is queued with the current generation, 0. It must not
    // be pumped before the stop below.
    Deliver(Video(0, "b"));
    {
        std::lock_guard lock(device_->lock());
        // Raises the generation to 1, so the queued announcement with its 0 no longer matches. The
        // device lock keeps a delivery from coming between this and the stop flag.
        device_->invalidateCachedVideoStreamInfo();
        device_->setStop(true);
    }
    PumpMainQueue();
    EXPECT_TRUE(play_->infos.empty());
    EXPECT_EQ(Lines(1).back(), "stream-info callback dropped device:dev-7 generation:0 current:1");

    // After a new start the next description is only cached again.
    {
        std::lock_guard lock(device_->lock());
        // Raises the generation to 2 and forgets the reference, so "c" is cached as a first
        // description although it differs from "b".
        device_->invalidateCachedVideoStreamInfo();
        device_->setStop(false);
    }
    Deliver(Video(0, "c"));
    PumpMainQueue();
    EXPECT_TRUE(play_->infos.empty());
    EXPECT_EQ(Lines(2).back(),
              "stream-info initial cached device:dev-7 h264 encode:1080*1920 display:1080*1920 fps:30 codec:c");

    // Stopped without a new generation: dropped as well.
    Deliver(Video(0, "d"));
    {
        std::lock_guard lock(device_->lock());
        // The announcement of "d" carries generation 2, which is still current, so only the stop
        // flag can drop it. This shows that both conditions are checked on delivery.
        device_->setStop(true);
    }
    PumpMainQueue();
    EXPECT_TRUE(play_->infos.empty());
    EXPECT_EQ(Lines(1).back(), "stream-info callback dropped device:dev-7 generation:2 current:2");
}

TEST_F(StreamInfo, UnknownCodecReadsAsH264)
{
    Deliver(Video(7, "x"));
    EXPECT_EQ(Lines(3), (std::vector<std::string>{"stream-info unknown video codec:7, treat as h264"}));
    EXPECT_EQ(Lines(2).back(), "stream-info initial cached device:dev-7 h264 encode:1080*1920 display:1080*1920 fps:30 codec:x");
    // The kept description already says h264 in place of codec 7, so codec 0 compares equal and
    // gives an "unchanged" line.
    QorStreamInfo same_as_h264 = Video(0, "x");
    Deliver(same_as_h264);
    EXPECT_EQ(Lines(1).size(), 1u) << "codec 7 and codec 0 describe the same stream";
    EXPECT_EQ(QorDevice::videoStreamInfoDescription(nullptr), "<nil>");
}

TEST_F(StreamInfo, MissingDelegateMessageStillReplacesTheReference)
{
    auto lacking = std::make_shared<RecordingPlay>(false);
    device_->setPlayDelegate(lacking);
    // The first is cached. The second has another size, but the delegate lacks the message. The
    // third equals the second and is logged as unchanged, which shows that the second became the
    // reference; otherwise it would count as one more change.
    Deliver(Video(0, "a"));
    Deliver(Video(0, "a", 720, 1280));
    Deliver(Video(0, "a", 720, 1280));
    PumpMainQueue();
    EXPECT_TRUE(lacking->infos.empty());
    EXPECT_EQ(Lines(2).back(),
              "stream-info delegate missing device:dev-7 info:h264 encode:720*1280 display:720*1280 fps:30 codec:a");
    EXPECT_EQ(Lines(1), (std::vector<std::string>{
                            "stream-info unchanged device:dev-7 h264 encode:720*1280 display:720*1280 fps:30 codec:a"}));
}
