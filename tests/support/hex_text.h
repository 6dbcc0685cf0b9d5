#pragma once

// Bytes as lower-case hex digits, as the device simulator reports the texts it decoded.

#include <string>

namespace testsupport {

inline std::string Hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
        out.push_back(kDigits[static_cast<unsigned char>(c) & 0xf]);
    }
    return out;
}

}  // namespace testsupport
