/*
 * Tests that drive QorCamera with generated, numbered pictures and check the H.264 that reaches
 * its video block. A fake source thread sets a shared clock value and hands over each picture; the
 * camera reads that value through its clock callback, and the block stores copies of the output
 * under a mutex. The stored output is then decoded with libavcodec and the numbers are read back,
 * which shows order, drops and rotation. The source thread reads the plan without a lock, so a
 * test fills it before starting the camera. The no-camera test uses a default-constructed
 * QorCamera instead, and the last test feeds hand-built units straight to the encoder's unit walk.
 */
#include <gtest/gtest.h>

#include <QCameraDevice>
#include <QMediaDevices>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>

#include "QorCamera.h"
#include "QorH264Encoder.h"
#include "VideoGenerator.h"
#include "pattern_picture.h"
#include "qor_sdk_double.h"
#include "test_files.h"

namespace {

// Generated pictures carrying their number; the test's clock moves to each picture's time before
// the picture is handed over.
struct PatternPlan {
    std::vector<int64_t> times;  // clock value per picture
    int width = 320;
    int height = 240;
    int real_gap_ms = 0;  // wall-clock pause between pictures
    // Atomic because the source thread writes it while the camera's clock callback may read it on
    // another thread.
    std::atomic<int64_t> now{0};
    // Raised after the handler returns, so reaching times.size() means the camera has been given
    // every picture, not that every picture is encoded.
    std::atomic<int> handed{0};
};

// Plays the plan on its own thread. stop_ is never set back, so a stopped source hands over
// nothing if started again; the camera's factory builds a new one on each call instead.
class PatternSource : public QorCameraFrameSource {
public:
    explicit PatternSource(PatternPlan& plan) : plan_(plan) {}
    // Destroying a std::thread that is still joinable ends the process, so the join must happen
    // here even if nobody called stop().
    ~PatternSource() override { stop(); }
    bool start(const QorStreamVideoInfo&, bool, FrameHandler handler, std::string&) override
    {
        // The closure owns the handler but only points at this object and its plan, which is why
        // both must outlive the thread.
        thread_ = std::thread([this, handler = std::move(handler)] {
            for (size_t i = 0; i < plan_.times.size() && !stop_; ++i) {
                PatternPicture picture(static_cast<int>(i), plan_.width, plan_.height);
                plan_.now = plan_.times[i];
                handler(picture.frame);
                ++plan_.handed;
                if (plan_.real_gap_ms > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(plan_.real_gap_ms));
                }
            }
        });
        return true;
    }
    // Can be called twice or without a start, thanks to the joinable check. Once it returns no
    // handler call is running. It must not be called from within the handler, since the thread
    // would then join itself.
    void stop() override
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    PatternPlan& plan_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

struct Encoded {
    QorVideoParam param;
    std::vector<uint8_t> bytes;
};

struct Received {
    std::mutex mutex;
    std::vector<Encoded> frames;
    // The block keeps a pointer to this object, so a Received must outlive the last call of the
    // block. Parameters and bytes are copied, so they can be read after the call returns.
    QorCamera::VideoBlock block()
    {
        return [this](const QorVideoParam* p, const uint8_t* b, uint32_t n) {
            std::lock_guard lock(mutex);
            frames.push_back({*p, std::vector<uint8_t>(b, b + n)});
        };
    }
    size_t size()
    {
        std::lock_guard lock(mutex);
        return frames.size();
    }
};

QorStreamVideoInfo Stream(uint32_t fps, uint32_t w = 320, uint32_t h = 240)
{
    QorStreamVideoInfo info{};
    info.fps = fps;
    info.video_size = {w, h};
    info.original_size = {w, h};
    return info;
}

// Decodes each output with libavcodec and reads the picture number (after turning the picture
// back when `turned`); -1 for an unreadable picture.
std::vector<int> DecodeNumbers(const std::vector<Encoded>& frames, bool turned)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // No flush packet is sent at the end, so a picture the decoder held back for reordering would
    // be missing from the result. Low delay makes it give out each picture at once.
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* pic = av_frame_alloc();
    std::vector<int> numbers;
    for (const Encoded& e : frames) {
        std::vector<uint8_t> data(e.bytes);
        // libavcodec may read past the end of a packet, so zeroed padding is added to the copy;
        // pkt->size below leaves it out.
        data.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        pkt->data = data.data();
        pkt->size = static_cast<int>(e.bytes.size());
        EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
        while (avcodec_receive_frame(ctx, pic) == 0) {
            // Decoder rows can be wider than the picture (linesize), so the pixels are gathered
            // into a tight buffer whose stride is the width.
            std::vector<uint8_t> luma(static_cast<size_t>(pic->width * pic->height));
            for (int r = 0; r < pic->height; ++r) {
                for (int c = 0; c < pic->width; ++c) {
                    const uint8_t px = pic->data[0][r * pic->linesize[0] + c];
                    if (turned) {
                        // Half a turn mirrors both axes: in a 320x240 picture the pixel at row 0,
                        // column 0 lands at row 239, column 319.
                        luma[static_cast<size_t>((pic->height - 1 - r) * pic->width + (pic->width - 1 - c))] = px;
                    } else {
                        luma[static_cast<size_t>(r * pic->width + c)] = px;
                    }
                }
            }
            numbers.push_back(media_gen::VideoGenerator::ReadPatternNumber(luma.data(), pic->width, pic->width,
                                                                            pic->height));
        }
    }
    av_frame_free(&pic);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return numbers;
}

