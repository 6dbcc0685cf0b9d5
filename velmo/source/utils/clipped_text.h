#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orrin::core {

// Answers of remote services reach logs and messages cut short: a body can be megabytes long and
// can carry addresses and tokens. The full length is kept, so a cut is never mistaken for the text.
inline constexpr size_t kMaxQuotedText = 128;

inline std::string ClipText(std::string_view text, size_t limit = kMaxQuotedText)
{
    if (text.size() <= limit) {
        return std::string(text);
    }
    return std::string(text.substr(0, limit)) + "...(" + std::to_string(text.size()) + " bytes)";
}

}  // namespace orrin::core
