#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace orrin::core::detail {

// Lowest byte first: the wire order of the link's records whatever the host's order and whatever
// the alignment of the buffer. A little-endian host copies the value as it stands (one unaligned
// load or store); any other goes byte by byte.
template <typename T>
inline void WriteLittleEndian(uint8_t* out, T value)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &value, sizeof value);
    } else {
        for (size_t i = 0; i < sizeof value; ++i) {
            out[i] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
}

template <typename T>
inline T ReadLittleEndian(const uint8_t* in)
{
    T value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, in, sizeof value);
    } else {
        for (size_t i = sizeof value; i-- > 0;) {
            value = static_cast<T>((value << 8) | in[i]);
        }
    }
    return value;
}

inline void WriteLittleEndian32(uint8_t* out, uint32_t value) { WriteLittleEndian(out, value); }
inline void WriteLittleEndian64(uint8_t* out, uint64_t value) { WriteLittleEndian(out, value); }
inline uint32_t ReadLittleEndian32(const uint8_t* in) { return ReadLittleEndian<uint32_t>(in); }
inline uint64_t ReadLittleEndian64(const uint8_t* in) { return ReadLittleEndian<uint64_t>(in); }

}  // namespace orrin::core::detail
