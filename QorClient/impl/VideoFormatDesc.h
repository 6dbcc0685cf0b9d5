#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// What a decoder needs to start on a stream: the codec and its parameter sets (each with its NAL
// header, without start code), for samples whose NAL units carry a 4-byte big-endian length.
// Immutable once built and shared by every sample described by it; two descriptions made from the
// same sets compare equal.
class VideoFormatDesc {
public:
    enum class Codec { H264 = 0, HEVC = 1 };
    static constexpr int kNalUnitLengthSize = 4;
    // Status of a refused build.
    static constexpr int kInvalidParameter = -12712;

    // Builds a description; null and *status set when a set is missing, too short or of the wrong
    // NAL type for the codec. The VPS is ignored for H.264.
    static std::shared_ptr<const VideoFormatDesc> Create(Codec codec, std::vector<uint8_t> vps, std::vector<uint8_t> sps,
                                                         std::vector<uint8_t> pps, int* status);

    Codec codec() const { return codec_; }
    const std::vector<uint8_t>& vps() const { return vps_; }
    const std::vector<uint8_t>& sps() const { return sps_; }
    const std::vector<uint8_t>& pps() const { return pps_; }
    int nalUnitLengthSize() const { return kNalUnitLengthSize; }

    bool operator==(const VideoFormatDesc& other) const = default;

private:
    VideoFormatDesc() = default;
    Codec codec_ = Codec::H264;
    std::vector<uint8_t> vps_;
    std::vector<uint8_t> sps_;
    std::vector<uint8_t> pps_;
};