// Wants a four-byte start code at the offset and the given type in the low five bits of the byte
// after it, so 0x67 is type 7. The size check comes first and keeps the reads in range.
bool StartsWithUnit(const std::vector<uint8_t>& b, size_t at, int type)
{
    return b.size() > at + 4 && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 0 && b[at + 3] == 1 &&
           (b[at + 4] & 0x1F) == type;
}

class CameraTest : public ::testing::Test {
protected:
    void SetUp() override { qor_double::Reset(); }
    std::unique_ptr<QorCamera> MakeCamera()
    {
        // Both callbacks use the fixture's plan through this, so a camera must be gone before the
        // fixture is.
        return std::make_unique<QorCamera>([this] { return std::make_unique<PatternSource>(plan_); },
                                           [this] { return plan_.now.load(); });
    }
    // Runs the whole plan through a started camera and returns what reached the block.
    std::vector<Encoded> Run(const QorStreamVideoInfo& info, bool facing)
    {
        auto camera = MakeCamera();
        Received received;
        camera->setOnVideo(received.block());
        camera->start(&info, facing);
        camera->waitIdle();
        // Stopping earlier would cut the plan short, because the source checks its stop flag
        // before each picture. A timeout is recorded as a failure, but the camera is still shut
        // down below.
        EXPECT_TRUE(testsupport::WaitFor([&] { return plan_.handed.load() == static_cast<int>(plan_.times.size()); },
                                         std::chrono::seconds(20)));
        // received is destroyed before camera, so the camera must be stopped and idle before this
        // function returns, or a late block call would write into a dead object.
        camera->stop();
        camera->waitIdle();
        std::lock_guard lock(received.mutex);
        return received.frames;
    }
    PatternPlan plan_;
};

}  // namespace

