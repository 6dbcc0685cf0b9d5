/*
 * Synthesises a sine tone frame by frame and encodes each frame with libopus. The running sample
 * count produced_ drives both the tone's phase and the timestamps, so successive packets join
 * without a jump.
 */
#include "OpusGenerator.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include <opus/opus.h>

namespace media_gen {

OpusGenerator::OpusGenerator(const AudioConfig& config) : config_(config)
{
    double samples = config.sample_rate * config.frame_ms / 1000.0;
    frame_samples_ = static_cast<int>(std::lround(samples));
    // A frame must be a whole number of samples: 2.5 ms at 48000 Hz is 120, but at 22050 Hz it is
    // 55.125 and is refused.
    if (std::fabs(samples - frame_samples_) > 1e-9 || config.channels < 1 || config.channels > 2) {
        throw std::runtime_error("media_gen: unusable audio configuration");
    }
    int error = OPUS_OK;
    encoder_ = opus_encoder_create(config.sample_rate, config.channels, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || encoder_ == nullptr) {
        throw std::runtime_error(std::string("media_gen: opus encoder: ") + opus_strerror(error));
    }
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(config.bitrate));
    opus_encoder_ctl(encoder_, OPUS_SET_COMPLEXITY(0));
    pcm_.resize(static_cast<size_t>(frame_samples_ * config.channels));
}

OpusGenerator::~OpusGenerator()
{
    if (encoder_ != nullptr) {
        opus_encoder_destroy(encoder_);
    }
}

AudioPacket OpusGenerator::Next()
{
    const double step = 2.0 * M_PI * config_.tone_hz / config_.sample_rate;
    for (int i = 0; i < frame_samples_; ++i) {
        // The peak is 0.3 of full scale, about 9830, and every channel gets the same value.
        auto value = static_cast<int16_t>(std::lround(0.3 * 32767.0 * std::sin(step * static_cast<double>(produced_ + i))));
        for (int c = 0; c < config_.channels; ++c) {
            pcm_[static_cast<size_t>(i * config_.channels + c)] = value;
        }
    }
    AudioPacket packet;
    // Computed from the total, so rounding does not build up: 2.5 ms frames at 48000 Hz give 0, 2,
    // 5, 7.
    packet.pts_ms = produced_ * 1000 / config_.sample_rate;
    packet.samples_per_channel = frame_samples_;
    // Room for the encoder to write into, cut to the real length below.
    packet.data.resize(4000);
    int n = opus_encode(encoder_, pcm_.data(), frame_samples_, packet.data.data(),
                        static_cast<opus_int32>(packet.data.size()));
    if (n < 0) {
        throw std::runtime_error(std::string("media_gen: opus_encode: ") + opus_strerror(n));
    }
    packet.data.resize(static_cast<size_t>(n));
    produced_ += frame_samples_;
    return packet;
}

}  // namespace media_gen
