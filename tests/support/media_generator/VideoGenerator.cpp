/*
 * Produces an H.264 or HEVC stream of numbered test pictures through libx264 or libx265. Next()
 * draws pictures and sends them to the encoder until at least one packet is out, Collect() turns
 * packets into VideoFrame entries in a ready queue, and Finish() flushes what the encoder still
 * holds. The picture number is the encoder timestamp, and it is also drawn as light and dark
 * blocks that ReadPatternNumber() can recover from decoded luma. Frames leave in the encoder's
 * output order, so with B-pictures their indexes are not ascending. After Finish() no more
 * pictures can be requested.
 */
#include "VideoGenerator.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>
#include <string>

#include "AnnexB.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace media_gen {

namespace {

// Sixteen bits hold 0 to 65535; for larger indexes only the low bits are drawn, so the number read
// back wraps.
constexpr int kBits = 16;  // picture-number blocks along the top edge

// A code of 0 means the failure has no libav error text to append.
std::runtime_error Error(const std::string& what, int code = 0)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    if (code != 0) {
        av_strerror(code, text, sizeof text);
    }
    return std::runtime_error("media_gen: " + what + (code != 0 ? std::string(": ") + text : std::string()));
}

// Tells coded picture data from parameter sets, SEI and other units: types 1 to 5 in H.264, below
// 32 in HEVC.
bool IsSlice(VideoCodec codec, uint8_t header)
{
    return codec == VideoCodec::H264 ? (H264NalType(header) >= 1 && H264NalType(header) <= 5)
                                     : HevcNalType(header) < 32;
}

// A user-data-unregistered SEI whose payload carries the picture number as decimal text, so that
// no byte pair of zeros (and so no emulation prevention) can appear in it.
std::vector<uint8_t> MakeSei(VideoCodec codec, int index)
{
    static const uint8_t kUuid[16] = {0x6d, 0x65, 0x64, 0x69, 0x61, 0x2d, 0x67, 0x65,
                                      0x6e, 0x2d, 0x66, 0x72, 0x61, 0x6d, 0x65, 0x21};
    std::string number = std::to_string(index);
    std::vector<uint8_t> sei = {0, 0, 0, 1};
    if (codec == VideoCodec::H264) {
        sei.push_back(0x06);
    } else {
        sei.push_back(39 << 1);  // prefix SEI
        sei.push_back(0x01);
    }
    sei.push_back(5);  // user_data_unregistered
    // One size byte is enough: an int has at most 10 digits, so the payload stays within 26 bytes.
    // Index 123 gives 19.
    sei.push_back(static_cast<uint8_t>(16 + number.size()));
    sei.insert(sei.end(), kUuid, kUuid + 16);
    sei.insert(sei.end(), number.begin(), number.end());
    sei.push_back(0x80);  // rbsp trailing bits
    return sei;
}

}  // namespace

// Owns the libav objects and the state between calls. When the generator's constructor throws,
// this already built member is still destroyed and frees whatever was allocated; the libav free
// functions accept null for the rest.
struct VideoGenerator::Impl {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int next_index = 0;
    bool force_key = false;
    bool marker = false;
    double marker_x = 0;
    double marker_y = 0;
    // Encoded pictures not yet handed out, in the encoder's output order.
    std::deque<VideoFrame> ready;
    bool finished = false;

