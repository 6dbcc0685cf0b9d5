#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QorCameraFrame.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// H.264 Baseline through libx264: real-time (zerolatency, no B-frames, one access unit out per
// picture in), a key frame at least every 2 × fps pictures, about 3 Mbit/s. Pictures of any
// size and layout are scaled to the stream size as YUV 4:2:0, turned by 180° when asked. Output is
// Annex-B with 4-byte start codes and SPS, PPS in front of every key frame.
class QorH264Encoder {
public:
    using Output = std::function<void(const std::vector<uint8_t>& annexb, bool key, int64_t pts_ms)>;

    QorH264Encoder() = default;
    ~QorH264Encoder();
    QorH264Encoder(const QorH264Encoder&) = delete;
    QorH264Encoder& operator=(const QorH264Encoder&) = delete;

    // 0 on success; -1 with `error` set.
    int open(int width, int height, int fps, int64_t bitrate, std::string& error);
    void close();
    bool isOpen() const { return ctx_ != nullptr; }
    // Encodes one picture; false with `error` set when it could not be encoded.
    bool encode(const QorCameraFrame& frame, bool rotate180, int64_t pts_ms, const Output& out, std::string& error);

    // Appends the length-prefixed (4-byte big-endian) units of `data` as Annex-B. Sets `sps` and
    // `pps` from units of those types and leaves SEI out. False when a length runs past the end
    // (what came before it is kept).
    static bool AppendUnits(const uint8_t* data, size_t size, std::vector<uint8_t>& out, std::vector<uint8_t>& sps,
                            std::vector<uint8_t>& pps);

private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* picture_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* sws_ = nullptr;
    std::vector<uint8_t> sps_;
    std::vector<uint8_t> pps_;
    std::vector<uint8_t> units_;  // reused per packet
};
