/*
 * Builds and takes apart length-prefixed samples, and makes generated streams together with the
 * pictures they should decode to. MakeStream() sends generated frames through a TransStream and
 * keeps the samples it gives. ReferenceDecode() sends such frames straight to libavcodec, so a
 * test can compare both ways by time and checksum. SplitAvcc() and Avcc() are inverse to each
 * other for units that are not empty.
 */
#include "demux_support.h"

#include <gtest/gtest.h>

namespace demux_test {

std::vector<std::vector<uint8_t>> SplitAvcc(const std::vector<uint8_t>& data)
{
    std::vector<std::vector<uint8_t>> out;
    std::size_t i = 0;
    while (i < data.size()) {
        // i never passes data.size(), because a length is checked before it is added, so this
        // unsigned subtraction cannot wrap.
        if (data.size() - i < 4) {
            ADD_FAILURE() << "a length prefix is cut at offset " << i;
            break;
        }
        // Each byte is widened before the shift: a byte of 0x80 or more shifted by 24 would not
        // fit an int. The bytes 0 0 1 4 give 260.
        std::size_t n = (std::size_t{data[i]} << 24) | (std::size_t{data[i + 1]} << 16) |
                        (std::size_t{data[i + 2]} << 8) | std::size_t{data[i + 3]};
        i += 4;
        // A zero length counts as a fault too. The units read so far are still returned, so the
        // caller can go on comparing.
        if (n == 0 || n > data.size() - i) {
            ADD_FAILURE() << "unit length " << n << " at offset " << i << " does not fit";
            break;
        }
        out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(i), data.begin() + static_cast<std::ptrdiff_t>(i + n));
        i += n;
    }
    return out;
}

std::vector<uint8_t> Avcc(const std::vector<std::vector<uint8_t>>& units)
{
    std::vector<uint8_t> out;
    for (const auto& u : units) {
        auto n = static_cast<uint32_t>(u.size());
        out.push_back(static_cast<uint8_t>(n >> 24));
        out.push_back(static_cast<uint8_t>(n >> 16));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

}  // namespace demux_test

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace {
// The encoders' statistics at close say nothing a failing test needs.
const bool kQuietCodecs = [] {
    // Runs during static initialisation, before any test, and sets the level for the whole
    // process.
    av_log_set_level(AV_LOG_ERROR);
    return true;
}();
}  // namespace

namespace demux_test {

// Stream information and the sink are in place before the first frame, so the opening key frame is
// not lost. Both sizes in the information are equal, and `desc` stays null when no sample came
// out.
GeneratedStream MakeStream(media_gen::VideoCodec codec, int count, int width, int height, int slices)
{
    GeneratedStream s;
    media_gen::VideoGenerator gen({.codec = codec, .width = width, .height = height, .gop = 30, .slices = slices});
    s.frames = gen.Take(count);
    auto stream = TransStream::create();
    auto video = std::make_shared<RecordingVideo>();
    QorStreamInfo info = Info(codec == media_gen::VideoCodec::HEVC ? 1 : 0, width, height, width, height);
    stream->configSteamInfo(&info);
    stream->setVideoDelegate(video);
    // One at a time: a flood would find the queue to the decoder full and lose samples.
    for (const auto& f : s.frames) {
        Feed(*stream, f);
        stream->waitIdle();
    }
    s.samples = video->takeSamples();
    if (!s.samples.empty()) {
        s.desc = s.samples[0]->description;
    }
    return s;
}

}  // namespace demux_test

namespace demux_test {

std::ostream& operator<<(std::ostream& os, const DecodedPicture& p)
{
    // std::hex stays set on a stream, so std::dec puts it back for whatever the caller prints
    // next.
    return os << p.pts << ":" << std::hex << p.checksum << std::dec;
}

// Reads three planes with chroma halved in both directions, so the frame must be 8-bit 4:2:0. At
// 320 by 240 that is 76800 bytes of luma and twice 19200 of chroma.
DecodedPicture ReadPicture(const AVFrame* f)
{
    uint64_t h = 1469598103934665603ull;
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? f->width : f->width / 2;
        const int rows = plane == 0 ? f->height : f->height / 2;
        for (int r = 0; r < rows; ++r) {
            const uint8_t* line = f->data[plane] + static_cast<std::ptrdiff_t>(r) * f->linesize[plane];
            for (int x = 0; x < w; ++x) {
                h = (h ^ line[x]) * 1099511628211ull;
            }
        }
    }
    return {f->pts, h};
}

std::vector<DecodedPicture> ReferenceDecode(media_gen::VideoCodec codec, const std::vector<media_gen::VideoFrame>& frames)
{
    const AVCodec* c = avcodec_find_decoder(codec == media_gen::VideoCodec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    AVCodecContext* ctx = avcodec_alloc_context3(c);
    ctx->thread_count = 1;
    EXPECT_EQ(avcodec_open2(ctx, c, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    std::vector<DecodedPicture> out;
    auto receive = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            out.push_back(ReadPicture(frame));
            av_frame_unref(frame);
        }
    };
    for (const auto& f : frames) {
        av_new_packet(packet, static_cast<int>(f.annexb.size()));
        std::copy(f.annexb.begin(), f.annexb.end(), packet->data);
        // Set after av_new_packet(), which resets the packet's fields to their defaults. The
        // decoder passes the time on to the picture.
        packet->pts = f.pts_ms;
        EXPECT_EQ(avcodec_send_packet(ctx, packet), 0);
        av_packet_unref(packet);
        receive();
    }
    // Ends the input, so that pictures held back for reordering come out as well.
    avcodec_send_packet(ctx, nullptr);
    receive();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

}  // namespace demux_test