TEST_F(CameraTest, BackCameraOutputDecodesToThePatternInOrder)
{
    for (int i = 0; i < 70; ++i) {
        // 67 ms is just over the 66 ms frame time at 15 fps, so no picture is dropped. The start
        // at 5000 shows that timestamps count from the first frame: picture 1 gets 5067 - 5000 =
        // 67.
        plan_.times.push_back(5000 + i * 67);
    }
    std::vector<Encoded> out = Run(Stream(15), false);
    ASSERT_EQ(out.size(), 70u);
    // Pictures since the last key frame. With at most 29 between two key frames, 70 pictures need
    // at least three of them.
    int since_key = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const Encoded& e = out[i];
        EXPECT_EQ(e.param.timestamp, static_cast<int64_t>(i) * 67) << i;
        EXPECT_EQ(e.param.rotation, 1);
        EXPECT_EQ(e.param.during, 0);
        EXPECT_EQ(e.param.len, static_cast<int64_t>(e.bytes.size()));
        if (e.param.idr) {
            // 00 00 00 01 SPS, 00 00 00 01 PPS, then the slices.
            ASSERT_TRUE(StartsWithUnit(e.bytes, 0, 7)) << i;
            const uint8_t sc[] = {0, 0, 0, 1};
            // Starts at byte 5, behind the first start code and its type byte, so it finds the
            // second unit and not the first again.
            auto next = std::search(e.bytes.begin() + 5, e.bytes.end(), sc, sc + 4);
            ASSERT_NE(next, e.bytes.end());
            EXPECT_TRUE(StartsWithUnit(e.bytes, static_cast<size_t>(next - e.bytes.begin()), 8)) << i;
            since_key = 0;
        } else {
            EXPECT_TRUE(StartsWithUnit(e.bytes, 0, 1)) << i;
            ++since_key;
        }
        EXPECT_LT(since_key, 30) << "a key frame at least every 2 x fps pictures; at " << i;
    }
    EXPECT_TRUE(out[0].param.idr);
    std::vector<int> numbers = DecodeNumbers(out, false);
    std::vector<int> expected(70);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(numbers, expected);
}

TEST_F(CameraTest, FrontCameraIsTurnedUpsideDown)
{
    for (int i = 0; i < 5; ++i) {
        // The first picture comes at clock 0, so a zero time must not be mistaken for a frame that
        // follows too closely.
        plan_.times.push_back(i * 100);
    }
    std::vector<Encoded> out = Run(Stream(15), true);
    EXPECT_EQ(DecodeNumbers(out, true), (std::vector<int>{0, 1, 2, 3, 4}));
    // Read without turning back, the same output must be unreadable; otherwise the check above
    // would not prove a rotation. That check also ensures this loop has pictures to look at.
    for (int n : DecodeNumbers(out, false)) {
        EXPECT_EQ(n, -1);
    }
}

// The gap counts from the last frame that passed, not the last one offered: 1065 is 65 ms after
// 1000 and is dropped, 1066 passes, 1100 is dropped, 1132 and 1198 are each exactly 66 ms on and
// pass, 1199 is dropped. That leaves pictures 0, 2, 4 and 5.
TEST_F(CameraTest, FramesCloserThanOneFrameTimeAreDropped)
{
    // fps 15: 1000 / 15 = 66 ms after the last frame that passed.
    plan_.times = {1000, 1065, 1066, 1100, 1132, 1198, 1199};
    std::vector<Encoded> out = Run(Stream(15), false);
    std::vector<int64_t> stamps;
    for (const Encoded& e : out) {
        stamps.push_back(e.param.timestamp);
    }
    EXPECT_EQ(stamps, (std::vector<int64_t>{0, 66, 132, 198}));
    EXPECT_EQ(DecodeNumbers(out, false), (std::vector<int>{0, 2, 4, 5}));
}

