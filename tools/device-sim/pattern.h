#pragma once

// Frame contents the simulator generates and digests, shared with the programs that drive it so
// they can rebuild what was sent and check what arrived byte for byte.

#include <cstddef>
#include <cstdint>
#include <time.h>

namespace devsim {

// Deterministic payload bytes for frame `index` of a run started with `seed`.
inline void FillPattern(uint64_t seed, uint64_t index, uint8_t* out, size_t n)
{
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + index * 0xBF58476D1CE4E5B9ull + 1;
    for (size_t i = 0; i < n; i += 8) {
        // splitmix64 step
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (size_t b = 0; b < 8 && i + b < n; ++b) {
            out[i + b] = static_cast<uint8_t>(z >> (8 * b));
        }
    }
}

constexpr uint64_t kDigestSeed = 14695981039346656037ull;

// FNV-1a over the frame's type, length and payload, folded into a running digest: two runs of
// frames have the same digest only when types, boundaries and bytes all match, in order.
inline uint64_t DigestFrame(uint64_t digest, uint16_t type, const uint8_t* payload, uint32_t length)
{
    auto mix = [&digest](uint8_t byte) {
        digest ^= byte;
        digest *= 1099511628211ull;
    };
    mix(static_cast<uint8_t>(type));
    mix(static_cast<uint8_t>(type >> 8));
    for (int i = 0; i < 4; ++i) {
        mix(static_cast<uint8_t>(length >> (8 * i)));
    }
    for (uint32_t i = 0; i < length; ++i) {
        mix(payload[i]);
    }
    return digest;
}

// Paced frames carry the simulator's send time so a receiver on the same machine can measure
// the frame's latency: u64 CLOCK_MONOTONIC nanoseconds at offset 0, u32 frame index at 8, then
// pattern bytes.
constexpr size_t kStampLength = 12;

inline uint64_t MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace devsim
