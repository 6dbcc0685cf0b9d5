/*
 * Wraps OpenSSL's digests, HMAC, AES-CBC and random bytes, and adds strict Base64 and hex codecs,
 * all on byte strings. The public functions are mostly thin calls into shared helpers that take
 * the algorithm or direction as a parameter. Failure is reported in two ways that callers must
 * tell apart: the in-memory digests and HMACs return an empty string, while the other
 * string-returning functions that can fail return nullopt. Digests and HMACs are raw bytes;
 * HexEncode() makes them printable.
 */
#include "Crypto.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace platform::crypto {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const unsigned char* Bytes(std::string_view data)
{
    return reinterpret_cast<const unsigned char*>(data.data());
}

// Returns the raw digest, or an empty string when OpenSSL fails. The two cannot be confused,
// because even empty data has a digest of full length. The buffer has the largest digest size, and
// the size reported by the final step trims it: 32 bytes for SHA-256, 16 for MD5.
std::string Digest(const EVP_MD* md, std::string_view data)
{
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(out.data()), size);
}

}  // namespace

// Hashes the file in blocks of 64 KiB, so memory use does not grow with its size. An empty file
// yields the digest of no bytes, while a file that cannot be opened yields nullopt.
std::optional<std::string> Sha256File(const std::string& path)
{
    std::unique_ptr<FILE, decltype(&fclose)> file(fopen(path.c_str(), "rb"), fclose);
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!file || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    std::array<char, 64 * 1024> block{};
    size_t got = 0;
    while ((got = fread(block.data(), 1, block.size(), file.get())) > 0) {
        if (EVP_DigestUpdate(ctx.get(), block.data(), got) != 1) {
            return std::nullopt;
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    // fread() returns 0 both at the end and on an error. Without this check a read that broke off
    // would give the digest of only the first part of the file.
    if (ferror(file.get()) || EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(out.data()), size);
}

namespace {

// Like Digest(), gives raw bytes cut to the algorithm's size, or an empty string on failure: 20
// bytes for SHA-1, 32 for SHA-256.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    if (HMAC(md, key.data(), static_cast<int>(key.size()), Bytes(data), data.size(), out.data(), &size) == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(out.data()), size);
}

// The key length in bytes alone selects AES-128, AES-192 or AES-256; any other length gives
// nullptr, which the caller turns into nullopt.
const EVP_CIPHER* AesCbc(size_t keySize)
{
    switch (keySize) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

// Runs both directions through the same EVP calls. OpenSSL's default PKCS#7 padding stays on, so
// plain text may have any length, while cipher text must be a non-empty multiple of the 16-byte
// block.
std::optional<std::string> AesCbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view input)
{
    const EVP_CIPHER* cipher = AesCbc(key.size());
    if (cipher == nullptr || iv.size() != 16 || (!encrypt && (input.empty() || input.size() % 16 != 0))) {
        return std::nullopt;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, Bytes(key), Bytes(iv), encrypt ? 1 : 0) != 1) {
        return std::nullopt;
    }
    // Padding adds 1 to 16 bytes, so one extra block is enough: 20 bytes of plain text become 32,
    // and 16 also become 32.
    std::string out(input.size() + 16, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    int last = 0;
    // The final step writes the padded last block when encrypting, behind what the update wrote.
    // When decrypting it checks and strips the padding, and fails if that is malformed.
    if (EVP_CipherUpdate(ctx.get(), dst, &written, Bytes(input), static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), dst + written, &last) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(written + last));
    return out;
}

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' is not in the alphabet and gives -1 as well; Base64Decode() relies on this to refuse
// misplaced padding.
int Base64Value(char c)
{
    const size_t at = kBase64Alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string Md5(std::string_view data) { return Digest(EVP_md5(), data); }
std::string HmacSha1(std::string_view key, std::string_view data) { return Hmac(EVP_sha1(), key, data); }
std::string HmacSha256(std::string_view key, std::string_view data) { return Hmac(EVP_sha256(), key, data); }

std::optional<std::string> AesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain)
{
    return AesCbc(true, key, iv, plain);
}

std::optional<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view cipher)
{
    return AesCbc(false, key, iv, cipher);
}

bool RandomBytes(unsigned char* out, size_t size)
{
    return RAND_bytes(out, static_cast<int>(size)) == 1;
}

// The cast to unsigned char* selects the overload above that fills a buffer. No partly filled
// string is returned on failure.
std::optional<std::string> RandomBytes(size_t size)
{
    std::string out(size, '\0');
    if (!RandomBytes(reinterpret_cast<unsigned char*>(out.data()), size)) {
        return std::nullopt;
    }
    return out;
}

std::string Base64Encode(std::string_view data)
{
    std::string out;
    // Three bytes make four characters, rounded up to whole groups: 4 bytes reserve (4 + 2) / 3 *
    // 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    for (size_t i = 0; i < data.size(); i += 3) {
        const size_t n = std::min<size_t>(3, data.size() - i);
        // Up to three bytes are packed into 24 bits from the top, and missing ones stay zero. The
        // single byte 0x4D gives 0x4D0000, whose first two six-bit values are 19 and 16, so the
        // result is "TQ==".
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
        if (n > 1) group |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
        if (n > 2) group |= static_cast<unsigned char>(data[i + 2]);
        out += kBase64Alphabet[(group >> 18) & 63];
        out += kBase64Alphabet[(group >> 12) & 63];
        out += n > 1 ? kBase64Alphabet[(group >> 6) & 63] : '=';
        out += n > 2 ? kBase64Alphabet[group & 63] : '=';
    }
    return out;
}

// The strict inverse of Base64Encode(): padding is required, and line breaks, spaces or other
// characters outside the alphabet give nullopt. Empty text decodes to an empty string.
std::optional<std::string> Base64Decode(std::string_view text)
{
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool lastGroup = i + 4 == text.size();
        // Padding is recognized in the last group alone, and the third character counts only if
        // the fourth is '=' too. In "TQ=A" it is therefore 0, and the '=' fails the lookup below.
        const size_t padding = lastGroup ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            if (k >= 4 - padding) {
                // Padded places shift in zeros, so the data bits end up at the same positions as
                // in a full group.
                group <<= 6;
                continue;
            }
            const int v = Base64Value(text[i + k]);
            if (v < 0) {
                return std::nullopt;  // also '=' anywhere but the end
            }
            group = (group << 6) | static_cast<uint32_t>(v);
        }
        // Bits beyond the data must be zero, or two texts would decode to the same bytes.
        if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) {
            // "TQ==" gives 0x4D0000 and passes; "TR==" gives 0x4D1000, with a stray bit in the low
            // 16, and is refused.
            return std::nullopt;
        }
        out += static_cast<char>((group >> 16) & 0xff);
        if (padding < 2) out += static_cast<char>((group >> 8) & 0xff);
        if (padding < 1) out += static_cast<char>(group & 0xff);
    }
    return out;
}

std::string HexEncode(std::string_view data)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (const char c : data) {
        // Made unsigned first, since a negative char shifted right would give a negative index
        // into the digits.
        const auto b = static_cast<unsigned char>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Accepts both letter cases, although HexEncode() writes lower case. An odd length or a single bad
// character refuses the whole text.
std::optional<std::string> HexDecode(std::string_view text)
{
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexValue(text[i]);
        const int lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        // The first digit is the high half: "4d" gives 4 * 16 + 13 = 77.
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

}  // namespace platform::crypto