TEST_F(CameraTest, NothingReachesTheBlockAfterStop)
{
    for (int i = 0; i < 400; ++i) {
        plan_.times.push_back(i * 100);
    }
    // 400 pictures with 2 ms pauses take at least 800 ms, so the stop after about five outputs
    // falls in the middle of the plan.
    plan_.real_gap_ms = 2;
    auto camera = MakeCamera();
    Received received;
    camera->setOnVideo(received.block());
    QorStreamVideoInfo info = Stream(30);
    camera->start(&info, false);
    ASSERT_TRUE(testsupport::WaitFor([&] { return received.size() >= 5; }, std::chrono::seconds(5)));
    camera->stop();
    // Counted right after stop(), without waiting for idle first, so a frame still delivered after
    // stop() returns shows up as a difference below.
    const size_t at_stop = received.size();
    EXPECT_EQ(camera->onVideo(), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    camera->waitIdle();
    EXPECT_EQ(received.size(), at_stop);
    EXPECT_LT(plan_.handed.load(), 400);  // the source was stopped too
}

TEST_F(CameraTest, WithoutACameraTheErrorIsLoggedAndNoFrameComes)
{
    if (!QMediaDevices::videoInputs().isEmpty()) {
        GTEST_SKIP() << "this machine has a camera";
    }
    QorCamera camera;
    Received received;
    camera.setOnVideo(received.block());
    std::vector<QorStreamVideoInfo> ready;
    // Ready is expected once, with the requested size, even though no camera can be opened.
    camera.setOnReady([&](const QorStreamVideoInfo* i) { ready.push_back(*i); });
    QorStreamVideoInfo info = Stream(30, 640, 480);
    camera.start(&info, true);
    camera.waitIdle();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].video_size.width, 640u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(received.size(), 0u);
    EXPECT_EQ(qor_double::LogLines(4), (std::vector<std::string>{"no camera available"}));
    camera.stop();
}

TEST(H264Units, LengthWalkIsBoundsChecked)
{
    auto unit = [](uint8_t type, size_t len) {
        // The 0xAB filler holds no zero bytes, so a unit's body can never look like a start code.
        std::vector<uint8_t> u(len, 0xAB);
        u[0] = type;
        return u;
    };
    // Puts a four-byte big-endian length before each unit; lie is added to that length to make it
    // wrong.
    auto prefixed = [](const std::vector<std::vector<uint8_t>>& units, uint32_t lie = 0) {
        std::vector<uint8_t> out;
        for (const auto& u : units) {
            const uint32_t n = static_cast<uint32_t>(u.size()) + lie;
            out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
            out.insert(out.end(), u.begin(), u.end());
        }
        return out;
    };
    std::vector<uint8_t> sps, pps, out;
    // Exactly sized copies, so that a read past the end trips the address sanitizer.
    auto walk = [&](const std::vector<uint8_t>& in) {
        out.clear();
        auto exact = std::make_unique<uint8_t[]>(in.size());
        std::copy(in.begin(), in.end(), exact.get());
        return QorH264Encoder::AppendUnits(exact.get(), in.size(), out, sps, pps);
    };
    EXPECT_TRUE(walk(prefixed({unit(0x65, 100), unit(0x65, 50)})));
    // Each length is replaced by a start code of the same size, so the second unit's type byte
    // sits at 104 + 4 = 108.
    EXPECT_EQ(out.size(), 4u + 100 + 4 + 50);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x65}));
    EXPECT_EQ(out[104 + 4], 0x65);

    EXPECT_TRUE(walk(prefixed({unit(0x67, 10), unit(0x68, 4), unit(0x06, 7), unit(0x41, 20)})));
    EXPECT_EQ(sps.size(), 10u);
    EXPECT_EQ(pps.size(), 4u);
    EXPECT_EQ(out.size(), 24u);  // the SEI is left out, the parameter sets are kept aside

    // A length that runs past the end: refused, the unit before it kept.
    std::vector<uint8_t> bad = prefixed({unit(0x41, 20)});
    // The prefix says 31 but only 30 bytes follow. The good unit before it still leaves 4 + 20 =
    // 24 bytes in out.
    std::vector<uint8_t> tail = prefixed({unit(0x41, 30)}, 1);
    bad.insert(bad.end(), tail.begin(), tail.end());
    EXPECT_FALSE(walk(bad));
    EXPECT_EQ(out.size(), 24u);
    // The length becomes 0xFFFFFFF8, which would be -8 as a signed 32-bit value and so pass a
    // signed comparison with the bytes left.
    EXPECT_FALSE(walk(prefixed({unit(0x41, 8)}, 0xFFFFFFF0u)));
    EXPECT_TRUE(out.empty());
    // Four bytes or fewer left are no unit.
    EXPECT_FALSE(walk({0, 0, 0, 9}));
    EXPECT_TRUE(out.empty());
}

