/*
 * Drives a TransStream with Opus packets and checks what reaches a recording sink: the format, the
 * PCM bytes, their times and the concealed audio. Stream information has to arrive before packets,
 * since it is what gives the stream a decoder. Results arrive behind the calls, so the tests call
 * waitIdle() before they read the sink's vectors, which they do without its lock. The last two
 * tests add video, to cover a finished stream and damaged input for both kinds of data.
 */
#include <gtest/gtest.h>

#include <opus.h>

#include <cstring>
#include <random>

#include "OpusGenerator.h"
#include "demux_support.h"
#include "qor_sdk_double.h"

using namespace demux_test;

namespace {

// Several callers pass gen.Next() directly, so the packet dies with the call, as `param` does. The
// stream may therefore keep neither pointer for decoding later.
void FeedAudio(TransStream& stream, const media_gen::AudioPacket& packet)
{
    QorAudioParam param{packet.pts_ms, 0, static_cast<int64_t>(packet.data.size())};
    stream.onAudio(&param, packet.data.data(), static_cast<int32_t>(packet.data.size()));
}

// gtest builds a new fixture for each test, so no decoder state passes from one test to the next.
// The stream and the sink already exist when SetUp() runs.
class DemuxAudio : public ::testing::Test {
protected:
    void SetUp() override
    {
        qor_double::Reset();
        // Setting the sink also hands it the conceal function that the concealment test picks up.
        stream_->setAudioDelegate(audio_);
    }
    std::shared_ptr<TransStream> stream_ = TransStream::create();
    std::shared_ptr<RecordingAudio> audio_ = std::make_shared<RecordingAudio>();
};

}  // namespace

TEST_F(DemuxAudio, StreamInformationGivesTheFormatAndADecoder)
{
    media_gen::OpusGenerator gen({.sample_rate = 48000, .channels = 2, .frame_ms = 20});
    FeedAudio(*stream_, gen.Next());  // before any stream information: dropped
    stream_->waitIdle();
    EXPECT_TRUE(audio_->buffers.empty());
    EXPECT_TRUE(audio_->formats.empty());

    QorStreamInfo info = Info(0);
    stream_->configSteamInfo(&info);
    // The generator counted the dropped packet, which covered 0 to 20 ms. A time of 20 in the
    // output therefore proves that this packet was decoded and not the earlier one.
    media_gen::AudioPacket second = gen.Next();
    ASSERT_EQ(second.pts_ms, 20);
    FeedAudio(*stream_, second);
    stream_->waitIdle();
    ASSERT_EQ(audio_->formats.size(), 1u);
    AudioFormat want;
    want.sampleRate = 48000;
    want.channelsPerFrame = 2;
    want.bytesPerFrame = 4;
    want.bytesPerPacket = 4;
    EXPECT_EQ(audio_->formats[0], want);
    // `want` leaves the flags and the bit depth at AudioFormat's defaults, so the comparison above
    // would follow a changed default. These two checks pin the values themselves.
    EXPECT_EQ(audio_->formats[0].formatFlags, 12u);
    EXPECT_EQ(audio_->formats[0].bitsPerChannel, 16u);
    ASSERT_EQ(audio_->buffers.size(), 1u);
    EXPECT_EQ(audio_->buffers[0].bytes.size(), 3840u);  // 960 samples x 2 channels x 2 bytes
    EXPECT_EQ(audio_->buffers[0].pts_ms, 20);

    // New information: the format again, and a new decoder for one channel at 16 kHz.
    QorStreamInfo mono = Info(0, 320, 240, 320, 240, 16000, 1);
    stream_->configSteamInfo(&mono);
    media_gen::OpusGenerator mono_gen({.sample_rate = 16000, .channels = 1, .frame_ms = 20});
    FeedAudio(*stream_, mono_gen.Next());
    stream_->waitIdle();
    ASSERT_EQ(audio_->formats.size(), 2u);
    EXPECT_EQ(audio_->formats[1].channelsPerFrame, 1u);
    EXPECT_EQ(audio_->formats[1].bytesPerFrame, 2u);
    ASSERT_EQ(audio_->buffers.size(), 2u);
    EXPECT_EQ(audio_->buffers[1].bytes.size(), 640u);  // 320 samples x 1 channel x 2 bytes

    // A sink set later learns the format at once, on the caller's thread.
    auto late = std::make_shared<RecordingAudio>();
    // There is no waitIdle() before the check, so a format delivered later from another thread
    // would fail it. The sink gets only the current format, not the stereo one that came before.
    stream_->setAudioDelegate(late);
    ASSERT_EQ(late->formats.size(), 1u);
    EXPECT_EQ(late->formats[0].sampleRate, 16000);
}

