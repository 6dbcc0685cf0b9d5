// Streams as real encoders make them (B-frames, open GOPs, CRA key frames, several slices) through
// the demultiplexer and the video view: every picture reaches the display path in display order and
// equals what a plain libavcodec decode of the same access units gives; holding a picture for
// reordering is no failure. And the display's pacing never keeps the last frame off the screen.
#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "AnnexB.h"
#include "QorDeviceVideoView.h"
#include "QorVideoDecoder.h"
#include "QorVideoPacer.h"
#include "QorVideoViewCore.h"
#include "demux_support.h"
#include "main_pump.h"
#include "qor_sdk_double.h"

using namespace demux_test;
using media_gen::VideoCodec;

namespace {

struct StreamCase {
    const char* name;
    VideoCodec codec;
    int b_frames;
    bool open_gop;
    int slices;
    int count;  // pictures at least; those the encoder holds then come too
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

std::vector<media_gen::VideoFrame> Encode(const StreamCase& c)
{
    media_gen::VideoGenerator gen(
        {.codec = c.codec, .gop = 30, .b_frames = c.b_frames, .open_gop = c.open_gop, .slices = c.slices});
    std::vector<media_gen::VideoFrame> frames = gen.Take(c.count);
    for (auto& f : gen.Finish()) {
        frames.push_back(std::move(f));
    }
    return frames;
}

std::vector<int> NalTypes(VideoCodec codec, const media_gen::VideoFrame& f)
{
    std::vector<int> types;
    for (const auto& nal : media_gen::SplitAnnexB(f.annexb)) {
        const uint8_t header = f.annexb[nal.offset];
        types.push_back(codec == VideoCodec::H264 ? media_gen::H264NalType(header) : media_gen::HevcNalType(header));
    }
    return types;
}

bool Has(const std::vector<int>& types, int type) { return std::find(types.begin(), types.end(), type) != types.end(); }

// One device's demultiplexer feeding a real video view, with what the device and the play delegate
// would hear.
class Player {
public:
    explicit Player(VideoCodec codec)
    {
        qor_double::Reset();
        view.core().setPictureObserver([this](const AVFrame* f) {
            std::lock_guard lock(mutex);
            pictures.push_back(ReadPicture(f));
        });
        QorStreamInfo info = Info(codec == VideoCodec::HEVC ? 1 : 0);
        stream->configSteamInfo(&info);
        stream->configResetVideo([this] { ++keyFrameRequests; });
        stream->configOnDecoderErrorView([this] { ++status9003; });
        stream->setVideoDelegate(view.videoDelegate());
    }
    ~Player()
    {
        stream->waitIdle();
        PumpMainQueue();
    }
    // Ends the stream and returns every picture the view was given.
    std::vector<DecodedPicture> Finish()
    {
        stream->finish();
        stream->waitIdle();
        std::lock_guard lock(mutex);
        return pictures;
    }
    static int FailureLines()
    {
        int n = 0;
        for (const auto& l : qor_double::LogLines(4)) {
            n += l.rfind("Decompression failed", 0) == 0 ? 1 : 0;
        }
        return n;
    }

    QorDeviceVideoView view;
    std::shared_ptr<TransStream> stream = TransStream::create();
    std::atomic<int> keyFrameRequests{0};
    std::atomic<int> status9003{0};
    std::mutex mutex;
    std::vector<DecodedPicture> pictures;
};

class ReorderedStream : public ::testing::TestWithParam<StreamCase> {};

}  // namespace

TEST_P(ReorderedStream, EveryPictureIsShownInDisplayOrderAsAPlainDecodeGivesIt)
{
    const StreamCase c = GetParam();
    const std::vector<media_gen::VideoFrame> frames = Encode(c);
    ASSERT_GE(frames.size(), static_cast<size_t>(c.count));
    int last = 0;
    for (const auto& f : frames) {
        last = std::max(last, f.index);
    }
    ASSERT_EQ(static_cast<size_t>(last + 1), frames.size()) << "every picture once";

    // The stream is what the case says: pictures leave the encoder out of display order, with the
    // slices and the key-frame kinds asked for.
    int reordered = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        reordered += frames[i].pts_ms < frames[i - 1].pts_ms ? 1 : 0;
    }
    EXPECT_GT(reordered, c.count / (c.b_frames + 2));

