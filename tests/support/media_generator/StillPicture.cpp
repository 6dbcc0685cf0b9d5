/*
 * Draws one numbered test picture as 4:2:0 planes and encodes it into a complete image file with
 * libavcodec. The pattern and marker come from VideoGenerator, so a still and a video picture of
 * the same index and size show the same content before encoding. JPEG and WebP get the planes as
 * drawn, while PNG gets them converted to RGB. Every failure is thrown as a std::runtime_error,
 * and the owning pointers release the libav objects on the way out.
 */
#include "StillPicture.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "VideoGenerator.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace media_gen {

namespace {

// The libav free functions take the address of a pointer and null it; here that only clears the
// deleter's own copy.
struct CodecContextFree {
    void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

std::runtime_error Error(const std::string& what) { return std::runtime_error("media_gen: " + what); }

// BT.601 limited range, as the pattern's planes are drawn.
uint8_t Clamp(double value) { return static_cast<uint8_t>(std::clamp(value + 0.5, 0.0, 255.0)); }

}  // namespace

std::vector<uint8_t> StillPicture::Encode(Format format, int index, int width, int height, int quality,
                                          std::optional<std::pair<double, double>> marker)
{
    // Even sides are needed because each chroma sample covers a 2x2 block of pixels.
    if (width < 16 || height < 16 || width % 2 != 0 || height % 2 != 0 || index < 0) {
        throw Error("unusable picture size");
    }
    const char* name = format == Format::jpeg ? "mjpeg" : format == Format::png ? "png" : "libwebp";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr) {
        throw Error(std::string(name) + " encoder missing");
    }
    const AVPixelFormat pixels = format == Format::jpeg  ? AV_PIX_FMT_YUVJ420P
                                 : format == Format::png ? AV_PIX_FMT_RGB24
                                                         : AV_PIX_FMT_YUV420P;
    std::unique_ptr<AVCodecContext, CodecContextFree> ctx(avcodec_alloc_context3(codec));
    ctx->width = width;
    ctx->height = height;
    ctx->time_base = AVRational{1, 1};
    ctx->pix_fmt = pixels;
    if (format == Format::webp) {
        // libavcodec expects quality in lambda units, and the flag below selects constant quality
        // instead of a bitrate.
        ctx->global_quality = std::clamp(quality, 0, 100) * FF_QP2LAMBDA;
        ctx->flags |= AV_CODEC_FLAG_QSCALE;
    } else if (format == Format::jpeg) {
        // The JPEG scale runs from 2 (best) to 31.
        const int scale = 31 - (std::clamp(quality, 0, 100) * 29 + 50) / 100;
        // Quality 100 gives 31 - 29 = 2, quality 50 gives 31 - 15 = 16 and quality 0 gives 31.
        ctx->global_quality = scale * FF_QP2LAMBDA;
        // Equal limits pin the quantiser, so rate control cannot move away from the requested
        // scale.
        ctx->qmin = ctx->qmax = scale;
        ctx->flags |= AV_CODEC_FLAG_QSCALE;
    }
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        throw Error(std::string("cannot open the ") + name + " encoder");
    }
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    frame->format = pixels;
    frame->width = width;
    frame->height = height;
    // Format and size must be set before this call, which picks the row strides; these may be
    // wider than the picture.
    if (av_frame_get_buffer(frame.get(), 0) < 0 || av_frame_make_writable(frame.get()) < 0) {
        throw Error("cannot allocate a picture");
    }
    // The pattern is drawn into unpadded planes, then copied row by row.
    std::vector<uint8_t> y(static_cast<size_t>(width) * height);
    std::vector<uint8_t> u(static_cast<size_t>(width / 2) * (height / 2));
    std::vector<uint8_t> v(u.size());
    VideoGenerator::DrawPattern(index, width, height, y.data(), u.data(), v.data());
    // Drawn after the pattern, as it overwrites the pixels beneath it.
    if (marker) {
        VideoGenerator::DrawMarker(marker->first, marker->second, width, height, y.data(), u.data(), v.data());
    }
    if (pixels == AV_PIX_FMT_RGB24) {
        for (int row = 0; row < height; ++row) {
            uint8_t* out = frame->data[0] + row * frame->linesize[0];
            for (int col = 0; col < width; ++col) {
                // Four neighbouring pixels share a chroma sample: at width 16, row 5 and column 7
                // use 2 * 8 + 3 = 19.
                const size_t c = static_cast<size_t>(row / 2) * (width / 2) + col / 2;
                // Luma 16 is black and 235 is white: 1.164 * 219 is about 254.9, which Clamp
                // rounds to 255.
                const double l = 1.164 * (y[static_cast<size_t>(row) * width + col] - 16);
                const double cb = u[c] - 128.0;
                const double cr = v[c] - 128.0;
                out[3 * col] = Clamp(l + 1.596 * cr);
                out[3 * col + 1] = Clamp(l - 0.392 * cb - 0.813 * cr);
                out[3 * col + 2] = Clamp(l + 2.017 * cb);
            }
        }
    } else {
        for (int row = 0; row < height; ++row) {
            // Copied by row because linesize can exceed the width; a single block copy would skew
            // the picture.
            std::copy_n(y.data() + static_cast<size_t>(row) * width, width, frame->data[0] + row * frame->linesize[0]);
        }
        for (int row = 0; row < height / 2; ++row) {
            std::copy_n(u.data() + static_cast<size_t>(row) * (width / 2), width / 2,
                        frame->data[1] + row * frame->linesize[1]);
            std::copy_n(v.data() + static_cast<size_t>(row) * (width / 2), width / 2,
                        frame->data[2] + row * frame->linesize[2]);
        }
    }
    frame->pts = 0;
    // The frame carries the same scale as the context, for encoders that read the quality per
    // frame.
    frame->quality = ctx->global_quality;
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::vector<uint8_t> out;
    // The null frame marks the end of input, so an encoder that holds pictures back releases this
    // one.
    if (avcodec_send_frame(ctx.get(), frame.get()) < 0 || avcodec_send_frame(ctx.get(), nullptr) < 0) {
        throw Error(std::string("the ") + name + " encoder refused the picture");
    }
    // Any nonzero result ends the loop, errors included; the test for empty output below catches a
    // run that produced nothing.
    while (avcodec_receive_packet(ctx.get(), packet.get()) == 0) {
        out.insert(out.end(), packet->data, packet->data + packet->size);
        av_packet_unref(packet.get());
    }
    if (out.empty()) {
        throw Error(std::string("the ") + name + " encoder gave no picture");
    }
    return out;
}

}  // namespace media_gen
