/*
 * Seals a JSON body for sending and opens the answer that comes back. prepareEncryptedRequest
 * draws a fresh AES key and nonce, encrypts the body, wraps the key with RSA and signs the
 * finished text; the envelope's key must be kept and handed to decryptResponse for that same
 * request. The modulus, the client version and the built RSA key are process-wide state behind one
 * mutex, and a modulus has to be configured before an envelope can be made. A step that fails
 * returns none or an empty text, which its caller checks before going on.
 */
#include "QorEncryptionUtil.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "AppInfo.h"
#include "Crypto.h"
#include "BoundedJson.h"

#include <QByteArray>
#include <QString>

namespace {

// Settings and cache shared by all callers; the mutex is not recursive, so no function that locks
// it may be called while it is held.
struct KeyState {
    std::mutex mutex;
    std::string modulus;
    std::optional<std::string> clientVersion;
    // Tells "set to none" apart from "never set": only the latter makes an envelope look up the
    // installed version.
    bool clientVersionKnown = false;
    // Null until the first successful build. Shared ownership lets an encryption in progress
    // finish with its key even if setServerModulus drops the cache meanwhile.
    std::shared_ptr<EVP_PKEY> cachedKey;
};

KeyState& State()
{
    // Built on first use, so callers running during static initialisation find it ready.
    static KeyState state;
    return state;
}

void Print(const std::string& line) { std::printf("%s\n", line.c_str()); std::fflush(stdout); }

// DER writes a length below 128 as one byte; a longer one as 0x80 plus the count of length bytes,
// then those bytes, high byte first. 300 is 0x012c, which gives 82 01 2c.
std::string DerLength(size_t length)
{
    if (length < 128) {
        return std::string(1, static_cast<char>(length));
    }
    std::string bytes;
    for (size_t n = length; n > 0; n >>= 8) {
        bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
    }
    return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

std::string DerInteger(std::string value)
{
    // A DER INTEGER is signed, so a value whose top bit is set needs a leading zero byte or it
    // would read as negative. A 256-byte modulus starting with 0xc0 thus takes 257 bytes.
    if (!value.empty() && static_cast<unsigned char>(value[0]) >= 0x80) {
        value.insert(value.begin(), '\0');
    }
    return "\x02" + DerLength(value.size()) + value;
}

std::shared_ptr<EVP_PKEY> ServerPublicKey()
{
    const auto der = QorEncryptionUtil::serverPublicKeyDer();
    if (!der) {
        return nullptr;
    }
    // d2i_PUBKEY advances the pointer it is given, hence a separate cursor; the bytes stay owned
    // by der, which must outlive the call.
    const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der->size()));
    if (key == nullptr) {
        Print("RSA公钥创建失败: 未知错误");
        return nullptr;
    }
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

}  // namespace

void QorEncryptionUtil::setServerModulus(std::string modulus)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().modulus = std::move(modulus);
    // The cached key belongs to the old modulus; without this reset, requests would go on being
    // wrapped for it.
    State().cachedKey.reset();
}

void QorEncryptionUtil::setClientVersion(std::optional<std::string> version)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().clientVersion = std::move(version);
    State().clientVersionKnown = true;
}

void QorEncryptionUtil::useInstalledVersion(const std::string& manifest)
{
    setClientVersion(AppInfo::load(manifest).version);
}

void QorEncryptionUtil::useInstalledVersion()
{
    useInstalledVersion(AppInfo::defaultPath());
}

std::string QorEncryptionUtil::randomAlphanumeric(size_t count)
{
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    out.reserve(count);
    while (out.size() < count) {
        unsigned char byte = 0;
        // A failed draw discards what was collected, so callers must check the length of the
        // result to notice it.
        if (!platform::crypto::RandomBytes(&byte, 1)) {
            return {};
        }
        // 248 = 4 * 62: taking only bytes below it keeps every character equally likely.
        if (byte < 248) {
            out += alphabet[byte % alphabet.size()];
        }
    }
    return out;
}

// Milliseconds since the Unix epoch by the system clock, which can jump when the clock is
// adjusted.
std::string QorEncryptionUtil::millisecondTimestamp()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::optional<std::string> QorEncryptionUtil::aesEncryptBase64(std::string_view plain, std::string_view key)
{
    // The key text's bytes give both key (up to 32) and IV (first 16); its length picks AES-128/192/256.
    const auto cipher = key.size() < 16
                            ? std::nullopt
                            : platform::crypto::AesCbcEncrypt(key.substr(0, 32), key.substr(0, 16), plain);
    if (!cipher) {
        // Printed both for a key shorter than 16 bytes and for a failure of the cipher itself.
        Print("AES加密失败: CommonCrypto错误码 -4300");
        return std::nullopt;
    }
    return platform::crypto::Base64Encode(*cipher);
}

