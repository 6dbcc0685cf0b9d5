// The video view end to end on generated streams: libavcodec decodes the demultiplexer's samples
// to the same pictures as the generator's own stream, the widget paints the newest one, and the
// decoder's outcomes map to the delegate's results.
#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QThread>
#include <QTransform>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "MainExecutor.h"
#include "QorDeviceVideoView.h"
#include "QorHardwareDecoder.h"
#include "QorVideoDecoder.h"
#include "QorVideoFrameSink.h"
#include "QorVideoImageConverter.h"
#include "QorVideoPacer.h"
#include "QorVideoViewCore.h"
#include "SerialQueue.h"
#include "TransObc.h"
#include "demux_support.h"
#include "main_pump.h"
#include "qor_sdk_double.h"

using namespace demux_test;
using media_gen::VideoCodec;

namespace {

using Bytes = std::vector<uint8_t>;

using Stream = GeneratedStream;

// Reads back the number the generator drew into the picture. Grayscale8 gives one byte per pixel,
// but QImage pads its rows to whole 32-bit words, so the stride is handed over separately from the
// width.
int NumberIn(const QImage& shown)
{
    QImage gray = shown.convertToFormat(QImage::Format_Grayscale8);
    return media_gen::VideoGenerator::ReadPatternNumber(gray.constBits(), static_cast<int>(gray.bytesPerLine()),
                                                        gray.width(), gray.height());
}

std::string Name(VideoCodec c) { return c == VideoCodec::H264 ? "H264" : "HEVC"; }

// The parameters are the codec and the slices per picture; the slice count goes both to the
// generator and to the decoder's constructor.
class VideoDecode : public ::testing::TestWithParam<std::tuple<VideoCodec, int>> {};

}  // namespace

TEST_P(VideoDecode, SamplesDecodeToTheReferencePictures)
{
    const auto [codec, slices] = GetParam();
    // The same eight pictures exist twice: as the samples the decoder under test is given and as
    // the generator's own frames, which the reference decode reads. A difference therefore lies in
    // the samples or in the decoder, not in the pictures.
    Stream s = MakeStream(codec, 8, 320, 240, slices);
    ASSERT_EQ(s.samples.size(), 8u);
    const std::vector<DecodedPicture> want = ReferenceDecode(codec, s.frames);
    ASSERT_EQ(want.size(), 8u);

    QorVideoDecoder decoder(s.desc, nullptr, slices);
    ASSERT_TRUE(decoder.ok());
    std::vector<DecodedPicture> got;
    for (const auto& sample : s.samples) {
        // Low delay: every sample gives its own picture before decode returns.
        const size_t before = got.size();
        // The picture is read inside the callback, while the decoder's frame is at hand; the true
        // returned there reports that it was accepted, and the outcome must then be Picture.
        EXPECT_EQ(decoder.decode(sample->data, sample->ptsMs, [&](const AVFrame* f) {
            got.push_back(ReadPicture(f));
            return true;
        }),
                  QorVideoDecoder::Outcome::Picture);
        // Checked after every sample, because a decoder that held one picture back and delivered
        // two later would still reach the right total.
        EXPECT_EQ(got.size(), before + 1);
    }
    // Compares the whole lists, so a picture that is missing, doubled or out of order fails as
    // well as one with wrong contents.
    EXPECT_EQ(got, want);
}

// Two codecs times two slice counts make four runs, named like H264_1slices or HEVC_4slices.
INSTANTIATE_TEST_SUITE_P(Streams, VideoDecode,
                         ::testing::Combine(::testing::Values(VideoCodec::H264, VideoCodec::HEVC), ::testing::Values(1, 4)),
                         [](const auto& info) {
                             return Name(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param)) + "slices";
                         });

// ---- the widget

class VideoViewPaint : public ::testing::TestWithParam<std::tuple<VideoCodec, int>> {};

