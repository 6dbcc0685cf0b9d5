#pragma once

#include <cstdint>
#include <vector>

struct OpusEncoder;

namespace media_gen {

struct AudioConfig {
    int sample_rate = 48000;
    int channels = 2;
    double frame_ms = 20;  // 2.5, 5, 10, 20, 40, 60, 80, 100 or 120
    double tone_hz = 440;
    int bitrate = 64000;
};

struct AudioPacket {
    std::vector<uint8_t> data;
    int64_t pts_ms = 0;
    int samples_per_channel = 0;
};

// Encodes a sine tone with libopus, one packet per frame of `frame_ms`.
class OpusGenerator {
public:
    // Throws std::runtime_error when libopus refuses the configuration.
    explicit OpusGenerator(const AudioConfig& config);
    ~OpusGenerator();
    OpusGenerator(const OpusGenerator&) = delete;
    OpusGenerator& operator=(const OpusGenerator&) = delete;

    AudioPacket Next();
    int samplesPerFrame() const { return frame_samples_; }

private:
    AudioConfig config_;
    OpusEncoder* encoder_ = nullptr;
    int frame_samples_ = 0;
    int64_t produced_ = 0;  // samples per channel so far
    std::vector<int16_t> pcm_;
};

}  // namespace media_gen
