#include "TokenMasker.h"

#include <vector>

namespace {

constexpr size_t kKept = 4;

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

}  // namespace

std::string TokenMasker::mask(std::string_view token)
{
    // Start offsets of the code points; an ill-formed byte counts as one character of its own.
    std::vector<size_t> starts;
    for (size_t i = 0; i < token.size(); ++i) {
        if (i == 0 || !isContinuation(static_cast<unsigned char>(token[i]))) {
            starts.push_back(i);
        }
    }
    const size_t count = starts.size();
    if (count <= 2 * kKept) {
        return std::string(count, '*');
    }
    const size_t headEnd = starts[kKept];
    const size_t tailStart = starts[count - kKept];
    return std::string(token.substr(0, headEnd)) + std::string(count - 2 * kKept, '*') +
           std::string(token.substr(tailStart));
}