namespace {

// `count` generated 320x240 pictures through a demultiplexer into the view, decoded.
void ShowPictures(QorDeviceVideoView& view, VideoCodec codec, int count)
{
    // With a key frame every 30 pictures, the short runs asked for here have one only at the
    // start, so the later pictures depend on those before them.
    media_gen::VideoGenerator gen({.codec = codec, .width = 320, .height = 240, .gop = 30});
    auto stream = TransStream::create();
    QorStreamInfo info = Info(codec == VideoCodec::HEVC ? 1 : 0);
    stream->configSteamInfo(&info);
    stream->setVideoDelegate(view.videoDelegate());
    for (const auto& f : gen.Take(count)) {
        Feed(*stream, f);
    }
    // The stream is local to this function, so the queue has to finish before it goes. On return
    // the pictures are decoded but the widget may not have them yet: the caller still has to pump
    // the main queue.
    stream->waitIdle();
}

}  // namespace

TEST_P(VideoViewPaint, GrabShowsTheLastFrameTurnedUpright)
{
    const auto [codec, rotation] = GetParam();
    // A quarter turn swaps the picture's sides. The view is sized 240x320 then, so that the turned
    // 320x240 picture covers it at its own scale and the number stays readable.
    const bool sideways = rotation == 90 || rotation == 270;
    QorDeviceVideoView view;
    view.resize(sideways ? QSize(240, 320) : QSize(320, 240));
    view.setRotation(rotation);
    view.show();

    ShowPictures(view, codec, 6);
    ASSERT_TRUE(PumpMainQueue());

    // grab() renders the widget at once, without waiting for a paint event, so the result depends
    // only on the picture that the pumped main queue has delivered.
    QImage shown = view.grab().toImage();
    // Turn the grabbed picture back by the view's rotation to read it.
    QImage upright = shown.transformed(QTransform().rotate(-rotation));
    EXPECT_EQ(upright.size(), QSize(320, 240));
    // Six pictures were fed, numbered from 0, so the newest is 5.
    EXPECT_EQ(NumberIn(upright), 5);
    // Only a contradiction fails: the view claiming hardware decoding for a codec the machine does
    // not offer it for. Software decoding passes, so the test needs no particular machine.
    EXPECT_FALSE(view.core().hardwareDecoding() && !QorHardwareDecoder::available(
                                                         codec == VideoCodec::HEVC ? VideoFormatDesc::Codec::HEVC
                                                                                   : VideoFormatDesc::Codec::H264));
}

// Two codecs times four rotations make eight runs, named like HEVC_270.
INSTANTIATE_TEST_SUITE_P(Rotations, VideoViewPaint,
                         ::testing::Combine(::testing::Values(VideoCodec::H264, VideoCodec::HEVC),
                                            ::testing::Values(0, 90, 180, 270)),
                         [](const auto& info) {
                             return Name(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param));
                         });

