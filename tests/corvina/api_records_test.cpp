// The API's pure parts: version records and their matching, key conversion, error texts, and the
// envelope's key material checked against OpenSSL's own encoders.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "NetworkError.h"
#include "QorEncryptionUtil.h"
#include "QorNetworkManager.h"
#include "VersionResponse.h"
#include "deep_json.h"
#include "stdout_capture.h"

namespace {

// Each row gives a record's version, the version asked for, the normal form expected of the
// record, and whether the two match.
TEST(VersionRecords, NormalisingAndMatchingVersions)
{
    struct Case {
        const char* record;
        const char* wanted;
        const char* normalRecord;
        bool match;
    };
    const Case cases[] = {
        {" v1.2.0 ", "1.2", "1.2", true}, {"1.02", "1.2", "1.2", true},  {"1..2", "1.2", "1.2", true},
        {"1.2.x", "1.2", "1.2", true},    {"abc", "0", "0", true},       {"1.2.0.0", "1.3", "1.2", false},
        {"0", "0.0", "0", true},          {"V2", "2.0.0", "2", true},    {"+3.-1", "3.-1", "3.-1", true},
        {"", "", "", false},              {"  \n", "", "", false},       {"1.10", "1.1", "1.10", false},
        {"99999999999999999999", "0", "0", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VersionResponse::normalizedVersion(c.record), c.normalRecord) << c.record;
        // The wanted side is normalised inside the match as well: "V2" meets "2.0.0" only because
        // both become "2".
        EXPECT_EQ(VersionResponse::versionsMatch(std::string(c.record), c.wanted), c.match) << c.record << " / " << c.wanted;
    }
    // A record without a version matches no request.
    EXPECT_FALSE(VersionResponse::versionsMatch(std::nullopt, "1.2"));
}

TEST(VersionRecords, MatchingForceInfoPicksTheFirstEntryThenTheTopLevel)
{
    // Two entries stand for 1.2, "b" written as " v1.2.0 " and "c" written plainly, so the test
    // can tell the first match from the closest spelling.
    const auto record = VersionResponse::fromJson(nlohmann::json::parse(R"({
        "currentVer": "77", "pcClientVersion": "3.0", "pcClientDownload": "top-dl", "pcClientSHA256": "ab",
        "forceInfo": [{"pcClientVersion": "  ", "NVERSION": "blank"},
                      {"pcClientVersion": "1.1", "NVERSION": "a"},
                      {"pcClientVersion": " v1.2.0 ", "NVERSION": "b"},
                      {"pcClientVersion": "1.2", "NVERSION": "c"}]})"));
    ASSERT_TRUE(record.matchingForceInfo("1.2"));
    EXPECT_EQ(record.matchingForceInfo("1.2")->NVERSION, "b");
    EXPECT_FALSE(record.matchingForceInfo(""));  // a blank entry never matches
    // No entry is 3, so the top-level "3.0" answers. The entry returned is built from the
    // top-level fields, with currentVer "77" as its NVERSION.
    const auto top = record.matchingForceInfo("3");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->NVERSION, "77");
    EXPECT_EQ(top->pcClientDownload, "top-dl");
    // The JSON gives no publish times, and the built entry leaves them unset instead of filling in
    // blanks.
    EXPECT_FALSE(top->webPublishTime);
    EXPECT_FALSE(top->pcClientPublishTime);
    EXPECT_FALSE(record.matchingForceInfo("4"));
    // A default record has neither a list nor a version; the lookup must cope with both being
    // absent.
    EXPECT_FALSE(VersionResponse{}.matchingForceInfo("1"));
}

