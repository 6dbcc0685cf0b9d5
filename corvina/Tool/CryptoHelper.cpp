/*
 * Checks and cuts the key and IV, then leaves the work to the platform's crypto functions.
 * Encryption and decryption cut them alike, so the same arguments fit both directions.
 */
#include "CryptoHelper.h"

#include "Crypto.h"

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kIvSize = 16;

}  // namespace

std::string CryptoHelper::sha256(std::string_view data)
{
    return platform::crypto::Sha256(data);
}

std::optional<std::string> CryptoHelper::encryptAES(std::string_view data, std::string_view key, std::string_view iv)
{
    // A 40-byte key passes, and its last 8 bytes have no effect.
    if (key.size() < kKeySize || iv.size() < kIvSize) {
        return std::nullopt;
    }
    return platform::crypto::AesCbcEncrypt(key.substr(0, kKeySize), iv.substr(0, kIvSize), data);
}

std::optional<std::string> CryptoHelper::decryptAES(std::string_view data, std::string_view key, std::string_view iv)
{
    if (key.size() < kKeySize || iv.size() < kIvSize) {
        return std::nullopt;
    }
    return platform::crypto::AesCbcDecrypt(key.substr(0, kKeySize), iv.substr(0, kIvSize), data);
}