// A 4:3 picture in a square view, by gravity and rotation: stretched over it, whole between blue
// bars (above and below; beside it when turned a quarter) or over all of it with the overflow cut.
// A change shows on the picture already there; an unknown name changes nothing.
TEST(VideoViewGravity, PlacesThePictureByItsShapeAndAppliesAtOnce)
{
    // The view is square, so the 4:3 picture can never fit it exactly, turned or not, and each
    // gravity gives a result that can be told from the others.
    QorDeviceVideoView view;
    view.resize(320, 320);
    EXPECT_EQ(view.gravity(), QorDeviceVideoView::kGravityResize);
    view.show();
    ShowPictures(view, VideoCodec::H264, 2);
    ASSERT_TRUE(PumpMainQueue());

    // The bars are recognised by their exact colour, which works as long as the pattern has no
    // pure blue at the sampled points.
    const QColor blue(Qt::blue);
    // The bars of a whole 320x240 picture are 40 pixels deep: pixels 2 inside a bar and 2 inside
    // the picture on each side.
    struct Case {
        // The name handed to setGravity, which need not be a known one.
        const char* gravity;
        int rotation;
        // A whole 320x240 picture in 320x320 leaves 80 pixels over, 40 on each side: the bars take
        // rows 0 to 39 and 280 to 319, the picture 40 to 279.
        bool bars;  // at rows (columns when turned) 38 and 281; never at 42 and 277
        // What gravity() must return afterwards. It differs from the name set only in the last
        // row, where the unknown "center" leaves the value of the row before; the order of the
        // rows therefore matters.
        const char* stays;
    } cases[] = {{QorDeviceVideoView::kGravityResizeAspect, 0, true, QorDeviceVideoView::kGravityResizeAspect},
                 {QorDeviceVideoView::kGravityResizeAspect, 90, true, QorDeviceVideoView::kGravityResizeAspect},
                 {QorDeviceVideoView::kGravityResize, 90, false, QorDeviceVideoView::kGravityResize},
                 {QorDeviceVideoView::kGravityResizeAspectFill, 0, false, QorDeviceVideoView::kGravityResizeAspectFill},
                 {QorDeviceVideoView::kGravityResizeAspectFill, 270, false, QorDeviceVideoView::kGravityResizeAspectFill},
                 {QorDeviceVideoView::kGravityResizeAspect, 0, true, QorDeviceVideoView::kGravityResizeAspect},
                 {"center", 0, true, QorDeviceVideoView::kGravityResizeAspect}};
    // No picture is fed inside the loop, so each grab has to redraw the one already there with the
    // new rotation and gravity.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.gravity) + " " + std::to_string(c.rotation));
        view.setRotation(c.rotation);
        view.setGravity(c.gravity);
        EXPECT_EQ(view.gravity(), c.stays);
        const QImage shown = view.grab().toImage();
        const bool sideways = c.rotation == 90 || c.rotation == 270;
        // Lets one set of coordinates serve every rotation: across runs over the direction in
        // which bars may lie, along over the other. Unturned, across is the row; after a quarter
        // turn it is the column.
        const auto at = [&](int across, int along) {
            return QColor(sideways ? shown.pixel(across, along) : shown.pixel(along, across));
        };
        // The comparison works both ways: blue is required where the case has bars and forbidden
        // where the picture is stretched or fills the view.
        for (int across : {38, 281}) EXPECT_EQ(at(across, 160) == blue, c.bars) << across;
        for (int across : {42, 277, 160}) EXPECT_NE(at(across, 160), blue) << across;
        // Along the other side the picture always reaches the edges.
        for (int along : {1, 318}) EXPECT_NE(at(160, along), blue) << along;
    }
}

// ---- pacing

TEST(VideoPacer, FramesFortyMillisecondsApartAreAllShown)
{
    // Times are in seconds. Gaps of 40 ms are well beyond the pacing interval of 1/60 s, about
    // 16.7 ms, so no frame ever counts as part of a burst.
    QorVideoPacer pacer;
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(pacer.admit(100.0 + i * 0.040)) << "frame " << i;
        EXPECT_EQ(pacer.enqueueCount(), 1) << "the count restarts before every frame";
    }
}

TEST(VideoPacer, ABurstSixMillisecondsApartShowsOneToFiveAndEightToTen)
{
    QorVideoPacer pacer;
    ASSERT_TRUE(pacer.admit(50.0));  // the frame before the pause
    std::vector<bool> shown;
    // The frames come at 0, 6, 12 and so on up to 54 ms. The first five pass as a burst, the last
    // of them at 24 ms. Those at 30 and 36 ms are only 6 and 12 ms after it and are held back; the
    // one at 42 ms is 18 ms after it, more than 1/60 s, and passes, as do the two behind it.
    for (int i = 0; i < 10; ++i) {
        shown.push_back(pacer.admit(51.0 + i * 0.006));
    }
    EXPECT_EQ(shown, (std::vector<bool>{true, true, true, true, true, false, false, true, true, true}));
    EXPECT_EQ(pacer.enqueueCount(), 5) << "frame 8 restarts the count at 2, 9 and 10 add one each";
}

