/*
 * Turns text into something that stays on one log line, judging it unit by unit: a unit is a
 * well-formed UTF-8 sequence or a single ill-formed byte. The sequence check finds the unit, and
 * the escape choice says whether it stands or is replaced. The quick test and the copying loop
 * both rest on that pair, so they agree on what changes. No state outlives a call.
 */
#include "LogText.h"

#include <algorithm>
#include <cstdio>

namespace {

bool isUtf8ContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at `at`, 0 when the bytes there form none.
size_t utf8SequenceLength(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    // The range the second byte must lie in. Some leads narrow it, which refuses overlong forms,
    // surrogates and code points past U+10FFFF: ED A0 80 would be U+D800 and gives 0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off by the end of the text reads nothing past
    // it and counts as ill-formed.
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (!isUtf8ContinuationByte(byte(at + i))) {
            return 0;
        }
    }
    return length;
}

std::string logHexEscape(const char* form, unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, form, value);
    return text;
}

// The escape for the unit of `length` bytes at `at` (length 0: one ill-formed byte), or an empty
// text when the unit stands as it is.
std::string logEscapeOf(std::string_view text, size_t at, size_t length)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    if (length == 0) {
        return logHexEscape("\\x%02X", lead);
    }
    if (length == 1) {
        switch (lead) {
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return lead < 0x20 || lead == 0x7F ? logHexEscape("\\x%02X", lead) : std::string();
        }
    }
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (length == 2 && lead == 0xC2 && second < 0xA0) {
        return logHexEscape("\\u%04X", second);  // C1 controls, NEL among them
    }
    if (length == 3 && lead == 0xE2 && second == 0x80) {
        const auto third = static_cast<unsigned char>(text[at + 2]);
        // E2 80 A8 gives 0x2000 + 0xA8 - 0x80 = 0x2028.
        if (third == 0xA8 || third == 0xA9) {
            return logHexEscape("\\u%04X", 0x2000u + third - 0x80u);  // line and paragraph separators
        }
    }
    return {};
}

// Escapes `text` into `out` until `out` would pass `limit`; answers whether all of it went in.
bool logEscapeInto(std::string_view text, std::string& out, size_t limit)
{
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8SequenceLength(text, at);
        const size_t taken = length == 0 ? 1 : length;
        const std::string escape = logEscapeOf(text, at, length);
        const size_t added = escape.empty() ? taken : escape.size();
        // Tested before anything is appended, so a unit goes in whole or not at all: with 4 bytes
        // in `out` and a limit of 5, the two-byte escape of a line break is refused.
        if (out.size() + added > limit) {
            return false;
        }
        if (escape.empty()) {
            out.append(text.substr(at, taken));
        } else {
            out += escape;
        }
        at += taken;
    }
    return true;
}

}  // namespace

bool LogText::needsEscape(std::string_view text)
{
    for (size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c < 0x7F) {
            ++at;
            continue;
        }
        const size_t length = utf8SequenceLength(text, at);
        // A length of 0 has to end the loop here, since `at` would not move on by it.
        if (length == 0 || !logEscapeOf(text, at, length).empty()) {
            return true;
        }
        at += length;
    }
    return false;
}

std::string LogText::escaped(std::string_view text)
{
    if (!needsEscape(text)) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 16);
    logEscapeInto(text, out, std::string::npos);
    return out;
}

std::string LogText::outside(std::string_view text, size_t limit)
{
    return outside(text, limit, text.size());
}

std::string LogText::outside(std::string_view text, size_t limit, size_t length)
{
    std::string out;
    out.reserve(std::min(text.size(), limit) + 24);
    if (!logEscapeInto(text, out, limit)) {
        // The note comes on top of `limit`: 12 bytes and the digits of `length`.
        out += "… (" + std::to_string(length) + " bytes)";
    }
    return out;
}

size_t LogText::characterCount(std::string_view text)
{
    size_t count = 0;
    for (const char c : text) {
        // Stray continuation bytes add nothing, so a text of only those counts 0.
        count += isUtf8ContinuationByte(static_cast<unsigned char>(c)) ? 0 : 1;
    }
    return count;
}

std::string LogText::lengthOnly(std::string_view text)
{
    return "<" + std::to_string(characterCount(text)) + " 字符>";
}
