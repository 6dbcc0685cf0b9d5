/*
 * Makes synthetic video and audio for tests: a numbered moving picture through an H.264 or HEVC
 * encoder, and a tone through Opus. Open prepares an encoder, and each Encode call then builds the
 * next input in a reused buffer and returns its compressed bytes. The picture and sample counters
 * are not reset by Open, so numbering and tone carry on after a reopen. Encode returns an empty
 * string until an Open has succeeded.
 */
#include "media_source.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}
#include <opus/opus.h>

namespace devsim {

VideoSource::~VideoSource() { Close(); }

// The libav free functions set the pointers to null, so this may run twice or before the first
// Open.
void VideoSource::Close()
{
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
}

bool VideoSource::Open(VideoCodec codec, int width, int height, int fps, int slices, std::string& error)
{
    Close();
    av_log_set_level(AV_LOG_ERROR);
    const char* name = codec == VideoCodec::kHevc ? "libx265" : "libx264";
    const AVCodec* encoder = avcodec_find_encoder_by_name(name);
    if (encoder == nullptr) {
        error = std::string("no encoder ") + name;
        return false;
    }
    context_ = avcodec_alloc_context3(encoder);
    context_->width = width;
    context_->height = height;
    context_->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one picture, which lets Encode use the bare counter as pts.
    context_->time_base = AVRational{1, fps > 0 ? fps : 30};
    context_->framerate = AVRational{fps > 0 ? fps : 30, 1};
    context_->gop_size = 100000;  // key frames on request only (and the first)
    context_->max_b_frames = 0;
    context_->thread_count = 1;
    context_->bit_rate = 2000000;
    av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
    // A requested key frame must be an IDR with its parameter sets, where a decoder can join.
    av_opt_set(context_->priv_data, "forced-idr", "1", 0);
    const std::string slice_opt = slices > 1 ? ":slices=" + std::to_string(slices) : "";
    if (codec == VideoCodec::kHevc) {
        av_opt_set(context_->priv_data, "x265-params", ("repeat-headers=1:log-level=none" + slice_opt).c_str(), 0);
    } else {
        av_opt_set(context_->priv_data, "x264-params", ("repeat-headers=1" + slice_opt).c_str(), 0);
    }
    if (avcodec_open2(context_, encoder, nullptr) < 0) {
        error = std::string("cannot open ") + name;
        Close();
        return false;
    }
    frame_ = av_frame_alloc();
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = width;
    frame_->height = height;
    av_frame_get_buffer(frame_, 0);
    packet_ = av_packet_alloc();
    width_ = width;
    height_ = height;
    return true;
}

void VideoSource::Draw()
{
    // The encoder may still refer to the last picture's buffer; it is then copied before the
    // pixels change.
    av_frame_make_writable(frame_);
    for (int y = 0; y < height_; ++y) {
        uint8_t* row = frame_->data[0] + y * frame_->linesize[0];
        for (int x = 0; x < width_; ++x) {
            // Luma stays within 64 to 191: x=10, y=20 at picture 30 gives 64 + (150 & 127) = 86.
            row[x] = static_cast<uint8_t>(64 + ((x + y + static_cast<int>(index_) * 4) & 127));
        }
    }
    // 128 is neutral chroma, so the picture is grey.
    for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < height_ / 2; ++y) {
            std::memset(frame_->data[p] + y * frame_->linesize[p], 128, static_cast<size_t>(width_ / 2));
        }
    }
    // Blocks past the right edge are left out: a width of 64 holds only the counter's bits 15 to
    // 8.
    for (int bit = 0; bit < 16 && (bit + 1) * 8 <= width_ && height_ >= 8; ++bit) {
        // Picture 5 makes blocks 13 and 15 white. The pattern repeats after 65536 pictures.
        const uint8_t value = (index_ >> (15 - bit)) & 1 ? 235 : 16;
        for (int y = 0; y < 8; ++y) {
            std::memset(frame_->data[0] + y * frame_->linesize[0] + bit * 8, value, 8);
        }
    }
}

std::string VideoSource::Encode(bool key, bool& is_key)
{
    is_key = false;
    if (context_ == nullptr) {
        return {};
    }
    Draw();
    frame_->pts = index_;
    // The frame object is reused, so the type has to go back to NONE or every later picture would
    // be forced too.
    frame_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    frame_->key_frame = key ? 1 : 0;
    // Counted before the send, so a picture the encoder refuses still uses up its number.
    ++index_;
    if (avcodec_send_frame(context_, frame_) < 0) {
        return {};
    }
    std::string out;
    while (avcodec_receive_packet(context_, packet_) == 0) {
        out.append(reinterpret_cast<const char*>(packet_->data), static_cast<size_t>(packet_->size));
        is_key = is_key || (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(packet_);
    }
    return out;
}

AudioSource::~AudioSource()
{
    if (encoder_ != nullptr) {
        opus_encoder_destroy(encoder_);
    }
}

bool AudioSource::Open(int frame_ms, std::string& error)
{
    if (frame_ms != 20 && frame_ms != 60) {
        error = "opus frames are 20 or 60 ms here";
        return false;
    }
    int rc = 0;
    // A second Open keeps the encoder and its state and changes only the frame length.
    if (encoder_ == nullptr) {
        encoder_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &rc);
        if (rc != OPUS_OK) {
            encoder_ = nullptr;
            error = std::string("opus: ") + opus_strerror(rc);
            return false;
        }
    }
    frame_ms_ = frame_ms;
    // 48 samples per ms in two channels: 20 ms takes 1920 values, 60 ms 5760.
    pcm_.assign(static_cast<size_t>(48 * frame_ms * 2), 0);
    return true;
}

std::string AudioSource::Encode()
{
    if (encoder_ == nullptr) {
        return {};
    }
    const size_t samples = pcm_.size() / 2;
    // sample_ runs on between calls, so the tone has no jump where two frames meet.
    for (size_t i = 0; i < samples; ++i, ++sample_) {
        const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(sample_) / 48000.0));
        pcm_[2 * i] = v;
        pcm_[2 * i + 1] = v;
    }
    unsigned char out[4000];
    // The length is per channel, 960 for 20 ms. A negative result is an error and gives an empty
    // string.
    const int n = opus_encode(encoder_, pcm_.data(), static_cast<int>(samples), out, sizeof out);
    return n > 0 ? std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n)) : std::string();
}

}  // namespace devsim