// ---- results of videoSampleBuffer

class VideoStatus : public ::testing::Test {
protected:
    // The double's log is shared by the whole process; without the reset, lines from earlier tests
    // would be counted by those that read it.
    void SetUp() override { qor_double::Reset(); }
    // Gives the object behind the view's delegate, so that a test can call it directly and see
    // each result, without a demultiplexer in between. The cast is unchecked and relies on the
    // view handing out a QorVideoViewCore.
    std::shared_ptr<QorVideoViewCore> Core() { return std::static_pointer_cast<QorVideoViewCore>(view.videoDelegate()); }
    // A clock a test may give the view: it outlives the view, which still reads it while it is
    // destroyed.
    std::atomic<double> now{0.0};
    // Has to stay below the clock: members are destroyed in reverse order of declaration, so the
    // view goes first.
    QorDeviceVideoView view;
};

// No description means no decoder, and that is reported as kDecodeFailed, not as the kBadData a
// damaged sample gives.
TEST_F(VideoStatus, WithoutADescriptionASampleGivesOne)
{
    Stream s = MakeStream(VideoCodec::H264, 1);
    EXPECT_EQ(Core()->videoSampleBuffer(s.samples[0]), QorDeviceVideoDelegate::kDecodeFailed);
}

TEST_F(VideoStatus, AnEqualDescriptionKeepsTheDecoderADifferentOneRebuildsIt)
{
    // Two pictures, because the second refers to the first: it decodes only in a decoder that has
    // seen both, which shows below whether the decoder was really kept.
    Stream a = MakeStream(VideoCodec::H264, 2);
    Stream again = MakeStream(VideoCodec::H264, 1);
    // Another picture size means other parameter sets, so this description cannot compare equal.
    Stream other = MakeStream(VideoCodec::H264, 1, 176, 144);
    auto core = Core();
    core->videoFormatDesc(a.desc);
    ASSERT_EQ(core->decoderBuilds(), 1u);
    EXPECT_EQ(core->videoSampleBuffer(a.samples[0]), 0);
    core->videoFormatDesc(again.desc);  // equal sets, another object
    EXPECT_EQ(core->decoderBuilds(), 1u);
    EXPECT_EQ(core->videoSampleBuffer(a.samples[1]), 0) << "the kept decoder still holds the reference picture";
    core->videoFormatDesc(other.desc);
    EXPECT_EQ(core->decoderBuilds(), 2u);
    // The first sample of a stream is a key frame, so the newly built decoder can start with it.
    EXPECT_EQ(core->videoSampleBuffer(other.samples[0]), 0);
}

TEST_F(VideoStatus, ACorruptSliceGivesTwo)
{
    // Both codecs run through the same view, so the second round also replaces the decoder left by
    // the first, which had just refused a sample.
    for (VideoCodec codec : {VideoCodec::H264, VideoCodec::HEVC}) {
        SCOPED_TRACE(Name(codec));
        Stream s = MakeStream(codec, 3);
        auto core = Core();
        core->videoFormatDesc(s.desc);
        EXPECT_EQ(core->videoSampleBuffer(s.samples[0]), 0);
        // The damage is reported but the decoder stays usable: the intact key picture after it
        // decodes without a new description.
        EXPECT_EQ(core->videoSampleBuffer(CorruptSample(*s.samples[1])), QorDeviceVideoDelegate::kBadData);
        // Recovery is the demultiplexer's: it waits for a key frame.
        EXPECT_EQ(core->videoSampleBuffer(s.samples[0]), 0);
    }
}