TEST(VersionRecords, DecodingIsStrictAndTakesSnakeCaseThroughTheClient)
{
    // A number is not converted to text: one mistyped field fails the whole decode.
    EXPECT_THROW(VersionResponse::fromJson(nlohmann::json::parse(R"({"forceVer": 1})")), strictjson::DecodeError);
    // The fault sits in the second element, so the decoder must check past the first and must not
    // just drop a bad entry.
    EXPECT_THROW(VersionResponse::fromJson(nlohmann::json::parse(R"({"forceInfo": [{}, {"pcClientIsMandatory": "yes"}]})")),
                 strictjson::DecodeError);
    EXPECT_THROW(VersionResponse::fromJson(nlohmann::json::parse(R"({"forceInfo": {}})")), strictjson::DecodeError);

    // Through the client, keys pass camelCase before the record is decoded, nested ones too:
    // force_info becomes forceInfo, and pc_client_web_version inside its entry becomes
    // pcClientWebVersion.
    const auto parsed = QorNetworkManager::parse<VersionResponse>(
        ResponseParsingStrategy::direct(),
        R"({"pc_client_version": "1.0", "pc_client_sha256": "x", "NVERSION": "n", "force_info": [{"pc_client_web_version": "w"}]})");
    ASSERT_TRUE(std::holds_alternative<VersionResponse>(parsed));
    const auto& record = std::get<VersionResponse>(parsed);
    EXPECT_EQ(record.pcClientVersion, "1.0");
    EXPECT_FALSE(record.pcClientSHA256);  // the key became pcClientSha256, which the record does not name
    ASSERT_TRUE(record.forceInfo);
    EXPECT_EQ(record.forceInfo->at(0).pcClientWebVersion, "w");
    EXPECT_EQ(QorNetworkManager::camelCase("pc_client_SHA256"), "pcClientSha256");
    // Only inner underscores join words; the leading and trailing ones are kept. In the case
    // above, the part after an underscore keeps one capital and is lowered otherwise, and a key
    // without underscores passes unchanged.
    EXPECT_EQ(QorNetworkManager::camelCase("_a_b_"), "_aB_");
    EXPECT_EQ(QorNetworkManager::camelCase("NVERSION"), "NVERSION");
}

TEST(ApiParsing, StrategiesAndErrorTexts)
{
    using R = QorNetworkManager::Result<VersionResponse>;
    // std::get throws when the parse succeeded, so an unexpected success fails the test instead of
    // comparing an empty text.
    const auto error = [](const R& r) { return std::get<NetworkError>(r).errorDescription(); };
    // With the default strategy the mistyped forceVer surfaces as the general error with code -1,
    // not as a decoding error.
    EXPECT_EQ(error(QorNetworkManager::parse<VersionResponse>({}, R"({"forceVer": 3})")), "请求错误 (-1): 未知错误");
    // Code 200 counts as success, so what is reported is the missing data. With 401 below, the
    // server's own msg is shown, and code 0 further down is a success too.
    EXPECT_EQ(error(QorNetworkManager::parse<VersionResponse>(ResponseParsingStrategy::wrapped(), R"({"code": 200})")),
              "没有数据");
    EXPECT_EQ(error(QorNetworkManager::parse<VersionResponse>(ResponseParsingStrategy::wrapped(), R"({"code": 401, "msg": "m"})")),
              "请求错误 (401): m");
    const auto wrapped = QorNetworkManager::parse<VersionResponse>(ResponseParsingStrategy::wrapped(),
                                                                   R"({"code": 0, "data": {"forceVer": "9"}})");
    EXPECT_EQ(std::get<VersionResponse>(wrapped).forceVer, "9");
    // When the caller asks for the envelope type itself, code 5 is handed over as a value and not
    // turned into an error.
    const auto envelope = QorNetworkManager::parse<QorAPIResponse<EmptyResponse>>({}, R"({"code": 5})");
    EXPECT_EQ(std::get<QorAPIResponse<EmptyResponse>>(envelope).code, 5);
    // The custom parser returns an int where a VersionResponse is wanted; the type mismatch
    // becomes an error result, not an exception.
    const auto custom = QorNetworkManager::parse<VersionResponse>(
        ResponseParsingStrategy::custom([](const std::string&) { return std::any(42); }), "{}");
    EXPECT_EQ(error(custom), "无效的响应");

    // An answer nested beyond the limit never reaches the snake-case conversion (which recurses).
    for (const auto& strategy : {ResponseParsingStrategy::direct(), ResponseParsingStrategy::wrapped(), ResponseParsingStrategy{}}) {
        // 257 is the first depth over the limit of 256.
        for (const size_t depth : {size_t(257), testsupport::kStackBreakingDepth}) {
            const auto deep = QorNetworkManager::parse<VersionResponse>(strategy, testsupport::NestedArrays(depth));
            EXPECT_EQ(std::get<NetworkError>(deep).underlying, "数据不是有效的JSON: nested deeper than 256 levels");
        }
    }
    // The object is one level and the arrays are 255, which makes exactly 256 and must still
    // parse.
    const auto atLimit = QorNetworkManager::parse<VersionResponse>(
        ResponseParsingStrategy::direct(), R"({"force_ver": "2", "x_y": )" + testsupport::NestedArrays(255) + "}");
    // The message is evaluated only when the assertion fails, so error() never meets a successful
    // result here.
    ASSERT_TRUE(std::holds_alternative<VersionResponse>(atLimit)) << error(atLimit).substr(0, 200);
    EXPECT_EQ(std::get<VersionResponse>(atLimit).forceVer, "2");

    EXPECT_EQ(NetworkError::server(503, "服务器错误").errorDescription(), "服务器错误 (503): 服务器错误");
    EXPECT_EQ(NetworkError::server(1, std::nullopt).errorDescription(), "服务器错误 (1): 未知服务器错误");
    // The two bytes are not valid UTF-8, so the raw data is left out of the text; the readable
    // "{}" below is appended on its own line.
    EXPECT_EQ(NetworkError::decoding("e", std::string("\xff\xfe", 2)).errorDescription(), "数据解析错误: e");
    EXPECT_EQ(NetworkError::decoding("e", std::string("{}")).errorDescription(), "数据解析错误: e\n原始数据: {}");
}

