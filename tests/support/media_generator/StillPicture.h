#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace media_gen {

// One picture of the moving test pattern (VideoGenerator::DrawPattern, with its touch marker when
// given) encoded as a still image file, as a device answers a screenshot request.
class StillPicture {
public:
    // A whole WebP file (RIFF container) through libavcodec's libwebp encoder at the given quality
    // (0 to 100). Throws std::runtime_error when the encoder is missing or refuses the picture.
    static std::vector<uint8_t> EncodeWebP(int index, int width, int height, int quality,
                                           std::optional<std::pair<double, double>> marker = std::nullopt);
};

}  // namespace media_gen