// Every Opus frame length plays, up to 120 ms (5760 samples per channel at 48 kHz), and the PCM is
// the tone that was encoded, not silence.
TEST_F(DemuxAudio, EveryOpusFrameLengthDecodes)
{
    // Stream information is given once, so one decoder has to take all nine lengths in turn.
    QorStreamInfo info = Info(0);
    stream_->configSteamInfo(&info);
    const double lengths[] = {2.5, 5, 10, 20, 40, 60, 80, 100, 120};
    for (double ms : lengths) {
        // A new generator for each length starts its times at 0 again, which the expected times
        // below rely on.
        media_gen::OpusGenerator gen({.sample_rate = 48000, .channels = 2, .frame_ms = ms});
        for (int i = 0; i < 3; ++i) {
            FeedAudio(*stream_, gen.Next());
        }
    }
    stream_->waitIdle();
    // 9 lengths of 3 packets make 27 buffers. They come in the order they were fed, so packet i of
    // length k is at 3 * k + i.
    ASSERT_EQ(audio_->buffers.size(), 3 * std::size(lengths));
    for (std::size_t k = 0; k < std::size(lengths); ++k) {
        // 48 samples per channel for each millisecond: 2.5 ms gives 120 and 120 ms gives 5760.
        auto samples = static_cast<std::size_t>(48 * lengths[k]);
        for (int i = 0; i < 3; ++i) {
            const auto& b = audio_->buffers[3 * k + static_cast<std::size_t>(i)];
            EXPECT_EQ(b.bytes.size(), samples * 4) << lengths[k] << " ms";
            // The time is cut to whole milliseconds: the three packets of 2.5 ms start at 0, 2.5
            // and 5 and are expected at 0, 2 and 5.
            EXPECT_EQ(b.pts_ms, static_cast<int64_t>(lengths[k] * i)) << lengths[k] << " ms";
        }
        // The third packet is measured because an Opus encoder delays its signal at the start, and
        // at 2.5 ms a packet that delay can leave the first ones nearly silent.
        const auto& last = audio_->buffers[3 * k + 2].bytes;
        int peak = 0;
        // The condition adds to j instead of subtracting from size(), so an empty buffer does not
        // wrap around. Both channels count towards the peak, as their samples are interleaved.
        for (std::size_t j = 0; j + 1 < last.size(); j += 2) {
            int16_t v;
            std::memcpy(&v, last.data() + j, 2);
            peak = std::max(peak, std::abs(int{v}));
        }
        EXPECT_GT(peak, 5000) << lengths[k] << " ms";
    }
}

