#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct OpusEncoder;

namespace devsim {

enum class VideoCodec { kNone, kH264, kHevc };

// A test picture source and its encoder: a moving gradient with the frame counter drawn as a
// row of 16 black or white 8x8 blocks (bit 15 first) at the top left, so a decoder can read
// the frame number back. Output is Annex-B with the parameter sets in front of every key frame.
class VideoSource {
public:
    VideoSource() = default;
    ~VideoSource();
    VideoSource(const VideoSource&) = delete;
    VideoSource& operator=(const VideoSource&) = delete;

    // False with a reason when the encoder cannot be opened.
    bool Open(VideoCodec codec, int width, int height, int fps, int slices, std::string& error);
    // Encodes the next picture; key forces a key frame. One access unit, or empty when the
    // encoder held the picture back.
    std::string Encode(bool key, bool& is_key);
    uint32_t FrameIndex() const { return index_; }
    int Width() const { return width_; }
    int Height() const { return height_; }

private:
    void Close();
    void Draw();

    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    uint32_t index_ = 0;
};

// Opus at 48 kHz stereo of a tone, 20 or 60 ms per frame.
class AudioSource {
public:
    AudioSource() = default;
    ~AudioSource();
    AudioSource(const AudioSource&) = delete;
    AudioSource& operator=(const AudioSource&) = delete;

    bool Open(int frame_ms, std::string& error);
    std::string Encode();
    int FrameMs() const { return frame_ms_; }

private:
    OpusEncoder* encoder_ = nullptr;
    int frame_ms_ = 20;
    uint64_t sample_ = 0;
    std::vector<int16_t> pcm_;
};

}  // namespace devsim