    const int sliceType = c.codec == VideoCodec::H264 ? 5 : 19;
    const std::vector<int> first = NalTypes(c.codec, frames[0]);
    EXPECT_EQ(std::count(first.begin(), first.end(), first.back()), c.slices) << "slices of the first picture";
    bool laterIdr = false, laterKey = false, cra = false;
    for (size_t i = 1; i < frames.size(); ++i) {
        const std::vector<int> types = NalTypes(c.codec, frames[i]);
        laterIdr = laterIdr || Has(types, sliceType) || Has(types, 20);
        laterKey = laterKey || frames[i].key;
        cra = cra || (c.codec == VideoCodec::HEVC && Has(types, 21));
    }
    EXPECT_TRUE(laterKey);
    EXPECT_EQ(laterIdr, !c.open_gop) << "an open GOP's later key frames are no IDRs";
    EXPECT_EQ(cra, c.codec == VideoCodec::HEVC && c.open_gop);

    const std::vector<DecodedPicture> want = ReferenceDecode(c.codec, frames);
    ASSERT_EQ(want.size(), frames.size());

    Player player(c.codec);
    for (const auto& f : frames) {
        Feed(*player.stream, f);
        player.stream->waitIdle();  // a flood would find the queue to the decoder full
    }
    const std::vector<DecodedPicture> got = player.Finish();
    EXPECT_EQ(got, want);
    EXPECT_EQ(player.status9003.load(), 0);
    EXPECT_EQ(player.keyFrameRequests.load(), 0);
    EXPECT_EQ(Player::FailureLines(), 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, ReorderedStream,
                         ::testing::Values(StreamCase{"H264_3B_OpenGop_4Slices", VideoCodec::H264, 3, true, 4, 64},
                                           StreamCase{"H264_2B_ClosedGop", VideoCodec::H264, 2, false, 1, 60},
                                           StreamCase{"HEVC_3B_Cra_2Slices", VideoCodec::HEVC, 3, true, 2, 64},
                                           StreamCase{"HEVC_2B_ClosedGop_4Slices", VideoCodec::HEVC, 2, false, 4, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

// A new stream (another size, so another description) replaces the decoder; the pictures the old
// one still held for reordering are shown first, in order, not lost.
TEST(ReorderedStreamSwitch, PicturesHeldByTheOldDecoderAreShownBeforeTheNewStream)
{
    media_gen::VideoGenerator small({.codec = VideoCodec::H264, .width = 176, .height = 144, .b_frames = 2});
    std::vector<media_gen::VideoFrame> first = small.Take(12);
    for (auto& f : small.Finish()) {
        first.push_back(std::move(f));
    }
    const std::vector<media_gen::VideoFrame> second = Encode({"", VideoCodec::H264, 2, false, 1, 12});
    std::vector<DecodedPicture> want = ReferenceDecode(VideoCodec::H264, first);
    for (const DecodedPicture& p : ReferenceDecode(VideoCodec::H264, second)) {
        want.push_back(p);
    }

    Player player(VideoCodec::H264);
    QorStreamInfo info = Info(0, 176, 144, 176, 144);
    player.stream->configSteamInfo(&info);
    for (const auto& f : first) {
        Feed(*player.stream, f);
        player.stream->waitIdle();  // a flood would find the queue to the decoder full
    }
    info = Info(0);
    player.stream->configSteamInfo(&info);
    for (const auto& f : second) {
        Feed(*player.stream, f);
        player.stream->waitIdle();  // a flood would find the queue to the decoder full
    }
    EXPECT_EQ(player.Finish(), want);
    EXPECT_EQ(player.view.core().decoderBuilds(), 2u);
    EXPECT_EQ(player.status9003.load(), 0);
    EXPECT_EQ(player.keyFrameRequests.load(), 0);
}

// A damaged picture is a real decode error: the view says so, the demultiplexer asks for a key frame
// and drops up to it, and an open-GOP HEVC stream, which has no IDR after its first picture, resumes
// at its next CRA. The leading pictures after that CRA need what was dropped and are skipped; every
// picture from the CRA on is shown as in an undamaged decode.
TEST(ReorderedStreamRecovery, AfterADecodeErrorAnOpenGopStreamResumesAtTheNextCra)
{
    const std::vector<media_gen::VideoFrame> frames =
        Encode({"", VideoCodec::HEVC, 3, true, 1, 64});
    const std::vector<DecodedPicture> want = ReferenceDecode(VideoCodec::HEVC, frames);
    ASSERT_EQ(want.size(), frames.size());

    // A picture in the middle of the second GOP (after the first CRA) is damaged; the next CRA is
    // where the stream resumes.
    size_t cra1 = 0, cra2 = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        if (Has(NalTypes(VideoCodec::HEVC, frames[i]), 21)) {
            (cra1 == 0 ? cra1 : cra2) = i;
            if (cra2 != 0) {
                break;
            }
        }
    }
    ASSERT_NE(cra2, 0u) << "two CRAs in the stream";
    const size_t damaged = cra1 + 10;
    ASSERT_LT(damaged, cra2);
    ASSERT_FALSE(Has(NalTypes(VideoCodec::HEVC, frames[damaged]), 21));

    Player player(VideoCodec::HEVC);
    for (size_t i = 0; i < frames.size(); ++i) {
        media_gen::VideoFrame f = frames[i];
        if (i == damaged) {
            // Its slice header names a picture parameter set far out of range (a first-slice flag,
            // then 21 zero bits of an Exp-Golomb number), which the decoder refuses, unlike damage
            // to the slice data, which it may decode into a wrong picture without noticing.
            const size_t header = media_gen::SplitAnnexB(f.annexb).back().offset;
            f.annexb[header + 2] = 0x80;
            f.annexb[header + 3] = 0x00;
            f.annexb[header + 4] = 0x03;
        }
        Feed(*player.stream, f);
        player.stream->waitIdle();
    }
    const std::vector<DecodedPicture> got = player.Finish();

    EXPECT_EQ(player.keyFrameRequests.load(), 1);
    EXPECT_EQ(player.status9003.load(), 0) << "the decoder refused the data itself";
    const int64_t resumeAt = frames[cra2].pts_ms;
    // Shown before the error: the first pictures of the undamaged decode, in order. From the CRA
    // on: every picture of the undamaged decode.
    auto split = std::find_if(got.begin(), got.end(), [&](const DecodedPicture& p) { return p.pts >= resumeAt; });
    const std::vector<DecodedPicture> before(got.begin(), split), after(split, got.end());
    ASSERT_LE(before.size(), want.size());
    EXPECT_EQ(before, std::vector<DecodedPicture>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(before.size())));
    EXPECT_GT(before.size(), static_cast<size_t>(frames[cra1].index) + 1) << "the first CRA's GOP was shown";
    std::vector<DecodedPicture> fromCra;
    std::copy_if(want.begin(), want.end(), std::back_inserter(fromCra), [&](const DecodedPicture& p) { return p.pts >= resumeAt; });
    EXPECT_FALSE(fromCra.empty());
    EXPECT_EQ(after, fromCra);
}

// ---- the last frame before the device goes quiet

TEST(VideoPacer, AHeldFrameMayBeShownOneIntervalAfterTheLastShownOne)
{
    QorVideoPacer pacer;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pacer.admit(10.0 + i * 0.004));
    }
    ASSERT_FALSE(pacer.admit(10.020));
    EXPECT_DOUBLE_EQ(pacer.retryAfter(10.020), 10.016 + 1.0 / 60 - 10.020);
    EXPECT_EQ(pacer.retryAfter(10.016 + 1.0 / 60), 0.0);
    EXPECT_TRUE(pacer.admit(10.016 + 1.0 / 60));
}

