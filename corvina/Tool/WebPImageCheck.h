#pragma once

#include <cstdint>
#include <vector>

// Whether bytes hold a WebP picture that a viewer can open, read from the file's own structure:
// a RIFF "WEBP" container no longer than the bytes, holding (directly or after an extended
// header) a lossy ("VP8 ") or lossless ("VP8L") still picture with its signature and a size of at
// least 1 x 1. The pixels themselves are not decoded; an animation is refused.
class WebPImageCheck {
public:
    enum class Verdict { picture, empty, notWebP };
    static Verdict check(const std::vector<uint8_t>& data);
};
