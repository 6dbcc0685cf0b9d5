#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace media_gen {

enum class VideoCodec { H264, HEVC };

struct VideoConfig {
    VideoCodec codec = VideoCodec::H264;
    int width = 320;
    int height = 240;
    int fps = 30;
    int gop = 30;        // a key picture every `gop` pictures (an IDR unless open_gop)
    int b_frames = 0;    // B-pictures between references; with any, pictures leave in decode order
    bool open_gop = false;  // later key pictures are recovery points (H.264 I, HEVC CRA), not IDRs
    int slices = 1;      // slices per picture
    bool sei = false;    // splice a user-data SEI carrying the picture number in front of the first slice
    int bitrate_kbps = 0;  // 0: the encoder's constant-quality default
    std::string preset = "ultrafast";
    int first_index = 0;  // number of the first picture, so that a re-opened encoder counts on
};

// One encoded picture as a device sends it: a whole access unit in Annex-B form; key pictures
// carry their parameter sets (VPS for HEVC, SPS, PPS) in front of the slices.
struct VideoFrame {
    std::vector<uint8_t> annexb;
    bool key = false;
    int64_t pts_ms = 0;
    int index = 0;  // picture number, also drawn into the picture
};

// Encodes a moving test pattern through libavcodec (libx264 or libx265). Without B-pictures it
// uses the zero-latency tuning: one access unit out per picture in; with them the encoder holds
// pictures back and Finish() returns the ones still inside it. The picture number is drawn as a
// row of 16 black/white blocks along the top edge, so that a decoded picture tells which one it is.
class VideoGenerator {
public:
    // Throws std::runtime_error when the encoder is missing or refuses the configuration.
    explicit VideoGenerator(const VideoConfig& config);
    ~VideoGenerator();
    VideoGenerator(const VideoGenerator&) = delete;
    VideoGenerator& operator=(const VideoGenerator&) = delete;

    VideoFrame Next();
    std::vector<VideoFrame> Take(int count);
    // Drains the encoder: the access units of the pictures it still holds. Next() throws after it.
    std::vector<VideoFrame> Finish();
    // The next picture encoded is an IDR with its parameter sets, where a decoder can join.
    void ForceKeyFrame();
    // Number of the picture the next Next() encodes.
    int nextIndex() const;
    // From the next picture on, a touch marker is drawn at (x, y), fractions of the picture's width
    // and height from its top-left corner (clamped to [0,1]). No marker until the first call.
    void SetMarker(double x, double y);
    const VideoConfig& config() const { return config_; }

    // The 8-bit luma and chroma planes (4:2:0, no padding) of picture `index`.
    static void DrawPattern(int index, int width, int height, uint8_t* y, uint8_t* u, uint8_t* v);
    // The touch marker: a magenta square (sides MarkerSide()) centred on (x, y) as fractions of
    // the picture, kept inside the picture and below the picture-number blocks, which it never
    // covers. A colour the pattern's muted chroma never reaches, so it is found in an RGB picture.
    static void DrawMarker(double x, double y, int width, int height, uint8_t* y_plane, uint8_t* u, uint8_t* v);
    static int MarkerSide(int width, int height);
    // The picture number read back from decoded luma (the blocks along the top edge); -1 when the
    // blocks are not legible.
    static int ReadPatternNumber(const uint8_t* y, int stride, int width, int height);

private:
    // Moves the encoder's finished access units into the ready list.
    void Collect();

    struct Impl;
    VideoConfig config_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace media_gen
