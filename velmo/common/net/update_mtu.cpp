/*
 * Writes the MTU value in little-endian order, after checking that the buffer can hold all of it.
 */
#include "common/net/update_mtu.h"

#include "common/net/little_endian.h"

namespace orrin::core {

int UpdateMtu::SerializeToBuffer(void* buffer, size_t size) const
{
    if (buffer == nullptr || size < Len()) {
        return -1;
    }
    detail::WriteLittleEndian32(static_cast<uint8_t*>(buffer), mtu);
    return 0;
}

}  // namespace orrin::core
