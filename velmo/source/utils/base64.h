#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orrin {

// RFC 4648 Base64 with "=" padding. Decoding is lenient on purpose: it stops at the first "=" or
// the first character outside the alphabet and keeps what it has read, so it never fails; callers
// that need an exact length check the result's size.
class Base64 {
public:
    static std::string Encode(std::string_view data);
    static std::string Encode(const uint8_t* data, size_t length);
    static std::string Decode(std::string_view text);
    static bool IsBase64(uint8_t c);
};

std::string Base64Encode(std::string_view data);
std::string Base64Decode(std::string_view text);

}  // namespace orrin
