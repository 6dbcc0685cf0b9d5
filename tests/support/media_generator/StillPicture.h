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
    // The formats a device answers in, numbered as the screenshot request numbers them.
    enum class Format { jpeg = 0, webp = 1, png = 2 };

    // A whole image file of the picture through libavcodec at the given quality (0 to 100; PNG is
    // lossless): a JPEG (JFIF) file, a WebP file (RIFF container) or a PNG file. Throws
    // std::runtime_error when the encoder is missing or refuses the picture.
    static std::vector<uint8_t> Encode(Format format, int index, int width, int height, int quality,
                                       std::optional<std::pair<double, double>> marker = std::nullopt);
    static std::vector<uint8_t> EncodeWebP(int index, int width, int height, int quality,
                                           std::optional<std::pair<double, double>> marker = std::nullopt)
    {
        return Encode(Format::webp, index, width, height, quality, marker);
    }
};

}  // namespace media_gen
