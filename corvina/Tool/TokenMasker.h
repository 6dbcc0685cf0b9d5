#pragma once

#include <string>
#include <string_view>

// Tokens reach log lines only masked: the first and last four characters kept, every other one
// replaced by '*'; a token of eight characters or fewer is replaced entirely. Characters are
// counted as UTF-8 code points, so a mask never cuts one in half.
class TokenMasker {
public:
    static std::string mask(std::string_view token);
};