// A fresh 2048-bit key whose modulus and public key are written out by OpenSSL, as the reference
// for the hand-made encoders.
struct RsaKey {
    RsaKey() : key(EVP_RSA_gen(2048), EVP_PKEY_free) {}
    std::string ModulusDecimal() const
    {
        BIGNUM* n = nullptr;
        // With n null, OpenSSL allocates the number and the caller must free it. The decimal text
        // is a separate allocation, copied before it is released.
        EVP_PKEY_get_bn_param(key.get(), "n", &n);
        char* text = BN_bn2dec(n);
        std::string out = text;
        OPENSSL_free(text);
        BN_free(n);
        return out;
    }
    std::string ModulusBytes() const
    {
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(key.get(), "n", &n);
        std::string out(256, '\0');
        // The padded form always fills 256 bytes (2048 / 8), with leading zeros if needed, so the
        // width never depends on the value.
        BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), 256);
        BN_free(n);
        return out;
    }
    std::string Der() const
    {
        // Null makes i2d_PUBKEY allocate the buffer; given a buffer, it would write there and move
        // the pointer past the end.
        unsigned char* der = nullptr;
        const int length = i2d_PUBKEY(key.get(), &der);
        std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
        OPENSSL_free(der);
        return out;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
};

TEST(Envelope, KeyMaterialEqualsOpenSslEncoders)
{
    const RsaKey rsa;
    const std::string decimal = rsa.ModulusDecimal();
    EXPECT_EQ(QorEncryptionUtil::decimalStringToBytes(decimal), rsa.ModulusBytes());
    std::string spaced;
    for (size_t i = 0; i < decimal.size(); ++i) {
        spaced += decimal[i];
        // Digit 49 satisfies both conditions (49 % 50 == 49 and 49 % 7 == 0), and the line break
        // wins.
        spaced += i % 50 == 49 ? "\r\n" : (i % 7 == 0 ? " " : "");
    }
    EXPECT_EQ(QorEncryptionUtil::decimalStringToBytes(spaced), rsa.ModulusBytes());
    // The modulus is static state that serverPublicKeyDer reads. The DER also holds the exponent,
    // so equality covers that as well as the modulus.
    QorEncryptionUtil::setServerModulus(spaced);
    EXPECT_EQ(QorEncryptionUtil::serverPublicKeyDer(), rsa.Der());

    EXPECT_EQ(QorEncryptionUtil::decimalStringToBytes("0"), std::string(256, '\0'));
    // 65537 is 0x010001, so the last three of the 256 bytes are 01 00 01. The explicit length
    // keeps the zero byte in the expected text.
    EXPECT_EQ(QorEncryptionUtil::decimalStringToBytes("65537")->substr(253), std::string("\x01\x00\x01", 3));
    testsupport::StdoutCapture capture;
    EXPECT_FALSE(QorEncryptionUtil::decimalStringToBytes("12a4"));
    EXPECT_FALSE(QorEncryptionUtil::decimalStringToBytes(" \n"));
    capture.Stop();
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"❌ 十进制字符串格式错误", "❌ 十进制字符串格式错误"}));
    // Cleared so that the test's key does not stay set for later tests in the process.
    QorEncryptionUtil::setServerModulus("");
}

