#pragma once

#include <cstddef>
#include <cstdint>

namespace orrin::core {

// Heartbeat record carried in a kTlvTypeHeart frame; the server echoes it back unchanged, so the
// sender learns the round trip and which heartbeat came back.
class Heart {
public:
    static constexpr size_t Len() { return 12; }

    // 0, or -1 with nothing written when the buffer is null or shorter than Len().
    int SerializeToBuffer(void* buffer, size_t size) const;
    // 0, or -1 with the record unchanged when data is null or shorter than Len(); bytes beyond
    // the record are ignored.
    int Parse(const void* data, size_t size) { return DeserializeFromBuffer(data, size); }
    int DeserializeFromBuffer(const void* data, size_t size);

    uint32_t seq = 0;        // the sender's heartbeat counter
    uint64_t send_time = 0;  // the sender's steady-clock milliseconds when it was made
};

}  // namespace orrin::core
