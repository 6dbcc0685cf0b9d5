/*
 * Converts frame headers to and from their wire bytes and builds whole frames, header first and
 * payload behind it.
 */
#include "common/net/tlv.h"

#include <cstring>

#include "common/net/little_endian.h"
#include "common/uvw2/logger.h"

namespace orrin::net {

// Does no bounds check: in must hold head_len bytes. FF FF 05 00 00 00 gives type 0xFFFF, length
// 5.
tlv tlv::Decode(const uint8_t* in)
{
    tlv header;
    header.type = static_cast<uint16_t>(in[0] | (in[1] << 8));
    header.length = core::detail::ReadLittleEndian32(in + 2);
    return header;
}

void tlv::Encode(uint8_t* out) const
{
    out[0] = static_cast<uint8_t>(type);
    out[1] = static_cast<uint8_t>(type >> 8);
    core::detail::WriteLittleEndian32(out + 2, length);
}

void make_tlv_packet(uint16_t type, const void* data, int length, std::string& output)
{
    CHECK(length >= 0) << "frame length " << length;
    CHECK(length == 0 || data != nullptr) << "frame of " << length << " bytes without data";
    // May move the string's storage, so data must not point into output.
    output.resize(head_len + static_cast<size_t>(length));
    auto* out = reinterpret_cast<uint8_t*>(output.data());
    tlv{type, static_cast<uint32_t>(length)}.Encode(out);
    // data may be null here, which memcpy does not allow even for zero bytes.
    if (length != 0) {
        std::memcpy(out + head_len, data, static_cast<size_t>(length));
    }
}

}  // namespace orrin::net