    ~Impl()
    {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
};

VideoGenerator::VideoGenerator(const VideoConfig& config) : config_(config), impl_(std::make_unique<Impl>())
{
    // At 64x64 a number block is 4 by 4 pixels, the smallest that ReadPatternNumber() accepts.
    // Even sides are needed for 4:2:0 chroma.
    if (config.width < 64 || config.height < 64 || config.width % 2 != 0 || config.height % 2 != 0 ||
        config.fps <= 0 || config.gop <= 0 || config.slices <= 0 || config.first_index < 0) {
        throw Error("unusable video configuration");
    }
    bool h264 = config.codec == VideoCodec::H264;
    const AVCodec* codec = avcodec_find_encoder_by_name(h264 ? "libx264" : "libx265");
    if (codec == nullptr) {
        throw Error(h264 ? "libx264 encoder missing" : "libx265 encoder missing");
    }
    AVCodecContext* ctx = impl_->ctx = avcodec_alloc_context3(codec);
    ctx->width = config.width;
    ctx->height = config.height;
    // One tick per picture, so a packet's pts is the picture number itself; Collect() depends on
    // this.
    ctx->time_base = AVRational{1, config.fps};
    ctx->framerate = AVRational{config.fps, 1};
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->gop_size = config.gop;
    // Together with scenecut=0 this keeps key pictures at the regular distance unless one is
    // forced.
    ctx->keyint_min = config.gop;
    ctx->max_b_frames = config.b_frames;
    ctx->thread_count = 1;  // x264's zero-latency tuning otherwise cuts one slice per thread
    if (config.bitrate_kbps > 0) {
        ctx->bit_rate = int64_t{config.bitrate_kbps} * 1000;
    }
    av_opt_set(ctx->priv_data, "preset", config.preset.c_str(), 0);
    // The zero-latency tuning turns B-pictures off, so it is applied only when none are wanted.
    if (config.b_frames == 0) {
        av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    }
    // A key picture asked for mid-stream must be an IDR, not a recovery point.
    av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
    // Exactly b_frames B-pictures between references (no adaptive choice), as references of each
    // other where there are enough of them (a pyramid), so that the reordering is deep.
    const std::string common = "scenecut=0:slices=" + std::to_string(config.slices) +
                               ":open-gop=" + (config.open_gop ? "1" : "0") +
                               ":bframes=" + std::to_string(config.b_frames) + ":b-adapt=0" +
                               (config.b_frames < 2 ? "" : h264 ? ":b-pyramid=normal" : ":b-pyramid=1");
    if (h264) {
        av_opt_set(ctx->priv_data, "x264-params", (common + (config.b_frames > 0 ? ":rc-lookahead=0:sync-lookahead=0" : "")).c_str(), 0);
    } else {
        // One pool thread and one frame thread avoid parallel pictures, and info=0 leaves out the
        // SEI in which x265 describes itself.
        av_opt_set(ctx->priv_data, "x265-params", ("log-level=error:info=0:pools=1:frame-threads=1:" + common).c_str(), 0);
    }
    int rc = avcodec_open2(ctx, codec, nullptr);
    if (rc < 0) {
        throw Error("cannot open the encoder", rc);
    }
    impl_->next_index = config.first_index;
    impl_->frame = av_frame_alloc();
    impl_->packet = av_packet_alloc();
    impl_->frame->format = AV_PIX_FMT_YUV420P;
    impl_->frame->width = config.width;
    impl_->frame->height = config.height;
    rc = av_frame_get_buffer(impl_->frame, 0);
    if (rc < 0) {
        throw Error("cannot allocate a picture", rc);
    }
}

VideoGenerator::~VideoGenerator() = default;

void VideoGenerator::DrawPattern(int index, int width, int height, uint8_t* y, uint8_t* u, uint8_t* v)
{
    // A diagonal gradient that moves 4 pixels per picture, a bar that sweeps across, and the
    // picture number in blocks along the top.
    int bar = (index * 8) % width;
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            // The mask wraps the gradient, so it repeats every 256 pixels along a row.
            int value = (col + row + index * 4) & 0xFF;
            if (col >= bar && col < bar + 16) {
                // The bar inverts the gradient beneath it, which keeps it visible on nearly every
                // shade.
                value = 255 - value;
            }
            // Maps 0 to 255 onto the limited luma range 16 to 235.
            y[row * width + col] = static_cast<uint8_t>(16 + value * 219 / 255);
        }
    }
    int block = width / kBits;
    int block_h = std::min(block, height / 4);
    for (int bit = 0; bit < kBits; ++bit) {
        // The highest bit is leftmost: index 5 lights only blocks 13 and 15, counted from 0.
        uint8_t level = ((index >> (kBits - 1 - bit)) & 1) ? 235 : 16;
        for (int row = 0; row < block_h; ++row) {
            for (int col = bit * block; col < (bit + 1) * block; ++col) {
                y[row * width + col] = level;
            }
        }
    }
    int cw = width / 2;
    int ch = height / 2;
    for (int row = 0; row < ch; ++row) {
        for (int col = 0; col < cw; ++col) {
            // Both chroma planes stay between 96 and 159, and move with the index.
            u[row * cw + col] = static_cast<uint8_t>(128 + ((col + index) % 64) - 32);
            v[row * cw + col] = static_cast<uint8_t>(128 + ((row + 2 * index) % 64) - 32);
        }
    }
}

