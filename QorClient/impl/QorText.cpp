/*
 * Repairs outside bytes into well-formed UTF-8 and masks tokens. Both FromC() overloads settle
 * null and length first and then rely on Utf8(), which walks the bytes with SequenceLength().
 */
#include "QorText.h"

#include <cstring>

namespace QorText {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence that starts at s[0], or 0 when it is ill-formed
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t SequenceLength(std::string_view s)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // The bounds test comes first, so a sequence cut off at the end counts as ill-formed and
    // nothing past it is read.
    auto cont = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        return 1;
    }
    // C0 and C1 could only begin overlong forms, so the range starts at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        return cont(1) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) {
            return 0;
        }
        unsigned char b1 = byte(1);
        // ED A0 80 would be the surrogate U+D800; E0 80 80 would be an overlong zero.
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0)) {
            return 0;
        }
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) {
            return 0;
        }
        unsigned char b1 = byte(1);
        if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90)) {
            return 0;
        }
        return 4;
    }
    return 0;
}

}  // namespace

std::string Utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t n = SequenceLength(bytes);
        if (n == 0) {
            out += kReplacement;
            // Only one byte is skipped, so reading resumes right after it: E2 82 41 gives two
            // U+FFFD and then "A".
            n = 1;
        } else {
            out.append(bytes.substr(0, n));
        }
        bytes.remove_prefix(n);
    }
    return out;
}

std::optional<std::string> FromC(const char* text)
{
    if (text == nullptr) {
        return std::nullopt;
    }
    return Utf8(std::string_view(text, std::strlen(text)));
}

std::optional<std::string> FromC(const char* text, long long length)
{
    if (text == nullptr) {
        return std::nullopt;
    }
    if (length <= 0) {
        return std::string();
    }
    return Utf8(std::string_view(text, static_cast<std::size_t>(length)));
}

std::string MaskToken(std::string_view token)
{
    std::string masked(token.size(), '*');
    // At eight or fewer the two kept ends would reveal everything; nine still hides one,
    // "abcdefghi" becoming "abcd*fghi".
    if (token.size() > 8) {
        masked.replace(0, 4, token.substr(0, 4));
        masked.replace(token.size() - 4, 4, token.substr(token.size() - 4));
    }
    return masked;
}

}  // namespace QorText