// A late packet's place: the stream's decoder conceals one packet's length when the sink asks,
// exactly what an independent libopus decoder conceals after the same packets, and the packets
// that follow decode as they would after a lost one. Nothing without a decoder or a packet, nor
// once the stream has finished.
TEST_F(DemuxAudio, ConcealmentIsTheDecodersForTheLastPacketsLength)
{
    std::function<void()> conceal;
    {
        // The function is copied under the lock but called after its release.
        // audioConcealedBuffer() takes the same non-recursive mutex, so a concealment answered on
        // this thread would otherwise deadlock.
        std::lock_guard lock(audio_->mutex_);
        conceal = audio_->conceal;
    }
    ASSERT_TRUE(conceal);
    conceal();  // no decoder yet
    QorStreamInfo info = Info(0);
    stream_->configSteamInfo(&info);
    conceal();  // a decoder, but no packet: no length to conceal
    stream_->waitIdle();
    EXPECT_TRUE(audio_->concealed.empty());

    int error = 0;
    // Concealment is extrapolated from a decoder's history, so the bytes can match only if this
    // decoder has the same rate and channels and takes the same packets in the same order.
    OpusDecoder* reference = opus_decoder_create(48000, 2, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<int16_t> pcm(5760 * 2);
    // Copies what `pcm` holds at the time of the call, so it must run before the next
    // opus_decode() overwrites it. `samples` counts per channel: 960 gives 3840 bytes.
    const auto bytesOf = [&](int samples) {
        const auto* b = reinterpret_cast<const uint8_t*>(pcm.data());
        return std::vector<uint8_t>(b, b + static_cast<size_t>(samples) * 4);
    };
    media_gen::OpusGenerator gen({.sample_rate = 48000, .channels = 2, .frame_ms = 20, .tone_hz = 1000});
    for (int i = 0; i < 10; ++i) {
        media_gen::AudioPacket packet = gen.Next();
        FeedAudio(*stream_, packet);
        ASSERT_EQ(opus_decode(reference, packet.data.data(), static_cast<opus_int32>(packet.data.size()), pcm.data(),
                              5760, 0),
                  960);
    }
    // There is no waitIdle() before this call: the result matches the reference only if the
    // request is handled after the ten packets already fed.
    conceal();
    stream_->waitIdle();
    ASSERT_EQ(audio_->concealed.size(), 1u);
    // A null packet tells libopus that one was lost, and the frame size then says how much to
    // conceal: 960 samples, the 20 ms of the last packet.
    ASSERT_EQ(opus_decode(reference, nullptr, 0, pcm.data(), 960, 0), 960);
    EXPECT_EQ(audio_->concealed[0], bytesOf(960));
    int peak = 0;
    for (size_t j = 0; j + 1 < audio_->concealed[0].size(); j += 2) {
        int16_t v;
        std::memcpy(&v, audio_->concealed[0].data() + j, 2);
        peak = std::max(peak, std::abs(int{v}));
    }
    EXPECT_GT(peak, 5000);  // the tone goes on, not silence

    // The late packet and the next ones decode as usual after the concealment.
    for (int i = 0; i < 2; ++i) {
        media_gen::AudioPacket packet = gen.Next();
        FeedAudio(*stream_, packet);
        // Both decoders have now concealed once, which changed their state. A stream that
        // concealed with a separate decoder would drift from the reference here.
        const int n = opus_decode(reference, packet.data.data(), static_cast<opus_int32>(packet.data.size()),
                                  pcm.data(), 5760, 0);
        // Waiting inside the loop makes back() the buffer of this packet.
        stream_->waitIdle();
        EXPECT_EQ(audio_->buffers.back().bytes, bytesOf(n));
    }
    opus_decoder_destroy(reference);

    // Packets of 60 ms: a concealment of 60 ms.
    media_gen::OpusGenerator longer({.sample_rate = 48000, .channels = 2, .frame_ms = 60});
    FeedAudio(*stream_, longer.Next());
    conceal();
    stream_->waitIdle();
    ASSERT_EQ(audio_->concealed.size(), 2u);
    // The length follows the latest packet: 60 ms at 48 kHz is 2880 samples per channel, not the
    // 960 concealed before.
    EXPECT_EQ(audio_->concealed[1].size(), 2880u * 4);

    stream_->finish();
    conceal();
    stream_->waitIdle();
    EXPECT_EQ(audio_->concealed.size(), 2u);
}

// The packets themselves are valid, so an empty sink shows that the format was refused. Buffers
// are not cleared between cases, so output from one case would fail the later ones too.
TEST_F(DemuxAudio, RefusedFormatsLeaveNoDecoder)
{
    media_gen::OpusGenerator gen({.sample_rate = 48000, .channels = 2, .frame_ms = 20});
    // Opus has no 44100 Hz output rate and its decoder takes one or two channels. 0xFFFFFFFF turns
    // into -1 when converted to libopus's signed 32-bit rate.
    for (auto [rate, channels] : {std::pair<uint32_t, uint32_t>{44100, 2}, {48000, 0}, {48000, 3}, {0xFFFFFFFFu, 2}}) {
        QorStreamInfo info = Info(0, 320, 240, 320, 240, rate, channels);
        stream_->configSteamInfo(&info);
        FeedAudio(*stream_, gen.Next());
        stream_->waitIdle();
        EXPECT_TRUE(audio_->buffers.empty()) << rate << " Hz, " << channels << " channels";
    }
}

// The sinks and the rotation block are set before finish(), so silence afterwards comes from
// finish() and not from a missing receiver. The information names HEVC, so isH265() would turn
// true if it were still applied.
TEST(DemuxFinish, NothingChangesAfterFinish)
{
    auto stream = TransStream::create();
    auto video = std::make_shared<RecordingVideo>();
    auto audio = std::make_shared<RecordingAudio>();
    int rotations = 0;
    stream->configRotaionChange([&](int64_t) { rotations++; });
    stream->setVideoDelegate(video);
    stream->setAudioDelegate(audio);
    stream->finish();
    QorStreamInfo info = Info(1);
    stream->configSteamInfo(&info);
    EXPECT_FALSE(stream->isH265());
    media_gen::VideoGenerator vgen({.codec = media_gen::VideoCodec::H264, .width = 160, .height = 128, .gop = 2});
    for (const auto& f : vgen.Take(3)) {
        Feed(*stream, f);
    }
    media_gen::OpusGenerator agen({});
    FeedAudio(*stream, agen.Next());
    stream->waitIdle();
    EXPECT_TRUE(video->take().empty());
    EXPECT_TRUE(audio->formats.empty());
    EXPECT_TRUE(audio->buffers.empty());
    EXPECT_EQ(rotations, 0);
}

// Random and cut-down input, seeded and bounded: nothing crashes, nothing reads outside the
// frame (each frame sits in a buffer of exactly its size, so ASan sees any overrun).
TEST(DemuxRobustness, RandomAndTruncatedInput)
{
    // The fixed seed repeats the same input on each run with one standard library. Every draw
    // moves the sequence on, so adding or removing one changes all the input after it.
    std::mt19937 rng(20240611);
    for (uint32_t codec_id : {0u, 1u}) {
        auto stream = TransStream::create();
        auto video = std::make_shared<RecordingVideo>();
        auto audio = std::make_shared<RecordingAudio>();
        stream->setVideoDelegate(video);
        stream->setAudioDelegate(audio);
        QorStreamInfo info = Info(codec_id);
        stream->configSteamInfo(&info);
        media_gen::VideoGenerator gen({.codec = codec_id == 1 ? media_gen::VideoCodec::HEVC : media_gen::VideoCodec::H264,
                                       .width = 160, .height = 128, .gop = 4, .slices = 2, .sei = true});
        std::vector<media_gen::VideoFrame> frames = gen.Take(8);
        std::uniform_int_distribution<int> byte(0, 255);
        for (int round = 0; round < 1500; ++round) {
            // 8 frames and 4 kinds of damage keep a fixed pairing: truncation meets frames 0 and
            // 4, flipped bytes 1 and 5, tails 3 and 7. Another frame count would change it.
            const auto& f = frames[static_cast<std::size_t>(round) % frames.size()];
            std::vector<uint8_t> bytes;
            switch (round % 4) {
            case 0:  // truncated
                // The + 1 lets the cut fall anywhere from an empty frame to the whole one.
                bytes.assign(f.annexb.begin(), f.annexb.begin() + static_cast<std::ptrdiff_t>(rng() % (f.annexb.size() + 1)));
                break;
            case 1:  // flipped bytes
                bytes = f.annexb;
                for (int k = 0; k < 8; ++k) {
                    bytes[rng() % bytes.size()] = static_cast<uint8_t>(byte(rng));
                }
                break;
            case 2: {  // noise rich in zeros and start codes
                bytes.resize(rng() % 64);
                for (auto& b : bytes) {
                    int r = byte(rng);
                    // Of 256 values, 120 become 0 and 50 become 1, so the sequence 0 0 1 turns up
                    // often even in fewer than 64 bytes.
                    b = r < 120 ? 0 : r < 170 ? 1 : static_cast<uint8_t>(r);
                }
                break;
            }
            default:  // the tail of a frame
                // Takes the last 0 to 12 bytes, where a search for start codes or headers is
                // closest to the end of the buffer.
                bytes.assign(f.annexb.end() - static_cast<std::ptrdiff_t>(rng() % (std::min<std::size_t>(f.annexb.size(), 12) + 1)),
                             f.annexb.end());
            }
            // The key flag is drawn at random, so it often contradicts what the bytes hold.
            Feed(*stream, bytes, (rng() & 1) != 0, round);
            std::vector<uint8_t> packet(rng() % 80);
            for (auto& b : packet) {
                b = static_cast<uint8_t>(byte(rng));
            }
            QorAudioParam ap{round, 0, static_cast<int64_t>(packet.size())};
            stream->onAudio(&ap, packet.data(), static_cast<int32_t>(packet.size()));
        }
        stream->waitIdle();
        for (const auto& s : video->takeSamples()) {
            // SplitAvcc() itself fails the test on a cut prefix, a zero length or one that runs
            // past the end, so splitting already checks each sample's framing.
            for (const auto& unit : SplitAvcc(s->data)) {
                EXPECT_FALSE(unit.empty());
            }
        }
        for (const auto& b : audio->buffers) {
            // Noise can happen to form a valid packet, so PCM is allowed, but no more than the 120
            // ms that one Opus packet can hold: 23040 bytes in stereo.
            EXPECT_LE(b.bytes.size(), 5760u * 4);
        }
    }
}