int VideoGenerator::MarkerSide(int width, int height)
{
    // A twentieth of the shorter side, at least 8 and rounded down to even: 720 gives 36, 500
    // gives 24, 100 gives 8.
    return std::max(8, std::min(width, height) / 20) & ~1;
}

void VideoGenerator::DrawMarker(double x, double y, int width, int height, uint8_t* y_plane, uint8_t* u, uint8_t* v)
{
    // Even corners and sides, so the square covers whole chroma samples.
    const int side = std::min({MarkerSide(width, height), width & ~1, height & ~1});
    const int top_limit = std::min(width / kBits, height / 4);  // the number blocks' rows
    auto corner = [side](double at, int extent) {
        // A touch from the network may be anything, NaN included.
        const double fraction = std::isfinite(at) ? std::clamp(at, 0.0, 1.0) : 0.0;
        const int centre = static_cast<int>(fraction * extent + 0.5);
        // At extent 1280 and side 36, 0.5 gives 640 - 18 = 622, while 1.0 gives 1262, pulled back
        // to 1244 so the square stays inside.
        return std::clamp(centre - side / 2, 0, extent - side) & ~1;
    };
    const int left = corner(x, width);
    const int top = corner(y, height);
    // Magenta in BT.601 limited range: RGB (255, 0, 255).
    for (int row = std::max(top, top_limit); row < top + side; ++row) {
        std::fill_n(y_plane + row * width + left, side, uint8_t{106});
    }
    const int cw = width / 2;
    // An odd limit is rounded up, so a chroma row shared with the number blocks is left alone: at
    // limit 45 luma starts at row 45, chroma at row 23, which is luma row 46.
    for (int row = std::max(top, top_limit + 1) / 2; row < (top + side) / 2; ++row) {
        std::fill_n(u + row * cw + left / 2, side / 2, uint8_t{202});
        std::fill_n(v + row * cw + left / 2, side / 2, uint8_t{222});
    }
}

// Recovers the number drawn by DrawPattern() from a luma plane, or returns -1 when it cannot be
// read. The stride is separate from the width because decoded rows may be padded.
int VideoGenerator::ReadPatternNumber(const uint8_t* y, int stride, int width, int height)
{
    int block = width / kBits;
    int block_h = std::min(block, height / 4);
    // A picture only a few rows high (a window still being laid out) has no block to read.
    if (block < 4 || block_h < 4) {
        return -1;
    }
    int number = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        int sum = 0;
        int count = 0;
        // Only the middle half of each block is averaged, columns 20 to 59 of an 80-pixel block,
        // since compression and scaling blur the edges. The minimum of 4 above leaves at least 2x2
        // samples, so count is never zero.
        for (int row = block_h / 4; row < block_h * 3 / 4; ++row) {
            for (int col = bit * block + block / 4; col < bit * block + block * 3 / 4; ++col) {
                sum += y[row * stride + col];
                ++count;
            }
        }
        int mean = sum / count;
        // Blocks are drawn at 16 or 235; a mean well between them means this is not a clean
        // pattern, and no number is better than a wrong one.
        if (mean > 60 && mean < 190) {
            return -1;
        }
        number = (number << 1) | (mean >= 190 ? 1 : 0);
    }
    return number;
}

// Drains every packet the encoder has ready. It must follow each send, as the encoder may give
// none, one or several packets per picture.
void VideoGenerator::Collect()
{
    Impl& s = *impl_;
    int rc = 0;
    while ((rc = avcodec_receive_packet(s.ctx, s.packet)) == 0) {
        VideoFrame out;
        out.index = static_cast<int>(s.packet->pts);
        // Whole milliseconds, rounded down: at 30 fps picture 1 is at 33 and picture 2 at 66.
        out.pts_ms = s.packet->pts * 1000 / config_.fps;
        out.key = (s.packet->flags & AV_PKT_FLAG_KEY) != 0;
        out.annexb.assign(s.packet->data, s.packet->data + s.packet->size);
        av_packet_unref(s.packet);
        if (config_.sei) {
            for (const NalRef& nal : SplitAnnexB(out.annexb)) {
                if (IsSlice(config_.codec, out.annexb[nal.offset])) {
                    std::vector<uint8_t> sei = MakeSei(config_.codec, out.index);
                    // Inserted at the start code of the first slice, so the SEI follows any
                    // parameter sets and precedes the picture data it describes.
                    out.annexb.insert(out.annexb.begin() + static_cast<std::ptrdiff_t>(nal.start_code), sei.begin(),
                                      sei.end());
                    // One SEI per picture is enough, and the insertion has shifted the bytes, so
                    // the remaining NAL offsets no longer hold.
                    break;
                }
            }
        }
        s.ready.push_back(std::move(out));
    }
    // EAGAIN means the encoder wants more input and EOF that it is fully flushed; both are normal
    // ends of the loop.
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
        throw Error("encoder failed", rc);
    }
}

