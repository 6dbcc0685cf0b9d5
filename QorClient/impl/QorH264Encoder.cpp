/*
 * Turns raw pictures into H.264 with start codes. After a successful open(), each encode() scales
 * a picture to the opened size, optionally turns it by 180°, feeds it to libx264 and hands the
 * resulting packets to the callback. AppendUnits replaces the encoder's length prefixes and keeps
 * the latest SPS and PPS in members, from where they are put in front of key frames. close() drops
 * all of this state; open() and the destructor both go through it.
 */
#include "QorH264Encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>

namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

void Append(std::vector<uint8_t>& out, const uint8_t* data, size_t size)
{
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), data, data + size);
}

// Turns a plane by 180°: the last byte of the last row becomes the first of the first.
void Rotate180(uint8_t* plane, int linesize, int width, int height)
{
    // Rows are mirrored and swapped in pairs from the outside in. With height 5 the pairs are 0/4
    // and 1/3, and row 2 is only mirrored. Padding beyond width stays untouched.
    for (int top = 0, bottom = height - 1; top <= bottom; ++top, --bottom) {
        uint8_t* a = plane + static_cast<ptrdiff_t>(top) * linesize;
        uint8_t* b = plane + static_cast<ptrdiff_t>(bottom) * linesize;
        if (top == bottom) {
            std::reverse(a, a + width);
            break;
        }
        std::reverse(a, a + width);
        std::reverse(b, b + width);
        std::swap_ranges(a, a + width, b);
    }
}

std::string AvError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

QorH264Encoder::~QorH264Encoder()
{
    close();
}

int QorH264Encoder::open(int width, int height, int fps, int64_t bitrate, std::string& error)
{
    // Closing first means a failed open() leaves no earlier encoder usable.
    close();
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        error = "no libx264 encoder";
        return -1;
    }
    // The 4:2:0 chroma planes have half the width and height, so both must be even.
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || width > 8192 || height > 8192) {
        error = "unsupported size " + std::to_string(width) + "x" + std::to_string(height);
        return -1;
    }
    const int rate = fps > 0 ? fps : 30;
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->width = width;
    ctx_->height = height;
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    // Timestamps count milliseconds, matching the pts_ms given to encode().
    ctx_->time_base = {1, 1000};
    ctx_->framerate = {rate, 1};
    // At most two seconds between key frames at the nominal rate: 60 pictures at 30 fps.
    ctx_->gop_size = 2 * rate;
    // Without B-frames, packets leave in the order the pictures went in.
    ctx_->max_b_frames = 0;
    ctx_->bit_rate = bitrate;
    ctx_->rc_max_rate = bitrate;
    ctx_->rc_buffer_size = static_cast<int>(bitrate);  // one second of data at most
    ctx_->thread_count = 1;
    av_opt_set(ctx_->priv_data, "preset", "veryfast", 0);
    av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx_->priv_data, "profile", "baseline", 0);
    // Length-prefixed units with the parameter sets repeated in every key frame's packet.
    av_opt_set(ctx_->priv_data, "x264-params", "annexb=0:repeat-headers=1", 0);
    const int rc = avcodec_open2(ctx_, codec, nullptr);
    if (rc < 0) {
        error = AvError(rc);
        close();
        return rc < 0 ? rc : -1;
    }
    picture_ = av_frame_alloc();
    picture_->format = AV_PIX_FMT_YUV420P;
    picture_->width = width;
    picture_->height = height;
    packet_ = av_packet_alloc();
    if (av_frame_get_buffer(picture_, 0) < 0) {
        error = "no picture buffer";
        close();
        return -1;
    }
    return 0;
}

void QorH264Encoder::close()
{
    if (ctx_ != nullptr) {
        avcodec_free_context(&ctx_);
    }
    av_frame_free(&picture_);
    av_packet_free(&packet_);
    sws_freeContext(sws_);
    sws_ = nullptr;
    sps_.clear();
    pps_.clear();
}

