#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The one way text from outside the process becomes JSON. nlohmann's parser itself builds a value
// of any depth without recursion, but copying, comparing, dumping or walking that value recurses
// once per level: a few hundred kilobytes of brackets overflow the stack. Every such text is
// therefore scanned for its nesting first and refused, with a reason, beyond kMaxDepth.
class BoundedJson {
public:
    // Far above any real document (page messages, backend answers, device texts, plan files and
    // configuration nest fewer than twenty levels), far below what a recursive walk can survive.
    static constexpr std::size_t kMaxDepth = 256;

    // True when no array or object in `text` (brackets inside strings do not count) opens more
    // than `limit` levels deep. Linear, and stops at the first level beyond the limit.
    static bool depthWithin(std::string_view text, std::size_t limit = kMaxDepth);

    // The parsed value, or a discarded one (is_discarded()) when the text is nested beyond
    // kMaxDepth or is not JSON; `error`, when given, then says which. Never throws.
    static nlohmann::json parse(std::string_view text, std::string* error = nullptr);
    // The same over the whole rest of a stream (a file's text).
    static nlohmann::json parse(std::istream& in, std::string* error = nullptr);

    // The reason parse gives for text nested too deeply.
    static std::string depthError();
};
