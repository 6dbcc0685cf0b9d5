// Fuzz target over the KCP control block as the link uses it: datagrams of any content and
// length fed to Recv between updates and sends, the way a hostile or broken peer could send
// them. Stream bytes handed out only ever grow the output.
//
// Input: records of [length (2 bytes, little endian)][bytes]; a length with the top bit set
// instead sends that many bytes (its low byte) and moves the clock on.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/net/kcp_handle.h"

namespace {

int Discard(const char*, int, IKCPCB*, void*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The conversation of the first datagram, so that the engine takes its segments in.
    uint32_t conv = 1;
    if (size >= 6) {
        conv = static_cast<uint32_t>(data[2]) | static_cast<uint32_t>(data[3]) << 8 |
               static_cast<uint32_t>(data[4]) << 16 | static_cast<uint32_t>(data[5]) << 24;
    }
    orrin::net::KcpHandle handle(conv, nullptr, &Discard);
    std::string out;
    uint32_t now = 1000;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint16_t word = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
        at += 2;
        if ((word & 0x8000) != 0) {
            const std::string bytes(word & 0xff, 'x');
            handle.Send(bytes.data(), static_cast<uint32_t>(bytes.size()));
            now += 10 * ((word >> 8) & 0x7f);
            handle.Update(now);
            continue;
        }
        const size_t length = std::min<size_t>(word, size - at);
        const size_t before = out.size();
        const std::string held = out;
        const bool grew = handle.Recv(reinterpret_cast<const char*>(data + at), static_cast<uint32_t>(length), out);
        at += length;
        if (grew != (out.size() > before) || out.compare(0, before, held) != 0) {
            std::abort();
        }
        if (out.size() > (1u << 16)) {
            out.clear();
        }
    }
    handle.Close();
    return 0;
}
