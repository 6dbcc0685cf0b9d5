#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "VideoFormatDesc.h"

// One access unit ready for a decoder: its slices in order, each behind its 4-byte big-endian
// length (AVCC form), with the description that was current when it was wrapped (null while the
// stream has not yet given its parameter sets).
struct VideoSample {
    std::vector<uint8_t> data;
    int64_t ptsMs = 0;
    bool key = false;
    std::shared_ptr<const VideoFormatDesc> description;
};
