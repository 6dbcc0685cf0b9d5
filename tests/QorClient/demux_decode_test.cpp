// The samples decode to the same pictures as the generator's Annex-B stream. The reference side
// feeds libavcodec the raw access units; the sample side gives it the description as a decoder
// configuration record (avcC / hvcC, as the video view writes it) and the length-prefixed samples, so
// that a fault in splitting, lengths, parameter sets or sample boundaries shows as a different
// checksum or a missing picture.
#include <gtest/gtest.h>

#include "QorVideoDecoder.h"
#include "demux_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace demux_test;
using media_gen::VideoCodec;

namespace {

using Bytes = std::vector<uint8_t>;

// The checksum shows whether the pixels are exact, and the number, read back from the drawn
// pattern, shows which picture it is. A swapped or missing picture can thus be told from a damaged
// one.
struct Picture {
    uint64_t checksum;
    int number;
};

// Owns one libavcodec decoder. Send() takes the access units in decoding order and collects
// pictures as they come out. Finish() is called once at the end, since a drained decoder takes no
// more data.
class Decoder {
public:
    Decoder(VideoCodec codec, const Bytes& extradata)
    {
        const AVCodec* c = avcodec_find_decoder(codec == VideoCodec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        ctx_ = avcodec_alloc_context3(c);
        ctx_->thread_count = 1;
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // Without extradata the decoder reads start codes and finds the parameter sets in the
        // stream. With a configuration record it expects length-prefixed units instead.
        if (!extradata.empty()) {
            // libavcodec may read past the end of extradata, so it needs zeroed padding there. The
            // block must come from av_malloc's family because avcodec_free_context() frees it.
            ctx_->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            std::copy(extradata.begin(), extradata.end(), ctx_->extradata);
            ctx_->extradata_size = static_cast<int>(extradata.size());
        }
        EXPECT_EQ(avcodec_open2(ctx_, c, nullptr), 0);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~Decoder()
    {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    void Send(const Bytes& data)
    {
        ASSERT_EQ(av_new_packet(packet_, static_cast<int>(data.size())), 0);
        std::copy(data.begin(), data.end(), packet_->data);
        // Drain() empties the decoder after each packet, so this call does not meet a full output
        // queue and can be expected to return 0.
        EXPECT_EQ(avcodec_send_packet(ctx_, packet_), 0);
        av_packet_unref(packet_);
        Drain();
    }
    std::vector<Picture> Finish()
    {
        // A null packet starts draining, which releases the pictures the decoder still holds back.
        avcodec_send_packet(ctx_, nullptr);
        Drain();
        return pictures_;
    }

private:
    void Drain()
    {
        // The loop ends when the decoder wants more input, is drained or fails. A failure here
        // shows up later as too few pictures.
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            uint64_t h = 1469598103934665603ull;
            for (int plane = 0; plane < 3; ++plane) {
                int w = plane == 0 ? frame_->width : frame_->width / 2;
                int rows = plane == 0 ? frame_->height : frame_->height / 2;
                for (int r = 0; r < rows; ++r) {
                    // Rows are linesize apart, which can exceed the width. Hashing only w bytes
                    // leaves out the padding, whose content is not part of the picture.
                    const uint8_t* line = frame_->data[plane] + static_cast<std::ptrdiff_t>(r) * frame_->linesize[plane];
                    for (int x = 0; x < w; ++x) {
                        h = (h ^ line[x]) * 1099511628211ull;
                    }
                }
            }
            pictures_.push_back({h, media_gen::VideoGenerator::ReadPatternNumber(frame_->data[0], frame_->linesize[0],
                                                                                frame_->width, frame_->height)});
            av_frame_unref(frame_);
        }
    }
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::vector<Picture> pictures_;
};

struct DecodeCase {
    VideoCodec codec;
    int slices;
    friend void PrintTo(const DecodeCase& c, std::ostream* os)
    {
        *os << (c.codec == VideoCodec::H264 ? "H.264" : "HEVC") << ", " << c.slices << " slices";
    }
};

class DemuxDecode : public ::testing::TestWithParam<DecodeCase> {};

}  // namespace

TEST_P(DemuxDecode, SamplesDecodeToTheSamePicturesAsTheAnnexBStream)
{
    const DecodeCase c = GetParam();
    // With a key frame every 5 pictures, the 12 frames hold three, at 0, 5 and 10, so the samples
    // run across new key frames too.
    media_gen::VideoGenerator gen({.codec = c.codec, .width = 320, .height = 240, .gop = 5, .slices = c.slices, .sei = true});
    std::vector<media_gen::VideoFrame> frames = gen.Take(12);

    Decoder reference(c.codec, {});
    for (const auto& f : frames) {
        reference.Send(f.annexb);
    }
    std::vector<Picture> want = reference.Finish();
    // The reference is checked first, so that a fault in the generator is not blamed on the
    // demultiplexer.
    ASSERT_EQ(want.size(), frames.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(want[i].number, static_cast<int>(i)) << "the generator's own stream decodes to its pictures";
    }

    auto stream = TransStream::create();
    auto video = std::make_shared<RecordingVideo>();
    QorStreamInfo info = Info(c.codec == VideoCodec::HEVC ? 1 : 0);
    stream->configSteamInfo(&info);
    stream->setVideoDelegate(video);
    // The frames are fed without waiting in between, so a sample lost on the way shows in the size
    // check below.
    for (const auto& f : frames) {
        Feed(*stream, f);
    }
    stream->waitIdle();
    std::vector<std::shared_ptr<const VideoSample>> samples = video->takeSamples();
    ASSERT_EQ(samples.size(), frames.size());
    ASSERT_TRUE(samples[0]->description);
    // The decoder is set up once, from the first sample's description. The samples at 5 and 10
    // have to decode with those same parameter sets.
    Decoder decoder(c.codec, QorVideoDecoder::ConfigRecord(*samples[0]->description));
    for (const auto& s : samples) {
        decoder.Send(s->data);
    }
    std::vector<Picture> got = decoder.Finish();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].checksum, want[i].checksum) << "picture " << i;
        EXPECT_EQ(got[i].number, static_cast<int>(i));
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, DemuxDecode,
                         ::testing::Values(DecodeCase{VideoCodec::H264, 1}, DecodeCase{VideoCodec::H264, 4},
                                           DecodeCase{VideoCodec::HEVC, 1}, DecodeCase{VideoCodec::HEVC, 4}),
                         [](const auto& info) {
                             // gtest takes only letters, digits and underscores in these names,
                             // hence "H264" here and "H.264" in PrintTo().
                             return std::string(info.param.codec == VideoCodec::H264 ? "H264" : "HEVC") + "_" +
                                    std::to_string(info.param.slices) + "slices";
                         });