std::optional<std::string> QorEncryptionUtil::aesDecryptBase64(std::string_view base64, std::string_view key)
{
    const auto cipher = platform::crypto::Base64Decode(base64);
    if (!cipher || key.size() < 16) {
        Print("AES解密失败: 输入数据转换失败");
        return std::nullopt;
    }
    const auto plain = platform::crypto::AesCbcDecrypt(key.substr(0, 32), key.substr(0, 16), *cipher);
    if (!plain) {
        Print("AES解密失败: CommonCrypto错误码 -4304");
        return std::nullopt;
    }
    const QByteArray data(plain->data(), static_cast<qsizetype>(plain->size()));
    // Bytes that are not valid UTF-8 don't survive the trip through QString unchanged, so such
    // output is refused here, before the JSON parser sees it.
    if (QString::fromUtf8(data).toUtf8() != data) {
        Print("AES解密失败: 解密后的数据无法转换为字符串");
        return std::nullopt;
    }
    return plain;
}

// Converts by repeated long division by 256, each round yielding one byte from the lowest up.
// "65537" gives remainder 1 and quotient 256, then 0 and 1, then 1 and 0: the bytes 01 00 01,
// before padding to 256 bytes.
std::optional<std::string> QorEncryptionUtil::decimalStringToBytes(std::string_view decimal)
{
    std::string digits;
    for (char c : decimal) {
        if (c == ' ' || c == '\n' || c == '\r') {
            continue;
        }
        if (c < '0' || c > '9') {
            Print("❌ 十进制字符串格式错误");
            return std::nullopt;
        }
        digits += c;
    }
    if (digits.empty()) {
        Print("❌ 十进制字符串格式错误");
        return std::nullopt;
    }
    std::string bytes;
    size_t first = digits.find_first_not_of('0');
    // Leading zeros are dropped so that the loop's test against "0" recognises the end; a text of
    // zeros only becomes "0".
    digits = first == std::string::npos ? "0" : digits.substr(first);
    if (digits == "0") {
        bytes = std::string(1, '\0');
    }
    while (digits != "0") {
        std::string quotient;
        unsigned remainder = 0;
        for (char c : digits) {
            remainder = remainder * 10 + static_cast<unsigned>(c - '0');
            // The remainder before this step is at most 255, so the dividend is at most 2559 and
            // the quotient at most 9: one decimal digit.
            quotient += static_cast<char>('0' + remainder / 256);
            remainder %= 256;
        }
        bytes.insert(bytes.begin(), static_cast<char>(remainder));
        first = quotient.find_first_not_of('0');
        digits = first == std::string::npos ? "0" : quotient.substr(first);
    }
    if (bytes.size() < 256) {
        bytes.insert(0, 256 - bytes.size(), '\0');
    }
    while (bytes.size() > 256 && bytes[0] == '\0') {
        bytes.erase(0, 1);
    }
    return bytes;
}

std::optional<std::string> QorEncryptionUtil::serverPublicKeyDer()
{
    std::string modulusText;
    {
        // The lock covers only the copy, so the slow conversion below doesn't hold up other
        // threads.
        std::lock_guard<std::mutex> lock(State().mutex);
        modulusText = State().modulus;
    }
    if (modulusText.empty()) {
        Print("RSA公钥创建失败: 未配置服务器公钥模数");
        return std::nullopt;
    }
    const auto modulus = decimalStringToBytes(modulusText);
    if (!modulus) {
        Print("RSA公钥创建失败: 无法转换模数");
        return std::nullopt;
    }
    std::string value = *modulus;
    // The INTEGER is minimal: the padding zeros decimalStringToBytes adds are not part of it.
    while (value.size() > 1 && value[0] == '\0') {
        value.erase(0, 1);
    }
    // The length is passed explicitly because the literal contains a zero byte, at which a plain C
    // string would end.
    const std::string rsaKey = DerInteger(value) + DerInteger(std::string("\x01\x00\x01", 3));
    const std::string rsaSequence = "\x30" + DerLength(rsaKey.size()) + rsaKey;
    // The content of a BIT STRING starts with the number of unused bits in its last byte, here 0,
    // since the key sequence is whole bytes.
    const std::string bits = std::string(1, '\0') + rsaSequence;
    const std::string bitString = "\x03" + DerLength(bits.size()) + bits;
    static const std::string algorithm("\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00", 15);
    const std::string info = algorithm + bitString;
    // Built from the inside out, because each header needs the finished length of its content.
    return "\x30" + DerLength(info.size()) + info;
}

std::optional<std::string> QorEncryptionUtil::rsaEncryptBase64(std::string_view plain)
{
    std::shared_ptr<EVP_PKEY> key;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        key = State().cachedKey;
    }
    if (!key) {
        // Runs without the lock, since serverPublicKeyDer takes the same mutex and would deadlock.
        // A failed build stores null, so the next call tries again.
        key = ServerPublicKey();
        std::lock_guard<std::mutex> lock(State().mutex);
        State().cachedKey = key;
    }
    if (!key) {
        Print("RSA加密失败: 无法获取RSA公钥");
        return std::nullopt;
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                         EVP_PKEY_CTX_free);
    size_t length = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    // With a null output, EVP_PKEY_encrypt only reports the largest size it may need. PKCS#1 v1.5
    // padding takes at least 11 bytes, so a 256-byte modulus has room for 245 bytes of text,
    // enough for the 32-character AES key.
    if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(context.get(), nullptr, &length, in, plain.size()) <= 0) {
        Print("RSA加密失败: 未知错误");
        return std::nullopt;
    }
    std::string out(length, '\0');
    if (EVP_PKEY_encrypt(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length, in, plain.size()) <= 0) {
        Print("RSA加密失败: 未知错误");
        return std::nullopt;
    }
    // The second call sets length to the bytes really written, which may be fewer than first
    // reported.
    out.resize(length);
    return platform::crypto::Base64Encode(out);
}

