#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace media_gen {

// One NAL unit inside an Annex-B buffer: its bytes from the header byte on, without the start
// code and without trailing zero bytes.
struct NalRef {
    std::size_t offset = 0;  // of the header byte
    std::size_t size = 0;
    std::size_t start_code = 0;  // offset of the start code in front of it
};

// The NAL units of an Annex-B buffer in order (3- and 4-byte start codes).
std::vector<NalRef> SplitAnnexB(const uint8_t* data, std::size_t size);
inline std::vector<NalRef> SplitAnnexB(const std::vector<uint8_t>& bytes) { return SplitAnnexB(bytes.data(), bytes.size()); }

// NAL unit type of a header byte.
inline int H264NalType(uint8_t header) { return header & 0x1F; }
inline int HevcNalType(uint8_t header) { return (header >> 1) & 0x3F; }

}  // namespace media_gen
