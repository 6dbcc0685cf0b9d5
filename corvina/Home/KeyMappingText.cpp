/*
 * Walks UTF-8 text one code point at a time to trim names and replace unsuitable characters, and
 * goes through UTF-16 to count user-perceived characters. Trimming and replacing share one decoder
 * and copy accepted bytes unchanged, so malformed input is seen as a negative code point instead
 * of stopping the loop.
 */
#include "KeyMappingText.h"

#include <memory>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace keymapping {
namespace {

// The code point at `at` and the index after it; a malformed sequence gives a negative value.
UChar32 next(std::string_view text, size_t& at)
{
    // U8_NEXT reads a byte before checking anything, so `at` must be below text.size(). It moves
    // forward by at least one byte even on malformed input, which is what ends the callers' loops.
    UChar32 c = 0;
    int32_t i = static_cast<int32_t>(at);
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    at = static_cast<size_t>(i);
    return c;
}

bool isNameBreaking(UChar32 c)
{
    if (c < 0) {
        return true;
    }
    // U+2028 and U+2029 have their own separator classes, so the control and format test below
    // would miss them.
    switch (c) {
    case '/':
    case '\\':
    case ':':
    case 0x85:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        break;
    }
    if (c >= 0x0A && c <= 0x0D) {
        return true;
    }
    const auto type = u_charType(c);
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

}  // namespace

std::string trimmed(std::string_view text)
{
    // The start values are crossed so that text of white space alone leaves begin >= end and gives
    // an empty string. For "  a b " begin becomes 2 and end 5, which keeps "a b" with its inner
    // space. Malformed bytes count as content.
    size_t begin = text.size();
    size_t end = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t start = at;
        const UChar32 c = next(text, at);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            begin = std::min(begin, start);
            end = at;
        }
    }
    return begin >= end ? std::string() : std::string(text.substr(begin, end - begin));
}

std::string sanitizedPlanName(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t start = at;
        const UChar32 c = next(text, at);
        if (isNameBreaking(c)) {
            out.push_back('_');
        } else {
            out.append(text.substr(start, at - start));
        }
    }
    return out;
}

size_t graphemeCount(std::string_view text)
{
    if (text.empty()) {
        return 0;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    // The sizing call reports a buffer overflow by design, and ICU calls do nothing when handed a
    // failed status, so it must be cleared before the real conversion.
    status = U_ZERO_ERROR;
    std::u16string wide(static_cast<size_t>(length), u'\0');
    u_strFromUTF8WithSub(wide.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &status);
    if (U_FAILURE(status)) {
        return text.size();
    }
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(
        ubrk_open(UBRK_CHARACTER, "", wide.data(), length, &status), &ubrk_close);
    if (U_FAILURE(status)) {
        return wide.size();
    }
    size_t count = 0;
    ubrk_first(it.get());
    // Each step lands on the end of one cluster: "e" followed by U+0301 is two UTF-16 units but
    // counts as 1.
    while (ubrk_next(it.get()) != UBRK_DONE) {
        ++count;
    }
    return count;
}

}  // namespace keymapping