TEST(VideoFrameSink, APictureItCannotShowIsRefusedAndANewerOneReplacesAWaitingOne)
{
    Stream s = MakeStream(VideoCodec::H264, 3);
    QorVideoDecoder decoder(s.desc, nullptr, 1);
    std::vector<AVFrame*> pictures;
    for (const auto& sample : s.samples) {
        decoder.decode(sample->data, sample->ptsMs, [&](const AVFrame* f) {
            // av_frame_clone takes a further reference to the same buffers, so the pictures
            // outlast the callback and can be compared by address later. Each clone needs its own
            // av_frame_free.
            pictures.push_back(av_frame_clone(f));
            return true;
        });
    }
    ASSERT_EQ(pictures.size(), 3u);
    // Counts how often the sink asks for a paint, not how many pictures it is given.
    int paints = 0;
    QorVideoFrameSink sink([&] { ++paints; });
    AVFrame* taken = av_frame_alloc();

    struct Bad {
        const char* what;
        int width, height;
        AVPixelFormat format;
    };
    for (Bad b : {Bad{"no width", 0, 240, AV_PIX_FMT_YUV420P}, Bad{"no height", 320, 0, AV_PIX_FMT_YUV420P},
                  Bad{"beyond any image", 100000, 100000, AV_PIX_FMT_YUV420P},
                  Bad{"a hardware surface", 320, 240, AV_PIX_FMT_VAAPI}}) {
        // Only the clone's own fields are changed; the buffers stay shared and pictures[0] stays
        // as it was. The planes remain valid, so a refusal can come only from the size or the
        // format.
        AVFrame* bad = av_frame_clone(pictures[0]);
        bad->width = b.width;
        bad->height = b.height;
        bad->format = b.format;
        EXPECT_FALSE(sink.push(bad)) << b.what;
        av_frame_free(&bad);
    }
    // A refused picture leaves no trace: no paint is asked for, and there is nothing to take.
    EXPECT_EQ(paints, 0);
    EXPECT_FALSE(sink.take(taken));

    // One paint is asked for; the pictures after the first replace it while it waits.
    for (AVFrame* p : pictures) {
        EXPECT_TRUE(sink.push(p));
    }
    EXPECT_EQ(paints, 1);
    // Of three pictures the second replaces the first and the third the second, which makes two
    // replaced and one waiting.
    EXPECT_EQ(sink.replaced(), 2u);
    auto info = sink.take(taken);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ptsMs, pictures[2]->pts);
    EXPECT_EQ(taken->data[0], pictures[2]->data[0]) << "a reference to the decoder's picture, not a copy";
    // The sink hands out a picture once. A take that finds nothing also clears the frame passed
    // in, so the caller does not go on holding the earlier picture's buffers.
    EXPECT_FALSE(sink.take(taken));
    EXPECT_EQ(taken->data[0], nullptr);
    EXPECT_TRUE(sink.push(pictures[0]));
    EXPECT_EQ(paints, 2) << "an emptied mailbox asks again";
    av_frame_free(&taken);
    for (AVFrame* p : pictures) {
        av_frame_free(&p);
    }
}

TEST_F(VideoStatus, ASupersededPictureIsNeitherConvertedNorPainted)
{
    Stream s = MakeStream(VideoCodec::H264, 3);
    auto core = Core();
    core->videoFormatDesc(s.desc);
    for (const auto& sample : s.samples) {
        // Being overtaken by a newer picture is no decode error: all three samples report success
        // although only the last is shown. The main queue is not pumped in this loop, so no paint
        // can come in between.
        EXPECT_EQ(core->videoSampleBuffer(sample), 0);
    }
    EXPECT_EQ(core->sink().replaced(), 2u);
    ASSERT_TRUE(PumpMainQueue());
    QCoreApplication::processEvents();  // the paint
    // The picture is read three times, by the paint, by currentFrame() and by grab(), and the
    // count below shows that only the first of them had to convert it.
    EXPECT_EQ(NumberIn(view.currentFrame()), 2);
    EXPECT_EQ(NumberIn(view.grab().toImage()), 2);
    EXPECT_EQ(view.pictureConversions(), 1u) << "the paint and every reader share one conversion";
}

