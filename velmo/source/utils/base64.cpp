/*
 * Converts bytes to Base64 text and back through two constant tables, the reverse one derived from
 * the alphabet so that the two agree. Encoding splits each three bytes into four 6-bit indexes and
 * pads a short last group; decoding gathers 6 bits per character and emits three bytes per full
 * group. Calls share no mutable state, so their order does not matter.
 */
#include "source/utils/base64.h"

#include <array>

namespace orrin {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeReverse()
{
    std::array<int8_t, 256> table{};
    for (auto& v : table) {
        // Zero cannot mark a foreign byte, because it is the value of 'A'.
        v = -1;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
    return table;
}

constexpr std::array<int8_t, 256> kReverse = MakeReverse();

}  // namespace

bool Base64::IsBase64(uint8_t c) { return kReverse[c] >= 0; }

std::string Base64::Encode(std::string_view data)
{
    return Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

std::string Base64::Encode(const uint8_t* data, size_t length)
{
    std::string out;
    if (data == nullptr || length == 0) {
        return out;
    }
    // A started group still takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const size_t rest = length - i;
    if (rest > 0) {
        // Missing bytes count as zero bits: a lone "M" (0x4D) gives indexes 19 and 16, so "TQ==".
        uint32_t v = uint32_t{data[i]} << 16;
        if (rest == 2) {
            v |= uint32_t{data[i + 1]} << 8;
        }
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string Base64::Decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int count = 0;
    for (const char ch : text) {
        // Without the cast, a char above 127 could be a negative index where char is signed.
        const int8_t v = kReverse[static_cast<uint8_t>(ch)];
        if (v < 0) {
            break;  // "=" or any character outside the alphabet ends the data
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<char>((acc >> 16) & 0xFF));
            out.push_back(static_cast<char>((acc >> 8) & 0xFF));
            out.push_back(static_cast<char>(acc & 0xFF));
            acc = 0;
            count = 0;
        }
    }
    // A final group of 2 or 3 characters carries 1 or 2 bytes; a lone character carries none.
    if (count == 2) {
        // Two characters hold 12 bits, the low 4 of them filler: "TQ" gives 1232, and 1232 >> 4 is
        // 77, "M".
        out.push_back(static_cast<char>((acc >> 4) & 0xFF));
    } else if (count == 3) {
        // Three characters hold 18 bits; the low 2 are dropped.
        out.push_back(static_cast<char>((acc >> 10) & 0xFF));
        out.push_back(static_cast<char>((acc >> 2) & 0xFF));
    }
    return out;
}

std::string Base64Encode(std::string_view data) { return Base64::Encode(data); }

std::string Base64Decode(std::string_view text) { return Base64::Decode(text); }

}  // namespace orrin
