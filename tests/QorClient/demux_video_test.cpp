/*
 * Checks how a TransStream turns Annex-B frames into descriptions and length-prefixed samples, and
 * when it drops samples or runs its callbacks. Generated streams are compared with the generator's
 * own splitting, while short hand-made units cover framing edge cases and NAL types. Frames go in
 * through Feed(), waitIdle() lets the work finish, and the recorded events are then taken and
 * compared in order. Taking them empties the recorder, so each step sees only its own events.
 */
#include <gtest/gtest.h>

#include "demux_support.h"
#include "qor_sdk_double.h"

using namespace demux_test;
using media_gen::VideoCodec;

namespace {

using Bytes = std::vector<uint8_t>;

// A set the frame does not carry stays empty, so for H.264 the expected VPS is empty as well.
struct Sets {
    Bytes vps, sps, pps;
    std::vector<Bytes> slices;
};

// What the generator's own splitter finds in a frame: its parameter sets and its slices.
Sets Expected(VideoCodec codec, const Bytes& annexb)
{
    Sets s;
    for (const media_gen::NalRef& nal : media_gen::SplitAnnexB(annexb)) {
        Bytes unit(annexb.begin() + static_cast<std::ptrdiff_t>(nal.offset),
                   annexb.begin() + static_cast<std::ptrdiff_t>(nal.offset + nal.size));
        // The first byte is enough for both codecs: H.264 keeps the type in its low 5 bits, HEVC
        // in the 6 bits below the top one.
        int type = codec == VideoCodec::H264 ? media_gen::H264NalType(unit[0]) : media_gen::HevcNalType(unit[0]);
        if (codec == VideoCodec::H264) {
            if (type == 7) s.sps = unit;
            if (type == 8) s.pps = unit;
            if (type == 1 || type == 5) s.slices.push_back(unit);
        } else {
            if (type == 32) s.vps = unit;
            if (type == 33) s.sps = unit;
            if (type == 34) s.pps = unit;
            // Trailing pictures and the two IDR types are the ones collected here. Should the
            // generator send another type, the slice count checked by the test would no longer
            // fit.
            if (type == 1 || type == 19 || type == 20) s.slices.push_back(unit);
        }
    }
    return s;
}

class Demux : public ::testing::Test {
protected:
    void SetUp() override { qor_double::Reset(); }
    // `codec_id` replaces the one inside `info`, so a caller may pass Info(0) for an HEVC stream.
    // The sink comes last, and from then on the stream waits for a key sample.
    void Start(uint32_t codec_id, QorStreamInfo info)
    {
        info.video.codec_id = codec_id;
        stream_->configSteamInfo(&info);
        stream_->setVideoDelegate(video_);
    }
    // The time the stream sees, which stands still unless a test moves it. It is declared before
    // stream_, so it is alive for as long as the stream can call the lambda that reads it. A test
    // should change it only while the stream is idle.
    std::chrono::steady_clock::time_point now_{};
    std::shared_ptr<TransStream> stream_ = TransStream::create([this] { return now_; });
    std::shared_ptr<RecordingVideo> video_ = std::make_shared<RecordingVideo>();
};

struct GenCase {
    VideoCodec codec;
    int slices;
    bool sei;
    friend void PrintTo(const GenCase& c, std::ostream* os)
    {
        *os << (c.codec == VideoCodec::H264 ? "H.264" : "HEVC") << ", " << c.slices << " slices" << (c.sei ? ", SEI" : "");
    }
};

class DemuxGenerated : public Demux, public ::testing::WithParamInterface<GenCase> {};

}  // namespace

