/*
 * Packs a heartbeat into 12 bytes and back, little-endian: seq in bytes 0 to 3, send_time in bytes
 * 4 to 11.
 */
#include "common/net/heart.h"

#include "common/net/little_endian.h"

namespace orrin::core {

int Heart::SerializeToBuffer(void* buffer, size_t size) const
{
    if (buffer == nullptr || size < Len()) {
        return -1;
    }
    detail::WriteLittleEndian32(static_cast<uint8_t*>(buffer), seq);
    detail::WriteLittleEndian64(static_cast<uint8_t*>(buffer) + 4, send_time);
    return 0;
}

int Heart::DeserializeFromBuffer(const void* data, size_t size)
{
    // Checked before either field is assigned, so no new seq ends up beside an old send_time.
    if (data == nullptr || size < Len()) {
        return -1;
    }
    seq = detail::ReadLittleEndian32(static_cast<const uint8_t*>(data));
    send_time = detail::ReadLittleEndian64(static_cast<const uint8_t*>(data) + 4);
    return 0;
}

}  // namespace orrin::core
