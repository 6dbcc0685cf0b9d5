#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Texts crossing from velmo's C callbacks into QorClient's strings. Outside text may be anything:
// every byte sequence that is not well-formed UTF-8 becomes U+FFFD, so that the strings the host
// receives (and the JSON built from them) are always valid.
namespace QorText {

// The text of a NUL-terminated C string; nullopt for a null pointer.
std::optional<std::string> FromC(const char* text);
// The text of `length` bytes; nullopt for a null pointer, empty for a length <= 0.
std::optional<std::string> FromC(const char* text, long long length);
// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string Utf8(std::string_view bytes);
// A token as log lines show it: the first and last four characters kept and every other one
// replaced by '*'; eight characters or fewer are replaced entirely.
std::string MaskToken(std::string_view token);

}  // namespace QorText