// Every key frame gives its description first and then one key sample; every picture is one
// sample holding each of its slices behind a 4-byte big-endian length, SEI left out.
TEST_P(DemuxGenerated, KeyFramesDescribeAndEveryPictureIsOneSample)
{
    const GenCase c = GetParam();
    media_gen::VideoGenerator gen({.codec = c.codec, .width = 320, .height = 240, .gop = 3, .slices = c.slices, .sei = c.sei});
    Start(c.codec == VideoCodec::HEVC ? 1 : 0, Info(0));
    // 7 frames with a key frame every 3 make keys at 0, 3 and 6, so 3 descriptions and 7 samples
    // are expected.
    std::vector<media_gen::VideoFrame> frames = gen.Take(7);
    for (const auto& f : frames) {
        Feed(*stream_, f);
    }
    stream_->waitIdle();
    std::vector<VideoEvent> events = video_->take();

    // `e` walks the events in step with the frames, so an extra, missing or misplaced event fails
    // at the frame where it happens.
    std::size_t e = 0;
    std::shared_ptr<const VideoFormatDesc> first;
    for (const auto& f : frames) {
        Sets want = Expected(c.codec, f.annexb);
        // Makes sure the generator really cut the picture into the slices asked for. Otherwise the
        // multi-slice cases would prove nothing.
        ASSERT_EQ(want.slices.size(), static_cast<std::size_t>(c.slices)) << "generator slices, frame " << f.index;
        ASSERT_EQ(f.key, f.index % 3 == 0);
        if (f.key) {
            ASSERT_LT(e, events.size());
            ASSERT_EQ(events[e].kind, "desc") << "frame " << f.index;
            const VideoFormatDesc& d = *events[e].desc;
            EXPECT_EQ(d.codec(), c.codec == VideoCodec::HEVC ? VideoFormatDesc::Codec::HEVC : VideoFormatDesc::Codec::H264);
            EXPECT_EQ(d.vps(), want.vps);
            EXPECT_EQ(d.sps(), want.sps);
            EXPECT_EQ(d.pps(), want.pps);
            EXPECT_EQ(d.nalUnitLengthSize(), 4);
            if (first) {
                EXPECT_EQ(d, *first) << "the same sets describe the stream the same way";
            }
            // Moves on with each key frame, so the next description is compared with the one just
            // before it.
            first = events[e].desc;
            ++e;
        }
        ASSERT_LT(e, events.size());
        ASSERT_EQ(events[e].kind, "sample") << "frame " << f.index;
        const VideoSample& s = *events[e].sample;
        EXPECT_EQ(s.key, f.key);
        EXPECT_EQ(s.ptsMs, f.pts_ms);
        EXPECT_EQ(s.data, Avcc(want.slices)) << "frame " << f.index;
        // This compares pointers: the sample must share the very object announced last, not hold
        // an equal copy.
        EXPECT_EQ(s.description, first);
        ++e;
    }
    EXPECT_EQ(e, events.size());
}

INSTANTIATE_TEST_SUITE_P(Streams, DemuxGenerated,
                         ::testing::Values(GenCase{VideoCodec::H264, 1, false}, GenCase{VideoCodec::H264, 4, true},
                                           GenCase{VideoCodec::HEVC, 1, true}, GenCase{VideoCodec::HEVC, 3, false}),
                         [](const auto& info) {
                             return std::string(info.param.codec == VideoCodec::H264 ? "H264" : "HEVC") + "_" +
                                    std::to_string(info.param.slices) + (info.param.sei ? "_sei" : "");
                         });

