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

}  // namespace

std::vector<uint8_t> StillPicture::EncodeWebP(int index, int width, int height, int quality,
                                              std::optional<std::pair<double, double>> marker)
{
    if (width < 16 || height < 16 || width % 2 != 0 || height % 2 != 0 || index < 0) {
        throw Error("unusable picture size");
    }
    const AVCodec* codec = avcodec_find_encoder_by_name("libwebp");
    if (codec == nullptr) {
        throw Error("libwebp encoder missing");
    }
    std::unique_ptr<AVCodecContext, CodecContextFree> ctx(avcodec_alloc_context3(codec));
    ctx->width = width;
    ctx->height = height;
    ctx->time_base = AVRational{1, 1};
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->global_quality = std::clamp(quality, 0, 100) * FF_QP2LAMBDA;
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        throw Error("cannot open the WebP encoder");
    }
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0 || av_frame_make_writable(frame.get()) < 0) {
        throw Error("cannot allocate a picture");
    }
    // The pattern is drawn into unpadded planes, then copied row by row.
    std::vector<uint8_t> y(static_cast<size_t>(width) * height);
    std::vector<uint8_t> u(static_cast<size_t>(width / 2) * (height / 2));
    std::vector<uint8_t> v(u.size());
    VideoGenerator::DrawPattern(index, width, height, y.data(), u.data(), v.data());
    if (marker) {
        VideoGenerator::DrawMarker(marker->first, marker->second, width, height, y.data(), u.data(), v.data());
    }
    for (int row = 0; row < height; ++row) {
        std::copy_n(y.data() + static_cast<size_t>(row) * width, width, frame->data[0] + row * frame->linesize[0]);
    }
    for (int row = 0; row < height / 2; ++row) {
        std::copy_n(u.data() + static_cast<size_t>(row) * (width / 2), width / 2, frame->data[1] + row * frame->linesize[1]);
        std::copy_n(v.data() + static_cast<size_t>(row) * (width / 2), width / 2, frame->data[2] + row * frame->linesize[2]);
    }
    frame->pts = 0;
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::vector<uint8_t> out;
    if (avcodec_send_frame(ctx.get(), frame.get()) < 0 || avcodec_send_frame(ctx.get(), nullptr) < 0) {
        throw Error("the WebP encoder refused the picture");
    }
    while (avcodec_receive_packet(ctx.get(), packet.get()) == 0) {
        out.insert(out.end(), packet->data, packet->data + packet->size);
        av_packet_unref(packet.get());
    }
    if (out.empty()) {
        throw Error("the WebP encoder gave no picture");
    }
    return out;
}

}  // namespace media_gen
