#pragma once

#include <cstdint>

// The PCM the audio path hands on: interleaved signed 16-bit samples in host byte order, one
// frame per packet.
struct AudioFormat {
    enum class Encoding { LinearPCM };
    static constexpr uint32_t kFlagSignedInteger = 4;
    static constexpr uint32_t kFlagPacked = 8;

    double sampleRate = 0;
    Encoding formatID = Encoding::LinearPCM;
    uint32_t formatFlags = kFlagSignedInteger | kFlagPacked;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 1;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 16;

    bool operator==(const AudioFormat& other) const = default;
};