namespace {

// The low 5 bits of the first byte give the H.264 type: 0x67 is 7 (SPS), 0x68 is 8 (PPS), 0x65 is
// 5 (IDR slice), 0x41 is 1 (other slice) and 0x06 is 6 (SEI). No unit holds a start code or ends
// in a zero byte, so boundaries lie only where k3 or k4 are put.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x01};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdrA = {0x65, 0x88, 0x84, 0x21, 0x7F};
const Bytes kIdrB = {0x65, 0x44, 0x12, 0x33};
const Bytes kSliceA = {0x41, 0x9A, 0x10, 0x07};
const Bytes kSliceB = {0x41, 0x22, 0x33};
const Bytes kSei = {0x06, 0x05, 0x02, 0xAA, 0xBB, 0x80};
const Bytes k4 = {0, 0, 0, 1};
const Bytes k3 = {0, 0, 1};

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace

// All cases run on one stream in turn, so each starts from the state the one before left behind.
TEST_F(Demux, HandMadeH264FramesTable)
{
    struct Case {
        const char* name;
        Bytes frame;
        // `idr` is what the caller claims and `key` what the sample must say. The last case claims
        // a key frame but holds a plain slice, and its sample must not be a key: the unit's type
        // decides.
        bool idr;
        std::vector<Bytes> sample;  // empty: no sample
        bool key;
    };
    const std::vector<Case> cases = {
        // Two slices of one picture are one sample (not one per slice), with no start code inside.
        {"key frame of two IDR slices", Cat({k4, kSps, k4, kPps, k3, kIdrA, k3, kIdrB}), true, {kIdrA, kIdrB}, true},
        {"SEI then two slices", Cat({k4, kSei, k4, kSliceA, k3, kSliceB}), false, {kSliceA, kSliceB}, false},
        {"SEI only", Cat({k4, kSei, k3, kSei}), false, {}, false},
        // An SEI unit of one byte at the very end: the search behind it must not start past the end.
        {"one-byte SEI at the end", Cat({k3, Bytes{0x06}}), false, {}, false},
        {"slice, SEI of one byte", Cat({k3, kSliceA, k3, Bytes{0x06}}), false, {kSliceA}, false},
        {"start code in the last three bytes", Cat({k3, kSliceA, k3}), false, {kSliceA}, false},
        {"4-byte start code at the end", Cat({k3, kSliceA, k4}), false, {kSliceA}, false},
        {"only a start code", k3, false, {}, false},
        {"only a 4-byte start code", k4, true, {}, false},
        {"no start code", kSliceA, false, {}, false},
        {"zero padding before the next unit", Cat({k3, kSliceA, Bytes{0, 0}, k4, kSliceB}), false, {kSliceA, kSliceB}, false},
        {"empty units between start codes", Cat({k3, k3, k4, kSliceB}), false, {kSliceB}, false},
        {"SEI, then a slice", Cat({k3, kSei, k3, kSliceB}), true, {kSliceB}, false},
    };
    Start(0, Info(0));
    // A key sample first, so that the non-key ones below are handed on.
    Feed(*stream_, Cat({k4, kSps, k4, kPps, k3, kIdrA}), true);
    stream_->waitIdle();
    auto head = video_->take();
    // The two parameter sets together give one description, followed by the sample.
    ASSERT_EQ(head.size(), 2u);
    EXPECT_EQ(head[0].kind, "desc");
    EXPECT_EQ(head[0].desc->sps(), kSps);
    EXPECT_EQ(head[0].desc->pps(), kPps);
    EXPECT_EQ(head[1].sample->data, Avcc({kIdrA}));
    // The prefix for the 5 bytes of kIdrA is 0 0 0 5, so the length sits in the fourth byte. In
    // little-endian order it would be in the first.
    EXPECT_EQ(head[1].sample->data[3], kIdrA.size()) << "4-byte big-endian length";

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The time 40 differs from the 0 of the opening frame, so a repeated old sample would be
        // noticed.
        Feed(*stream_, c.frame, c.idr, 40);
        stream_->waitIdle();
        std::vector<VideoEvent> events = video_->take();
        std::vector<std::shared_ptr<const VideoSample>> samples;
        for (const auto& e : events) {
            // Only samples are counted, since the first case carries parameter sets and may bring
            // a description as well.
            if (e.kind == "sample") {
                samples.push_back(e.sample);
            }
        }
        if (c.sample.empty()) {
            EXPECT_TRUE(samples.empty());
            continue;
        }
        ASSERT_EQ(samples.size(), 1u);
        EXPECT_EQ(samples[0]->data, Avcc(c.sample));
        EXPECT_EQ(samples[0]->key, c.key);
        EXPECT_EQ(samples[0]->ptsMs, 40);
    }
}

// A size of 0 or below is dropped before anything is read: the pointer here points nowhere.
TEST_F(Demux, NonPositiveSizesAreNeverRead)
{
    Start(0, Info(0));
    QorVideoParam vp{};
    QorAudioParam ap{};
    const auto* nowhere = reinterpret_cast<const uint8_t*>(uintptr_t{8});
    // Negative sizes would turn into huge ones if converted to an unsigned type, and INT32_MIN
    // cannot be negated within 32 bits.
    for (int32_t size : {0, -1, -4, INT32_MIN}) {
        stream_->onVideo(&vp, nowhere, size);
        stream_->onAudio(&ap, nowhere, size);
    }
    // These calls have a valid size, so the null parameter and the null data must each be refused
    // on their own. The main check is that the test gets to its end.
    stream_->onVideo(nullptr, nowhere, 4);
    stream_->onVideo(&vp, nullptr, 4);
    stream_->configSteamInfo(nullptr);
    stream_->waitIdle();
    EXPECT_TRUE(video_->take().empty());
}

