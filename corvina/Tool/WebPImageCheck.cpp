#include "WebPImageCheck.h"

#include <cstring>

namespace {

uint32_t Le16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }
uint32_t Le24(const uint8_t* p) { return Le16(p) | static_cast<uint32_t>(p[2]) << 16; }
uint32_t Le32(const uint8_t* p) { return Le24(p) | static_cast<uint32_t>(p[3]) << 24; }
bool Tag(const uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

// A key frame of the lossy format: frame tag, start code, then 14-bit width and height.
bool IsLossyFrame(const uint8_t* p, uint32_t size)
{
    return size >= 10 && (p[0] & 1) == 0 && p[3] == 0x9d && p[4] == 0x01 && p[5] == 0x2a &&
           (Le16(p + 6) & 0x3fff) != 0 && (Le16(p + 8) & 0x3fff) != 0;
}

// The lossless format: signature byte, then width and height minus one, and a zero version.
bool IsLosslessFrame(const uint8_t* p, uint32_t size) { return size >= 5 && p[0] == 0x2f && (p[4] >> 5) == 0; }

}  // namespace

WebPImageCheck::Verdict WebPImageCheck::check(const std::vector<uint8_t>& data)
{
    if (data.empty()) {
        return Verdict::empty;
    }
    if (data.size() < 20 || !Tag(data.data(), "RIFF") || !Tag(data.data() + 8, "WEBP")) {
        return Verdict::notWebP;
    }
    const uint64_t end = uint64_t{Le32(data.data() + 4)} + 8;
    if (end > data.size() || end < 20) {
        return Verdict::notWebP;
    }
    // The first chunk is the picture, or the extended header that announces the chunks after it;
    // an animation is no screenshot.
    for (uint64_t at = 12; at + 8 <= end;) {
        const uint8_t* chunk = data.data() + at;
        const uint32_t size = Le32(chunk + 4);
        if (at + 8 + size > end) {
            return Verdict::notWebP;
        }
        const uint8_t* body = chunk + 8;
        if (Tag(chunk, "VP8 ")) {
            return IsLossyFrame(body, size) ? Verdict::picture : Verdict::notWebP;
        }
        if (Tag(chunk, "VP8L")) {
            return IsLosslessFrame(body, size) ? Verdict::picture : Verdict::notWebP;
        }
        if (at == 12) {
            // An extended file (alpha, colour profile, metadata): its picture is in a later chunk.
            if (!Tag(chunk, "VP8X") || size < 10) {
                return Verdict::notWebP;
            }
        }
        at += 8 + uint64_t{size} + (size & 1);
    }
    return Verdict::notWebP;
}
