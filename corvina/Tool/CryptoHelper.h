#pragma once

#include <optional>
#include <string>
#include <string_view>

// SHA-256 and AES-256-CBC (PKCS#7) over byte buffers, as the encrypted user store uses them: the
// key is cut to its first 32 bytes and the IV to its first 16; shorter ones give none.
class CryptoHelper {
public:
    static std::string sha256(std::string_view data);
    static std::optional<std::string> encryptAES(std::string_view data, std::string_view key, std::string_view iv);
    static std::optional<std::string> decryptAES(std::string_view data, std::string_view key, std::string_view iv);
};
