// Fuzz target over the TLV frame reader of a device link's stream: the bytes arrive in reads of
// sizes the input chooses, and every frame handed out must be exactly the bytes the stream held
// there, with nothing lost, repeated or read past the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/net/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    // The first byte picks the read size (1..256); the rest is the stream.
    const size_t step = static_cast<size_t>(data[0]) + 1;
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string buffer;
    std::string handed_out;
    size_t offset = 0;
    while (offset < stream.size()) {
        const size_t n = std::min(step, stream.size() - offset);
        buffer.append(stream, offset, n);
        offset += n;
        orrin::net::ConsumeTlvFrames(buffer, [&](const orrin::net::tlv& header, const uint8_t* payload) {
            std::string frame;
            orrin::net::make_tlv_packet(header.type, payload, static_cast<int>(header.length), frame);
            if (frame.size() != orrin::net::head_len + header.length) {
                std::abort();
            }
            handed_out += frame;
        });
    }
    // What was handed out, then what waits for more, is the stream itself; what waits is less than
    // one whole frame.
    if (handed_out + buffer != stream) {
        std::abort();
    }
    if (buffer.size() >= orrin::net::head_len) {
        const auto header = orrin::net::tlv::Decode(reinterpret_cast<const uint8_t*>(buffer.data()));
        if (buffer.size() - orrin::net::head_len >= header.length) {
            std::abort();
        }
    }
    return 0;
}