TEST_F(Demux, HevcSetsKeepTheirOrderAndEveryPictureTypeIsASample)
{
    // An HEVC header byte is the type shifted left by one: 0x40 is 32 (VPS), 0x42 is 33 (SPS) and
    // 0x44 is 34 (PPS).
    const Bytes vps = {0x40, 0x01, 0x0C, 0x01};
    const Bytes sps = {0x42, 0x01, 0x01, 0x21};
    const Bytes pps = {0x44, 0x01, 0xC1, 0x72};
    const Bytes idr = {0x26, 0x01, 0xAF, 0x11};  // type 19
    Start(1, Info(1));
    Feed(*stream_, Cat({k4, vps, k4, sps, k4, pps, k4, idr}), true, 7);
    stream_->waitIdle();
    auto events = video_->take();
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(events[0].kind, "desc");
    EXPECT_EQ(events[0].desc->vps(), vps);
    EXPECT_EQ(events[0].desc->sps(), sps);
    EXPECT_EQ(events[0].desc->pps(), pps);
    EXPECT_EQ(events[1].sample->data, Avcc({idr}));
    EXPECT_TRUE(events[1].sample->key);

    // Random access points (BLA, IDR, CRA) are key samples; every other picture type a stream
    // with B-frames or an open GOP sends (trailing, sub-layer switches, leading RADL and RASL) is
    // a non-key sample; reserved types, delimiters and SEI give nothing.
    struct Case {
        int type;
        bool sample;
        bool key;
    };
    std::vector<Case> cases;
    // Runs through picture types, delimiters and SEI up to type 40. Types 32 to 34 are left out
    // because they are parameter sets, which would replace those stored above.
    for (int type = 0; type < 41; ++type) {
        if (type < 32 || type > 34) {
            // Samples are expected for types 0 to 9 and 16 to 21, the latter as keys. Types 10 to
            // 15, 22 to 31 and 35 to 40 give none.
            cases.push_back({type, type <= 9 || (type >= 16 && type <= 21), type >= 16 && type <= 21});
        }
    }
    int64_t pts = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE("NAL type " + std::to_string(c.type));
        // The shift leaves the top bit and the layer's high bit at 0, and the second byte 0x01
        // means layer 0 and the lowest temporal level. Type 21 gives 0x2A.
        const Bytes unit = {static_cast<uint8_t>(c.type << 1), 0x01, 0xD0, 0x33};
        // Each case has its own time, so a sample is known to come from this unit. The opening IDR
        // was accepted, so non-key types are not dropped for want of a key.
        Feed(*stream_, Cat({k4, unit}), c.key, ++pts);
        stream_->waitIdle();
        auto samples = video_->takeSamples();
        ASSERT_EQ(samples.size(), c.sample ? 1u : 0u);
        if (c.sample) {
            EXPECT_EQ(samples[0]->data, Avcc({unit}));
            EXPECT_EQ(samples[0]->key, c.key);
            EXPECT_EQ(samples[0]->ptsMs, pts);
        }
    }
}

TEST_F(Demux, SizeMessageOnlyWhenSizesDifferAndAlwaysBeforeTheDescription)
{
    const Bytes key = Cat({k4, kSps, k4, kPps, k3, kIdrA});
    struct Case {
        QorStreamInfo info;
        bool size_message;
    };
    // The cases are equal sizes, both sides different, only the height and only the width, so a
    // comparison that looks at one side alone would fail. Each has its own stream, so nothing sent
    // for an earlier case is remembered.
    for (const Case& c : {Case{Info(0, 320, 240, 320, 240), false}, Case{Info(0, 320, 240, 640, 480), true},
                          Case{Info(0, 320, 240, 320, 480), true}, Case{Info(0, 320, 240, 640, 240), true}}) {
        auto stream = TransStream::create();
        auto video = std::make_shared<RecordingVideo>();
        stream->configSteamInfo(&c.info);
        stream->setVideoDelegate(video);
        Feed(*stream, key, true);
        stream->waitIdle();
        auto events = video->take();
        ASSERT_EQ(events.size(), c.size_message ? 3u : 2u);
        if (c.size_message) {
            EXPECT_EQ(events[0].kind, "size");
            EXPECT_EQ(events[0].size, QorSizeObc(320, 240));
            EXPECT_EQ(events[0].display, QorSizeObc(c.info.video.original_size.width, c.info.video.original_size.height));
        }
        // Without a size message the order is description, sample, and with one it is size,
        // description, sample. The description is second from the end both times.
        EXPECT_EQ(events[events.size() - 2].kind, "desc");
    }
}

