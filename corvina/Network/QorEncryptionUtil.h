#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "QorDomesticUser.h"

// The encrypted envelope of the storage-credential request: the JSON body AES-CBC encrypted under a
// fresh key of 32 letters and digits, the key wrapped for the server with its RSA public key
// (PKCS#1 v1.5), and the "X-" headers signed with an MD5 over the body, a timestamp and a nonce.
// Failures print one line to standard output and give none; no line carries a key or token.
class QorEncryptionUtil {
public:
    struct Envelope {
        std::map<std::string, std::string> headers;
        std::string body;    // the exact text sent: {"encryptData":"..."} with every '/' as "\/"
        std::string aesKey;  // opens this request's answer; never logged
    };

    // The server's modulus in decimal (configuration). Changing it drops the cached key.
    static void setServerModulus(std::string modulus);
    // The client version sent as "X-Client-Version"; none leaves the header out. Until one is set,
    // the first envelope takes the installed manifest's "version" (useInstalledVersion()).
    static void setClientVersion(std::optional<std::string> version);
    // The version of the manifest at `manifest` (by default the installation's); none when the file
    // or its text "version" is missing.
    static void useInstalledVersion(const std::string& manifest);
    static void useInstalledVersion();

    static std::string randomAlphanumeric(size_t count);
    static std::string millisecondTimestamp();
    static std::optional<std::string> aesEncryptBase64(std::string_view plain, std::string_view key);
    static std::optional<std::string> aesDecryptBase64(std::string_view base64, std::string_view key);
    // Blanks and line breaks ignored; at least 256 big-endian bytes; none for anything but digits.
    static std::optional<std::string> decimalStringToBytes(std::string_view decimal);
    // The SubjectPublicKeyInfo DER of the configured modulus with exponent 65537; none on failure.
    static std::optional<std::string> serverPublicKeyDer();
    static std::optional<std::string> rsaEncryptBase64(std::string_view plain);
    static std::string md5Hex(std::string_view text);
    // Compact JSON in the form the server signs: every '/' written as "\/".
    static std::string compactJson(const nlohmann::json& value);

    // None when any step fails: then nothing must be sent.
    static std::optional<Envelope> prepareEncryptedRequest(const nlohmann::json& body,
                                                           const std::optional<QorDomesticUser>& user);
    // The answer's text "data" decrypted under the request's key; an answer without one as it came.
    static std::optional<nlohmann::json> decryptResponse(std::string_view answer, std::string_view aesKey);
    static std::optional<nlohmann::json> decryptResponseData(std::string_view base64, std::string_view aesKey);
};