TEST_F(VideoStatus, TheFirstFrameBlockRunsOncePerSettingOnTheMainThreadAfterAPicture)
{
    Stream s = MakeStream(VideoCodec::H264, 4);
    auto core = Core();
    // A queue with its own thread stands in for the demultiplexer's, so that the block really has
    // to cross over to the main thread.
    platform::SerialQueue queue("qor.video.trans");
    std::atomic<int> runs{0};
    std::atomic<bool> onMain{true};
    auto block = [&] {
        // Combined with the earlier value, so one run on a wrong thread stays visible whatever the
        // later runs do.
        onMain = onMain && platform::MainExecutor::IsMainThread();
        ++runs;
    };
    EXPECT_FALSE(view.onFirstVideoFrame());
    view.setOnFirstVideoFrame(block);
    EXPECT_TRUE(view.onFirstVideoFrame());
    int result = -1;
    // PostAndWait returns only when the task is done, which is why the task may refer to locals
    // and result may be read right after it.
    queue.PostAndWait([&] {
        core->videoFormatDesc(s.desc);
        // A rejected sample is not a first frame.
        result = core->videoSampleBuffer(CorruptSample(*s.samples[0]));
    });
    EXPECT_EQ(result, QorDeviceVideoDelegate::kBadData);
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(view.onFirstVideoFrame()) << "a rejected sample leaves the block waiting";
    queue.PostAndWait([&] { result = core->videoSampleBuffer(s.samples[0]); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(runs.load(), 0) << "it runs on the main queue, not inside the decode";
    // A second picture arrives before the main queue has run, so two pictures are waiting when it
    // does; the block must still run only once.
    queue.PostAndWait([&] { core->videoSampleBuffer(s.samples[1]); });
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(view.onFirstVideoFrame()) << "taken when it ran";
    // Setting the block again arms it for the next picture, even though this view has shown
    // pictures before.
    view.setOnFirstVideoFrame(block);
    queue.PostAndWait([&] { core->videoSampleBuffer(s.samples[2]); });
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(runs.load(), 2);
    EXPECT_TRUE(onMain.load());
}

TEST_F(VideoStatus, FrameRatesAreCountedAndLoggedEveryFiveSeconds)
{
    media_gen::VideoGenerator gen({.codec = VideoCodec::H264, .width = 160, .height = 128, .gop = 30});
    now = 1000.0;
    auto core = Core();
    core->setClock([this] { return now.load(); });
    // This stream only turns the generator's frames into samples: they go to a recorder, and the
    // loop hands them to the view one by one after setting the clock itself.
    auto status = TransStream::create();
    auto recorder = std::make_shared<RecordingVideo>();
    QorStreamInfo info = Info(0, 160, 128, 160, 128);
    status->configSteamInfo(&info);
    status->setVideoDelegate(recorder);
    auto lines = [] {
        std::vector<std::string> out;
        // Other parts of the view may log at the same level, so only lines with the frame-rate
        // prefix are kept.
        for (const auto& l : qor_double::LogLines(2)) {
            if (l.rfind("[video]:", 0) == 0) {
                out.push_back(l);
            }
        }
        return out;
    };
    // Runs to 100 inclusive, because the last frame is the one that lands on the tenth second and
    // brings out the second line.
    for (int i = 0; i <= 100; ++i) {
        Feed(*status, gen.Next());
        status->waitIdle();
        auto samples = recorder->takeSamples();
        ASSERT_EQ(samples.size(), 1u);
        // Each time is computed from the whole number i, so rounding errors do not add up as they
        // would with repeated steps of 0.1: frame 50 falls on exactly 1005 and frame 100 on
        // exactly 1010.
        now = (10000 + i) / 10.0;  // 10 frames a second, exact in binary at whole seconds
        if (i == 0) {
            core->videoFormatDesc(samples[0]->description);
        }
        ASSERT_EQ(core->videoSampleBuffer(samples[0]), 0) << i;
        // Pumped after every frame, so that each picture reaches the display before the next
        // replaces it and before the clock moves on.
        ASSERT_TRUE(PumpMainQueue());
        if (i == 49) {
            EXPECT_TRUE(lines().empty()) << "nothing before five seconds";
        }
        // The line is due with the very frame that completes five seconds, not one later.
        if (i == 50) {
            EXPECT_EQ(lines(), std::vector<std::string>{"[video]:fps=10,10,10,10 netFps=10,10,10,10,10"});
        }
    }
    EXPECT_EQ(lines(), (std::vector<std::string>{"[video]:fps=10,10,10,10 netFps=10,10,10,10,10",
                                                 "[video]:fps=10,10,10,10,10 netFps=10,10,10,10,10"}));
    EXPECT_EQ(core->fps(), 10);
    EXPECT_EQ(core->netFps(), 10);
}

TEST_F(VideoStatus, APictureIsConvertedAtItsOwnSizeIntoImagesThatAreReused)
{
    // Widths whose rows are no multiple of libswscale's vector blocks (540 overran 4-byte-aligned
    // rows; ASan sees it).
    for (QSize size : {QSize(1080, 1920), QSize(540, 960), QSize(302, 218), QSize(66, 64)}) {
        Stream s = MakeStream(VideoCodec::H264, 1, size.width(), size.height());
        QorVideoDecoder decoder(s.desc, nullptr, 1);
        QorVideoImageConverter converter;
        QImage image;
        ASSERT_EQ(decoder.decode(s.samples[0]->data, 0, [&](const AVFrame* f) {
            // The conversion takes place while the decoder's frame is valid, and its success is
            // the callback's answer: a null image would keep the outcome from being Picture.
            image = converter.convert(f);
            return !image.isNull();
        }),
                  QorVideoDecoder::Outcome::Picture);
        EXPECT_EQ(image.size(), size);
        // The smallest picture, 66x64, is checked for its size only; the number is read from the
        // larger ones.
        if (size.height() >= 200) {
            EXPECT_EQ(NumberIn(image), 0);
        }
    }

    Stream s = MakeStream(VideoCodec::H264, 12);
    QorVideoDecoder decoder(s.desc, nullptr, 1);
    // A fresh converter, so that its counters cover only the twelve pictures below.
    QorVideoImageConverter converter;
    std::vector<QImage> held;
    std::set<qint64> keys;
    for (const auto& sample : s.samples) {
        decoder.decode(sample->data, 0, [&](const AVFrame* f) {
            QImage image = converter.convert(f);
            // Qt gives an image a new cache key when its contents are changed. Anything that
            // caches by key would otherwise show an old picture for a reused image.
            keys.insert(image.cacheKey());
            // Pictures 3 and 4 are kept (a screenshot, the view's current one); the rest let go.
            if (held.size() < 2 && NumberIn(image) >= 3) {
                held.push_back(image);
            }
            return true;
        });
    }
    EXPECT_EQ(converter.conversions(), 12u);
    // Pictures 0 to 3 share the first image. Keeping 3 forces a second one for picture 4, and
    // keeping 4 a third for picture 5, which then serves up to 11.
    EXPECT_EQ(converter.allocations(), 3u) << "one image while none is held, then one per held picture";
    EXPECT_EQ(keys.size(), 12u) << "every picture has a cache key of its own";
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(NumberIn(held[0]), 3) << "a held image is never written again";
    EXPECT_EQ(NumberIn(held[1]), 4);
}

TEST_F(VideoStatus, PictureFactorsAreRatiosAndNeverBelowOne)
{
    struct Case {
        int encoded, display;
        float factor;
    };
    auto core = Core();
    // 736 encoded over 720 shown gives about 1.022, and 1440 over 720 gives 2. 720 over 1080 would
    // be below one and is raised to 1; a display size of 0 also gives 1 instead of a division by
    // zero.
    for (Case c : {Case{736, 720, 736.0f / 720}, Case{720, 1080, 1.0f}, Case{720, 0, 1.0f}, Case{1440, 720, 2.0f}}) {
        core->videoSize(QorSizeObc(c.encoded, c.encoded), QorSizeObc(c.display, c.display));
        EXPECT_FLOAT_EQ(core->widthFactor(), c.factor) << c.encoded << "/" << c.display;
        EXPECT_FLOAT_EQ(core->heightFactor(), c.factor);
    }
    ASSERT_TRUE(PumpMainQueue());
}

// ---- hardware decoding

TEST(VideoHardware, WithoutARenderNodeOrWithAFailingSelfTestDecodingIsSoftware)
{
    // Both rounds must end the same way, in software decoding that works, whichever of the two
    // reasons rules the hardware out.
    for (bool node : {false, true}) {
        SCOPED_TRACE(node ? "failing self-test" : "no render node");
        qor_double::Reset();
        QorHardwareDecoder::setSelfTestForTesting([](AVBufferRef*, VideoFormatDesc::Codec) { return false; });
        QorHardwareDecoder::setRenderNodeForTesting(node ? "" : "/nonexistent/renderD128");
        EXPECT_FALSE(isHEVCHardwareDecoderAvailable());
        EXPECT_FALSE(QorHardwareDecoder::available(VideoFormatDesc::Codec::H264));
        int choices = 0;
        // Both codecs have been asked about by now, yet only one line may announce the choice.
        for (const auto& l : qor_double::LogLines(2)) {
            choices += l.rfind("video decoding: software", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(choices, 1) << "the choice is logged once";

        QorDeviceVideoView view;
        auto core = std::static_pointer_cast<QorVideoViewCore>(view.videoDelegate());
        Stream s = MakeStream(VideoCodec::HEVC, 1);
        core->videoFormatDesc(s.desc);
        // Losing the hardware must cost nothing but speed: an HEVC sample still decodes.
        EXPECT_EQ(core->videoSampleBuffer(s.samples[0]), 0);
        EXPECT_FALSE(core->hardwareDecoding());
    }
    // These settings are static and would carry over into later tests. The checks above are all
    // EXPECT, so a failing one does not skip this.
    QorHardwareDecoder::setSelfTestForTesting(nullptr);
    QorHardwareDecoder::setRenderNodeForTesting("");
}

// ---- lifetime

TEST(VideoLifetime, DestroyingTheViewWhileTheQueueDecodesIsClean)
{
    media_gen::VideoGenerator gen({.codec = VideoCodec::H264, .width = 320, .height = 240, .gop = 10});
    std::vector<media_gen::VideoFrame> frames = gen.Take(40);
    auto stream = TransStream::create();
    QorStreamInfo info = Info(0);
    stream->configSteamInfo(&info);
    // Held by pointer, so that the view can be destroyed in the middle of the run while the stream
    // and its queue live on.
    auto view = std::make_unique<QorDeviceVideoView>();
    view->resize(320, 240);
    view->show();
    stream->setVideoDelegate(view->videoDelegate());
    view->setOnFirstVideoFrame([] {});
    for (int i = 0; i < 40; ++i) {
        // Deliberately without waitIdle, so that decoding runs beside the feeding. Pictures may be
        // dropped if the queue falls behind; nothing here counts them.
        Feed(*stream, frames[i]);
        if (i == 15) {
            QCoreApplication::processEvents();
            view.reset();  // the queue is still working through what was fed
        }
    }
    // The queue comes first, since decoding may still post work to the main thread; pumping
    // afterwards runs what was posted while the view is already gone.
    stream->waitIdle();
    EXPECT_TRUE(PumpMainQueue());
}