std::string QorEncryptionUtil::md5Hex(std::string_view text) { return platform::crypto::HexEncode(platform::crypto::Md5(text)); }

// Malformed UTF-8 in a string is replaced with U+FFFD instead of making dump throw. {"p":"a/b"}
// comes out as {"p":"a\/b"}.
std::string QorEncryptionUtil::compactJson(const nlohmann::json& value)
{
    // In compact JSON a '/' can only stand inside a string, where "\/" is its escaped form.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '/') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::optional<QorEncryptionUtil::Envelope> QorEncryptionUtil::prepareEncryptedRequest(
    const nlohmann::json& body, const std::optional<QorDomesticUser>& user)
{
    Envelope envelope;
    envelope.aesKey = randomAlphanumeric(32);
    const std::string nonce = randomAlphanumeric(16);
    const std::string timestamp = millisecondTimestamp();
    // Catches the empty text randomAlphanumeric returns on failure, before it could serve as key
    // or nonce.
    if (envelope.aesKey.size() != 32 || nonce.size() != 16) {
        Print("准备加密请求失败: 随机数生成失败");
        return std::nullopt;
    }
    const auto encrypted = aesEncryptBase64(compactJson(body), envelope.aesKey);
    if (!encrypted) {
        Print("准备加密请求失败: AES加密失败");
        return std::nullopt;
    }
    const auto wrappedKey = rsaEncryptBase64(envelope.aesKey);
    if (!wrappedKey) {
        Print("准备加密请求失败: RSA加密AES密钥失败");
        return std::nullopt;
    }
    // Escaping matters here too, as Base64 text can contain '/'.
    envelope.body = compactJson(nlohmann::json{{"encryptData", *encrypted}});
    auto& h = envelope.headers;
    h["X-Client-Type"] = "MACOS";
    h["X-Encrypt-Version"] = "orrinpro2";
    h["X-Encrypt-Key"] = *wrappedKey;
    h["X-Timestamp"] = timestamp;
    // Covers the body's exact bytes followed by the same timestamp and nonce as in the headers;
    // the body must be sent unchanged, because re-serialising it would break the match.
    h["X-Signature"] = md5Hex(envelope.body + timestamp + nonce);
    h["X-Nonce"] = nonce;
    {
        std::unique_lock<std::mutex> lock(State().mutex);
        if (!State().clientVersionKnown) {
            // useInstalledVersion ends in setClientVersion, which locks this mutex itself, so
            // holding it here would deadlock. That call also marks the version as known even when
            // the manifest has none, so the lookup isn't repeated for each envelope.
            lock.unlock();
            useInstalledVersion();
            lock.lock();
        }
        if (State().clientVersion) {
            h["X-Client-Version"] = *State().clientVersion;
        }
    }
    // The two identity headers go together: a user lacking either uid or token is sent as if there
    // were none.
    if (user && user->uid && user->token) {
        h["X-Uid"] = *user->uid;
        h["X-Token"] = *user->token;
    }
    return envelope;
}

std::optional<nlohmann::json> QorEncryptionUtil::decryptResponse(std::string_view answer, std::string_view aesKey)
{
    std::string error;
    const auto parsed = BoundedJson::parse(answer, &error);
    if (parsed.is_discarded()) {
        Print("处理加密响应失败: 无法解析JSON: " + error);
        return std::nullopt;
    }
    if (!parsed.is_object()) {
        Print("处理加密响应失败: 响应数据不是有效的JSON");
        return std::nullopt;
    }
    const auto data = parsed.find("data");
    // With a text "data", only the decrypted object is returned and the outer members, such as
    // "code", are dropped. An answer like {"code":1,"data":null} comes back whole, so callers must
    // expect both shapes.
    if (data != parsed.end() && data->is_string()) {
        return decryptResponseData(data->get<std::string>(), aesKey);
    }
    return parsed;
}

std::optional<nlohmann::json> QorEncryptionUtil::decryptResponseData(std::string_view base64, std::string_view aesKey)
{
    if (aesKey.empty()) {
        Print("响应解密失败: 没有可用的AES密钥");
        return std::nullopt;
    }
    const auto plain = aesDecryptBase64(base64, aesKey);
    if (!plain) {
        Print("响应解密失败: AES解密失败");
        return std::nullopt;
    }
    const auto parsed = BoundedJson::parse(*plain);
    // The decrypted text must be a JSON object; an array or a bare value counts as a failure.
    if (parsed.is_discarded() || !parsed.is_object()) {
        Print("响应解密失败: 解析解密后的JSON失败");
        return std::nullopt;
    }
    return parsed;
}
