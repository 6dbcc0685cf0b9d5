#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text rules of plan names, in UTF-8, by Unicode's character classes (ICU).
namespace keymapping {

// Without white space and line breaks (Unicode White_Space) at both ends.
std::string trimmed(std::string_view text);
// Each "/", "\", ":", line break (U+000A to U+000D, U+0085, U+2028, U+2029), control or format
// character (Cc, Cf), and each byte that is not UTF-8, becomes one "_".
std::string sanitizedPlanName(std::string_view text);
// User-perceived characters (extended grapheme clusters).
size_t graphemeCount(std::string_view text);

}  // namespace keymapping
