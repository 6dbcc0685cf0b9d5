#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Byte buffers travel as std::string: every byte value is allowed, and JSON and file contents need
// no conversion on the way in or out.
namespace platform::crypto {

std::string Sha256(std::string_view data);
// The digest of a file's content, read in blocks (files of any size in little memory); none when
// the file cannot be read to its end.
std::optional<std::string> Sha256File(const std::string& path);
std::string Md5(std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// AES-CBC with PKCS#7 padding; the key is 16, 24 or 32 bytes (AES-128/192/256), the IV 16 bytes.
// None for a key or IV of another length, a ciphertext that is not whole blocks, or bad padding.
std::optional<std::string> AesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain);
std::optional<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view cipher);

// Fills `out` from the system's cryptographic generator; false when it cannot, and then `out` must
// not be used (a predictable fallback would silently weaken whatever it was meant for).
bool RandomBytes(unsigned char* out, size_t size);
std::optional<std::string> RandomBytes(size_t size);

// RFC 4648 Base64 with padding. Decoding is strict: no blanks or line breaks, length a multiple of
// four, padding only at the end, unused bits zero, no character outside the alphabet.
std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);

// Lower-case hexadecimal; decoding takes either case and refuses odd lengths and other characters.
std::string HexEncode(std::string_view data);
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace platform::crypto