TEST(Envelope, SignatureAndRandomTexts)
{
    EXPECT_EQ(QorEncryptionUtil::md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // The slash is escaped as \/, which nlohmann's dump() does not do.
    EXPECT_EQ(QorEncryptionUtil::compactJson({{"a", "x/y"}}), R"({"a":"x\/y"})");
    const auto key = QorEncryptionUtil::randomAlphanumeric(32);
    EXPECT_EQ(key.size(), 32u);
    // The value is random, so only its length and alphabet can be checked.
    EXPECT_EQ(key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
    const auto cipher = QorEncryptionUtil::aesEncryptBase64("{\"k\":1}", key);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(QorEncryptionUtil::aesDecryptBase64(*cipher, key), "{\"k\":1}");
    // An answer without a data field comes back as it is.
    EXPECT_EQ(QorEncryptionUtil::decryptResponse(R"({"code":1})", key), nlohmann::json({{"code", 1}}));
    testsupport::StdoutCapture capture;
    EXPECT_FALSE(QorEncryptionUtil::decryptResponse(R"({"data":"AAAA"})", ""));
    capture.Stop();
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"响应解密失败: 没有可用的AES密钥"});

    // Nested beyond the limit, in the clear or inside the encrypted data: refused, nothing copied.
    const std::string deep = testsupport::NestedArrays(testsupport::kStackBreakingDepth);
    // Encryption takes any text and does not parse it, so the nesting shows only after decryption.
    const auto deepCipher = QorEncryptionUtil::aesEncryptBase64(R"({"a":)" + deep + "}", key);
    ASSERT_TRUE(deepCipher);
    const auto limitCipher = QorEncryptionUtil::aesEncryptBase64(R"({"a":)" + testsupport::NestedArrays(255) + "}", key);
    ASSERT_TRUE(limitCipher);
    testsupport::StdoutCapture deepCapture;
    EXPECT_FALSE(QorEncryptionUtil::decryptResponse(R"({"code":0,"x":)" + deep + "}", key));
    // The outer JSON is shallow and parses; the refusal comes from the second parse, of the
    // decrypted text.
    EXPECT_FALSE(QorEncryptionUtil::decryptResponse(R"({"code":0,"data":")" + *deepCipher + "\"}", key));
    const auto atLimit = QorEncryptionUtil::decryptResponse(R"({"code":0,"data":")" + *limitCipher + "\"}", key);
    deepCapture.Stop();
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(atLimit->at("a").dump(), testsupport::NestedArrays(255));
    // One line for each refusal in call order; the answer at the limit adds none.
    EXPECT_EQ(deepCapture.Lines(), (std::vector<std::string>{"处理加密响应失败: 无法解析JSON: nested deeper than 256 levels",
                                                             "响应解密失败: 解析解密后的JSON失败"}));
}

}  // namespace