// A new size empties the stored sets but keeps the description until the next key frame's sets
// replace it; the rotation block runs for the first frame and for changes only.
TEST_F(Demux, NewStreamInformationKeepsTheDescriptionUntilTheNextSets)
{
    std::vector<int64_t> rotations;
    stream_->configRotaionChange([&](int64_t r) { rotations.push_back(r); });
    Start(0, Info(0));
    Feed(*stream_, Cat({k4, kSps, k4, kPps, k3, kIdrA}), true, 0, 0);
    stream_->waitIdle();
    // Holding this pointer keeps the object alive, so the later check for a different object
    // cannot be misled by a reused address.
    auto first = video_->take().at(0).desc;

    // The video and display sizes change together, so no size message joins the events counted
    // below.
    QorStreamInfo wider = Info(0, 640, 240, 640, 240);
    stream_->configSteamInfo(&wider);
    Feed(*stream_, Cat({k3, kSliceA}), false, 1, 0);
    stream_->waitIdle();
    auto samples = video_->takeSamples();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0]->description, first) << "no sets yet: the old description still holds";

    // The same sets as before: after the new stream information they build again.
    Feed(*stream_, Cat({k4, kSps, k4, kPps, k3, kIdrA}), true, 2, 1);
    Feed(*stream_, Cat({k3, kSliceB}), false, 3, 1);
    stream_->waitIdle();
    auto events = video_->take();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, "desc");
    // The new description is a different object with equal content: the sets were built again even
    // though their bytes had not changed.
    EXPECT_NE(events[0].desc, first);
    EXPECT_EQ(*events[0].desc, *first);
    EXPECT_EQ(events[2].sample->description, events[0].desc);
    // The four frames carry the rotations 0, 0, 1 and 1, so the block runs for the first and the
    // third.
    EXPECT_EQ(rotations, (std::vector<int64_t>{0, 1}));
}

// After a new sink, non-key samples are dropped until a key sample; the key-frame block runs for
// the first drop and then at most once per 2.0 s.
TEST_F(Demux, ResetDropsUntilAKeySampleAndAsksForKeyFramesEveryTwoSeconds)
{
    int asked = 0;
    stream_->configResetVideo([&] { asked++; });
    Start(0, Info(0));
    const Bytes p = Cat({k3, kSliceA});
    struct Step {
        int64_t at_ms;
        int asked_after;
    };
    // The interval counts from the last request and its end is included: 1999 asks for nothing,
    // 2000 asks again, 3999 is 1999 ms after that, and 4000 asks a third time. At 4500 only 500 ms
    // have passed.
    for (Step s : {Step{0, 1}, Step{1, 1}, Step{1999, 1}, Step{2000, 2}, Step{3999, 2}, Step{4000, 3}, Step{4500, 3}}) {
        // The wait at the end of the previous step makes this change safe to make, and the wait
        // below makes each drop see its own time.
        now_ = std::chrono::steady_clock::time_point(std::chrono::milliseconds(s.at_ms));
        Feed(*stream_, p, false, s.at_ms);
        stream_->waitIdle();
        EXPECT_EQ(asked, s.asked_after) << "drop at " << s.at_ms << " ms";
    }
    EXPECT_TRUE(video_->takeSamples().empty());
    Feed(*stream_, Cat({k4, kSps, k4, kPps, k3, kIdrA}), true);
    Feed(*stream_, p, false, 5000);
    stream_->waitIdle();
    // The key sample ends the dropping, so the slice after it comes through too and the count of
    // requests stays at 3.
    EXPECT_EQ(video_->takeSamples().size(), 2u);
    EXPECT_EQ(asked, 3);
}

// Any non-zero result drops the following non-key samples; 4 also runs the decoder-error block,
// once per such result.
TEST_F(Demux, FailedSamplesDropUntilAKeySample)
{
    const Bytes key = Cat({k4, kSps, k4, kPps, k3, kIdrA});
    const Bytes p = Cat({k3, kSliceA});
    // Each result gets a new stream, because dropping and the time of the last request are state
    // that would carry over.
    for (int32_t result : {1, 2, 4}) {
        SCOPED_TRACE(result);
        auto stream = TransStream::create();
        auto video = std::make_shared<RecordingVideo>();
        int errors = 0;
        int asked = 0;
        stream->configOnDecoderErrorView([&] { errors++; });
        stream->configResetVideo([&] { asked++; });
        QorStreamInfo info = Info(0);
        stream->configSteamInfo(&info);
        stream->setVideoDelegate(video);
        // The key sample is answered 0 and the first slice `result`. After that the answers have
        // run out and the sink reports success again.
        video->answer({0, result});
        Feed(*stream, key, true);
        Feed(*stream, p, false);  // answered `result`
        Feed(*stream, p, false);  // dropped
        Feed(*stream, p, false);  // dropped
        Feed(*stream, key, true);
        Feed(*stream, p, false);
        stream->waitIdle();
        auto samples = video->takeSamples();
        // The sink records a sample before it answers, so the failed slice counts: key, failed
        // slice, key, slice. The two slices in between never reach it.
        ASSERT_EQ(samples.size(), 4u);
        EXPECT_TRUE(samples[2]->key);
        EXPECT_FALSE(samples[3]->key);
        EXPECT_EQ(errors, result == 4 ? 1 : 0);
        // Two samples were dropped, but the second falls within 2 s of the first, so only one
        // request goes out.
        EXPECT_EQ(asked, 1);
    }
}
