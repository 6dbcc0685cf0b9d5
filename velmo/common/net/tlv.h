#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orrin::net {

// Frame types carried in a device link's KCP stream. Inside system datagrams the same header
// carries the separately numbered system message types.
constexpr uint16_t kTlvTypeMessage = 0xFFFF;    // one serialised CommonMessage
constexpr uint16_t kTlvTypeUpdateMtu = 0xFFFE;  // UpdateMtu record, client to server
constexpr uint16_t kTlvTypeHeart = 0xFFFD;      // Heart record, echoed by the server
constexpr uint16_t kTlvTypeVideoFrame = 1046;
constexpr uint16_t kTlvTypeAudioFrame = 1047;

// Frame header on the wire: 16-bit type, then 32-bit payload length (header not counted),
// little-endian, head_len bytes without padding. The struct is the decoded header, naturally
// aligned: headers sit at any offset of a stream, so they are read with Decode, never by casting
// a buffer (a packed struct would hand out misaligned references to its fields).
struct tlv {
    uint16_t type = 0;
    uint32_t length = 0;

    static tlv Decode(const uint8_t* in);
    void Encode(uint8_t* out) const;
};

constexpr size_t head_len = 6;

// Makes exactly one frame in `output`, whatever it held before.
void make_tlv_packet(uint16_t type, const void* data, int length, std::string& output);

// Hands every whole frame at the front of `buffer` to `on_frame(const tlv&, const uint8_t*
// payload)` in order, then erases those frames, keeping a trailing partial frame for the next
// read. Returns the number of frames handed out. The payload pointer points into `buffer` and is
// valid only during the call; `on_frame` must not touch `buffer`.
template <typename OnFrame>
size_t ConsumeTlvFrames(std::string& buffer, OnFrame&& on_frame)
{
    const auto* base = reinterpret_cast<const uint8_t*>(buffer.data());
    const size_t size = buffer.size();
    size_t offset = 0;
    size_t frames = 0;
    // Lengths are compared against what remains, never added to the offset first, so a hostile
    // length near 2^32 cannot wrap the arithmetic.
    while (size - offset >= head_len) {
        const tlv header = tlv::Decode(base + offset);
        if (size - offset - head_len < header.length) {
            break;
        }
        on_frame(header, base + offset + head_len);
        offset += head_len + header.length;
        ++frames;
    }
    if (offset > 0) {
        buffer.erase(0, offset);
    }
    return frames;
}

}  // namespace orrin::net