// A burst of seven frames: the first five are shown at once; the sixth is held back and replaced
// by the seventh, which nothing follows. The view's clock stands still for the first five, taking
// their arrival times (1 ms apart) from the test, so that a slow machine does not spread them past
// the pacing window; from the sixth's arrival on it runs at real speed and a real timer must show
// the held frame when its interval after the fifth is over.
TEST(VideoPacer, TheLastFrameOfABurstIsShownWhenItsIntervalIsOver)
{
    std::vector<AVFrame*> pictures;
    {
        GeneratedStream s = MakeStream(VideoCodec::H264, 7, 64, 64);
        QorVideoDecoder decoder(s.desc, nullptr, 1);
        for (const auto& sample : s.samples) {
            decoder.decode(sample->data, sample->ptsMs, [&](const AVFrame* f) {
                pictures.push_back(av_frame_clone(f));
                return true;
            });
        }
    }
    ASSERT_EQ(pictures.size(), 7u);
    auto steady = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };

    // A control timer set for the end of the interval on the same thread marks when the main
    // thread really got round to it, so that a busy machine, which wakes both late, fails nothing;
    // a held frame shown early, well after the control, or never, fails. A round in which the
    // scheduler came between the sixth frame's arrival and its hold, or between the two timers, or
    // in which the seventh came too late to be held, is tried again.
    constexpr double kSlack = 0.004;
    constexpr double kInterval = 0.004 + 1.0 / 60 - 0.005;  // the fifth came at 4 ms, the sixth at 5 ms
    bool inTime = false;
    for (int round = 0; round < 5 && !inTime; ++round) {
        // Declared before the view, which still reads its clock while it is destroyed.
        std::atomic<double> pinned{100.0};  // the clock while it stands still
        std::atomic<double> sixth{0.0};     // steady time of the sixth frame's arrival: 100.005 on the clock
        std::vector<std::pair<int64_t, double>> shown;  // pts, steady seconds
        QorDeviceVideoView view;
        QorVideoViewCore& core = view.core();
        core.setClock([&] { return sixth > 0 ? 100.005 + (steady() - sixth) : pinned.load(); });
        core.setPresentObserver([&](const QorVideoFrameSink::Frame& f) { shown.emplace_back(f.ptsMs, steady()); });
        // Handed over and presented directly; the paint requests the pushes post find nothing new.
        double held = 0;
        for (size_t i = 0; i < pictures.size(); ++i) {
            pinned = 100.0 + 0.001 * static_cast<double>(std::min<size_t>(i, 4));
            ASSERT_TRUE(core.sink().push(pictures[i]));
            if (i == 5) {
                sixth = steady();
            }
            core.present();
            if (i == 5) {
                held = steady();
            }
        }
        if (shown.size() != 5 || held - sixth > 0.003) {
            continue;
        }
        double control = 0;
        const double controlIn = std::max(0.0, sixth + kInterval - steady());
        QTimer::singleShot(std::chrono::milliseconds(static_cast<int64_t>(std::ceil(controlIn * 1000))), Qt::PreciseTimer,
                           [&] { control = steady(); });
        ASSERT_TRUE(PumpUntil([&] { return shown.size() == 6 && control > 0; }, std::chrono::milliseconds(1000)))
            << "the held frame is shown without a newer one";
        EXPECT_EQ(shown[5].first, pictures[6]->pts) << "the newest frame, not the one it replaced";
        EXPECT_GE(shown[5].second - sixth, kInterval) << "not before its interval";
        EXPECT_EQ(core.pacingDrops(), 1u);
        inTime = shown[5].second < control + kSlack;
        PumpUntil([] { return false; }, std::chrono::milliseconds(40));
        EXPECT_EQ(shown.size(), 6u) << "shown once";
    }
    EXPECT_TRUE(inTime) << "held frame shown within " << kSlack * 1000 << " ms of a timer set for its interval's end";
    for (AVFrame* f : pictures) {
        av_frame_free(&f);
    }
}
