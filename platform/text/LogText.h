#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Texts as they may stand in one log line, for the library's log and the application's alike. A
// text from outside (a device, the page, a server) could otherwise start lines of its own in a
// log ("\n✅ ...") or fill it with one huge line. Any thread.
class LogText {
public:
    // Outside texts (device texts, answer bodies, console messages) stop after this many bytes.
    static constexpr size_t kOutsideLimit = 1024;

    // Whether escaped() would change the text (a log sink escapes only then, sparing a copy).
    static bool needsEscape(std::string_view text);
    // Line breaks and other control characters as escapes: "\n", "\r", "\t", "\x1B" for the C0
    // controls and DEL, "\u0085" for the C1 controls and "\u2028"/"\u2029"; a byte that is no
    // part of well-formed UTF-8 as "\xHH". Everything else, backslashes included, stays, so an
    // escaped text comes through a second escaping unchanged.
    static std::string escaped(std::string_view text);
    // Escaped, and at most `limit` bytes of it: a longer text is cut at a whole character (or
    // escape) and followed by "… (<bytes of the text> bytes)".
    static std::string outside(std::string_view text, size_t limit = kOutsideLimit);
    // The same for a text cut already (after more than `limit` bytes) from one of `length` bytes,
    // the length the note tells.
    static std::string outside(std::string_view text, size_t limit, size_t length);
    // Characters as UTF-8 counts them: every byte that is no continuation byte.
    static size_t characterCount(std::string_view text);
    // A text that may be the user's (typed, copied, a password field) by its length only:
    // "<n 字符>".
    static std::string lengthOnly(std::string_view text);
};