// The bytes 00 00 00 02 65 88 become 00 00 00 01 65 88. SPS and PPS replace the stored ones
// instead of going to out. On false, units read before the bad length are already in out.
bool QorH264Encoder::AppendUnits(const uint8_t* data, size_t size, std::vector<uint8_t>& out, std::vector<uint8_t>& sps,
                                 std::vector<uint8_t>& pps)
{
    size_t at = 0;
    while (size - at > 4) {
        const size_t len = (size_t{data[at]} << 24) | (size_t{data[at + 1]} << 16) | (size_t{data[at + 2]} << 8) |
                           size_t{data[at + 3]};
        at += 4;
        // Comparing with the bytes left keeps at within size; otherwise the unsigned size - at in
        // the loop condition would wrap.
        if (len > size - at) {
            return false;
        }
        const uint8_t* unit = data + at;
        at += len;
        if (len == 0) {
            continue;
        }
        switch (unit[0] & 0x1F) {
            case 7:
                sps.assign(unit, unit + len);
                break;
            case 8:
                pps.assign(unit, unit + len);
                break;
            case 6:  // the encoder's own SEI: nothing the device needs
                break;
            default:
                Append(out, unit, len);
        }
    }
    return at == size;
}

bool QorH264Encoder::encode(const QorCameraFrame& frame, bool rotate180, int64_t pts_ms, const Output& out,
                            std::string& error)
{
    if (ctx_ == nullptr) {
        error = "encoder not open";
        return false;
    }
    if (frame.width <= 0 || frame.height <= 0 || frame.data[0] == nullptr || frame.pixelFormat < 0) {
        error = "empty picture";
        return false;
    }
    // The context is reused while the input's size and format stay the same and rebuilt when they
    // change, so the source may switch mid-stream while the output size stays fixed.
    sws_ = sws_getCachedContext(sws_, frame.width, frame.height, static_cast<AVPixelFormat>(frame.pixelFormat),
                                ctx_->width, ctx_->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (sws_ == nullptr) {
        error = "no conversion from pixel format " + std::to_string(frame.pixelFormat);
        return false;
    }
    // The encoder may still hold a reference to the previous picture's buffer; in that case this
    // gives picture_ a new one before it is overwritten.
    int rc = av_frame_make_writable(picture_);
    if (rc < 0) {
        error = AvError(rc);
        return false;
    }
    sws_scale(sws_, frame.data, frame.linesize, 0, frame.height, picture_->data, picture_->linesize);
    if (rotate180) {
        Rotate180(picture_->data[0], picture_->linesize[0], ctx_->width, ctx_->height);
        Rotate180(picture_->data[1], picture_->linesize[1], ctx_->width / 2, ctx_->height / 2);
        Rotate180(picture_->data[2], picture_->linesize[2], ctx_->width / 2, ctx_->height / 2);
    }
    picture_->pts = pts_ms;
    rc = avcodec_send_frame(ctx_, picture_);
    if (rc < 0) {
        error = AvError(rc);
        return false;
    }
    while ((rc = avcodec_receive_packet(ctx_, packet_)) == 0) {
        const bool key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        units_.clear();
        const bool whole = AppendUnits(packet_->data, static_cast<size_t>(packet_->size), units_, sps_, pps_);
        std::vector<uint8_t> annexb;
        // The extra 8 bytes are the two start codes of SPS and PPS.
        annexb.reserve(units_.size() + sps_.size() + pps_.size() + 8);
        // A decoder needs the parameter sets before the picture, so each key frame can serve as a
        // starting point.
        if (key && !sps_.empty() && !pps_.empty()) {
            Append(annexb, sps_.data(), sps_.size());
            Append(annexb, pps_.data(), pps_.size());
        }
        annexb.insert(annexb.end(), units_.begin(), units_.end());
        // Read before the unref, which resets the packet's fields.
        const int64_t pts = packet_->pts;
        av_packet_unref(packet_);
        if (!whole) {
            error = "malformed unit lengths";
            return false;
        }
        // A packet with only parameter sets or SEI is not passed on, though its sets are kept.
        if (!units_.empty()) {
            out(annexb, key, pts);
        }
    }
    // EAGAIN only means the encoder wants another picture, so encode() can succeed without having
    // called out.
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
        error = AvError(rc);
        return false;
    }
    return true;
}
