#include "VideoFormatDesc.h"

namespace {

// A set whose header names another type, or that stops before the fields every decoder reads
// first (H.264: profile, constraints, level), cannot describe a stream.
bool Fits(const std::vector<uint8_t>& set, int type, VideoFormatDesc::Codec codec, std::size_t min_size)
{
    if (set.size() < min_size || (set[0] & 0x80) != 0) {
        return false;
    }
    int got = codec == VideoFormatDesc::Codec::HEVC ? (set[0] >> 1) & 0x3F : set[0] & 0x1F;
    return got == type;
}

}  // namespace

std::shared_ptr<const VideoFormatDesc> VideoFormatDesc::Create(Codec codec, std::vector<uint8_t> vps,
                                                               std::vector<uint8_t> sps, std::vector<uint8_t> pps,
                                                               int* status)
{
    bool ok = codec == Codec::HEVC
                  ? Fits(vps, 32, codec, 3) && Fits(sps, 33, codec, 3) && Fits(pps, 34, codec, 3)
                  : Fits(sps, 7, codec, 4) && Fits(pps, 8, codec, 2);
    if (status != nullptr) {
        *status = ok ? 0 : kInvalidParameter;
    }
    if (!ok) {
        return nullptr;
    }
    std::shared_ptr<VideoFormatDesc> desc(new VideoFormatDesc);
    desc->codec_ = codec;
    if (codec == Codec::HEVC) {
        desc->vps_ = std::move(vps);
    }
    desc->sps_ = std::move(sps);
    desc->pps_ = std::move(pps);
    return desc;
}
