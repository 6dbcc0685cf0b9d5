#pragma once

// The device side's own reading and writing of the link's datagrams. Deliberately separate from
// the client's code (only the KCP engine is shared), so a framing mistake made on one side is
// caught by the other instead of being mirrored.

#include <cstddef>
#include <cstdint>
#include <charconv>
#include <cstring>
#include <string>

namespace devsim {

// First byte of every datagram.
enum DatagramKind : uint8_t {
    kKindSystem = 0,  // u32 conv, then one TLV frame (u16 type, u32 length, payload)
    kKindKcp = 1,     // KCP segments exactly as the engine made them
    kKindReserved = 2,
    kKindMtuProbe = 3,  // u32 conv, then zero bytes up to probe size + 1
};

// System message types inside kind-0 datagrams.
enum SystemType : uint16_t {
    kSysSentCount = 1,     // u32: sender's sent count including this datagram
    kSysLossReport = 2,    // f32: loss the sender measured on what it received
    kSysKeepAlive = 3,     // no payload
    kSysPeriodReport = 4,  // u32 sent count, u32 period
};

// Frame types inside the KCP stream that the device treats itself.
constexpr uint16_t kFrameIgnored = 3;
constexpr uint16_t kFrameMessage = 0xFFFF;
constexpr uint16_t kFrameVideo = 1046;  // raw media frames of the stream
constexpr uint16_t kFrameAudio = 1047;
constexpr uint16_t kFrameHeart = 0xFFFD;
constexpr uint16_t kFrameUpdateMtu = 0xFFFE;

constexpr size_t kFrameHeader = 6;
constexpr size_t kSystemHeader = 11;  // kind, conv, then the frame header
constexpr size_t kKcpSegmentHeader = 24;
constexpr uint8_t kKcpCmdClose = 85;

// A device refuses a stream frame that declares more than this: no real frame comes near it, and
// waiting for it would grow the reassembly buffer without bound.
constexpr uint32_t kMaxFrameLength = 16u << 20;

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }

inline void Put16(std::string& out, uint16_t v)
{
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
inline void Put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}
inline void Put64(std::string& out, uint64_t v)
{
    Put32(out, static_cast<uint32_t>(v));
    Put32(out, static_cast<uint32_t>(v >> 32));
}
inline float GetFloat(const uint8_t* p)
{
    const uint32_t bits = Get32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
inline void PutFloat(std::string& out, float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    Put32(out, bits);
}

// Bytes of a hex text (two digits a byte); false when it is not one.
inline bool ParseHex(const std::string& text, std::string& bytes)
{
    if (text.size() % 2 != 0) {
        return false;
    }
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t byte = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
        if (ec != std::errc() || end != text.data() + i + 2) {
            return false;
        }
        bytes.push_back(static_cast<char>(byte));
    }
    return true;
}

// Two lower-case hex digits a byte: texts in event lines stay one word whatever they hold.
inline std::string ToHex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        out.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
        out.push_back(kDigits[static_cast<uint8_t>(c) & 0xf]);
    }
    return out;
}

inline std::string Frame(uint16_t type, const std::string& payload)
{
    std::string out;
    out.reserve(kFrameHeader + payload.size());
    Put16(out, type);
    Put32(out, static_cast<uint32_t>(payload.size()));
    out += payload;
    return out;
}

inline std::string SystemDatagram(uint32_t conv, uint16_t type, const std::string& payload)
{
    std::string out(1, static_cast<char>(kKindSystem));
    Put32(out, conv);
    out += Frame(type, payload);
    return out;
}

}  // namespace devsim