std::vector<VideoFrame> VideoGenerator::Finish()
{
    Impl& s = *impl_;
    // The end of stream is sent once; a later call returns an empty list.
    if (!s.finished) {
        s.finished = true;
        int rc = avcodec_send_frame(s.ctx, nullptr);
        if (rc < 0) {
            throw Error("encoder refused the end of the stream", rc);
        }
        Collect();
    }
    std::vector<VideoFrame> rest(std::make_move_iterator(s.ready.begin()), std::make_move_iterator(s.ready.end()));
    s.ready.clear();
    return rest;
}

// Returns the oldest ready picture, first feeding the encoder if there is none. With B-pictures
// one call may draw several pictures before a packet comes out.
VideoFrame VideoGenerator::Next()
{
    Impl& s = *impl_;
    if (s.finished) {
        throw Error("the stream was finished");
    }
    while (s.ready.empty()) {
        // The encoder may still refer to the buffer of an earlier picture; this gives the frame
        // its own copy before the planes are overwritten.
        int rc = av_frame_make_writable(s.frame);
        if (rc < 0) {
            throw Error("picture not writable", rc);
        }
        // The planes are drawn unpadded, then copied row by row into the frame's strides.
        int w = config_.width;
        int h = config_.height;
        // 4:2:0 needs w * h luma bytes and a quarter of that for each chroma plane.
        std::vector<uint8_t> planes(static_cast<size_t>(w * h * 3 / 2));
        uint8_t* y = planes.data();
        uint8_t* u = y + w * h;
        uint8_t* v = u + w * h / 4;
        DrawPattern(s.next_index, w, h, y, u, v);
        if (s.marker) {
            DrawMarker(s.marker_x, s.marker_y, w, h, y, u, v);
        }
        for (int row = 0; row < h; ++row) {
            std::copy_n(y + row * w, w, s.frame->data[0] + row * s.frame->linesize[0]);
        }
        for (int row = 0; row < h / 2; ++row) {
            std::copy_n(u + row * w / 2, w / 2, s.frame->data[1] + row * s.frame->linesize[1]);
            std::copy_n(v + row * w / 2, w / 2, s.frame->data[2] + row * s.frame->linesize[2]);
        }
        s.frame->pts = s.next_index++;
        s.frame->pict_type = s.force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        // The request covers one picture; later ones go back to the encoder's own choice.
        s.force_key = false;
        rc = avcodec_send_frame(s.ctx, s.frame);
        if (rc < 0) {
            throw Error("encoder refused a picture", rc);
        }
        Collect();
    }
    VideoFrame frame = std::move(s.ready.front());
    s.ready.pop_front();
    return frame;
}

// Applies to the next picture drawn, not to those already queued or held in the encoder.
void VideoGenerator::ForceKeyFrame() { impl_->force_key = true; }

// Stays in force for every picture drawn from now on; a later call moves the marker.
void VideoGenerator::SetMarker(double x, double y)
{
    impl_->marker = true;
    impl_->marker_x = x;
    impl_->marker_y = y;
}

// Drawn pictures still waiting in the queue are counted back: with 10 drawn from index 0 and 2
// waiting, the result is 8.
int VideoGenerator::nextIndex() const { return impl_->next_index - static_cast<int>(impl_->ready.size()); }

std::vector<VideoFrame> VideoGenerator::Take(int count)
{
    std::vector<VideoFrame> frames;
    for (int i = 0; i < count; ++i) {
        frames.push_back(Next());
    }
    return frames;
}

}  // namespace media_gen

