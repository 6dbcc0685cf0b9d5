#pragma once

#include <cstddef>
#include <cstdint>

namespace orrin::core {

// MTU announcement carried in a kTlvTypeUpdateMtu frame: tells the server the datagram size the
// client's KCP engine now uses. The client only sends it, so there is no parser.
class UpdateMtu {
public:
    static constexpr size_t Len() { return 4; }

    // 0, or -1 with nothing written when the buffer is null or shorter than Len().
    int SerializeToBuffer(void* buffer, size_t size) const;

    uint32_t mtu = 0;
};

}  // namespace orrin::core
