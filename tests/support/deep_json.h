#pragma once

// JSON texts nested far beyond the shared limit: what crashed recursive copies and walks before
// every outside text was checked for its depth.

#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

// `depth` arrays, one inside the next, around `inner`.
inline std::string NestedArrays(size_t depth, std::string_view inner = "")
{
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// 200 KB nested 100,000 deep: far beyond what the stack survives in a recursive copy.
constexpr size_t kStackBreakingDepth = 100000;

}  // namespace testsupport
