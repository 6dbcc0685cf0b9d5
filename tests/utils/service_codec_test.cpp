// Base64, HMAC-SHA256 and AES-128-ECB against fixtures made now by the openssl command line, and
// the answer decoders of the three service queries as pure functions of status and body.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto_fixtures.h"
#include "source/utils/base64.h"
#include "source/utils/public_ip_prober.h"
#include "source/utils/query_device_address_request.h"
#include "source/utils/query_http_dns.h"

namespace orrin::core {
namespace {

using svctest::Hex;
using svctest::RandomBytes;
using svctest::Shell;

// Compares all encoders with openssl's output and decodes that output back to the input.
TEST(Base64, MatchesOpensslBothWays)
{
    // The lengths cover each remainder of a division by three, and so no, one and two "=" at the
    // end, as well as empty input.
    for (size_t length : {0, 1, 2, 3, 4, 5, 31, 32, 33, 100}) {
        SCOPED_TRACE(length);
        const std::string bytes = RandomBytes(length);
        // -A puts the result on one line without a line break, so it can be compared as it is.
        const auto expected = Shell("openssl base64 -A", bytes);
        // Shell gives nothing when the command fails; stopping here keeps the lines below from
        // dereferencing an empty optional.
        ASSERT_TRUE(expected);
        EXPECT_EQ(Base64::Encode(bytes), *expected);
        EXPECT_EQ(Base64Encode(bytes), *expected);
        EXPECT_EQ(Base64::Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), *expected);
        EXPECT_EQ(Base64Decode(*expected), bytes);
    }
    // 32 bytes, the size of an HMAC-SHA256, take eleven groups of four characters.
    EXPECT_EQ(Base64::Encode(RandomBytes(32)).size(), 44u);
}

// Decoding keeps what comes before the first "=" or foreign character; openssl decodes that part
// (padded) to the same bytes.
TEST(Base64, LenientDecodingKeepsTheValidPrefix)
{
    struct Case {
        std::string input;
        std::string valid_part;  // what openssl is given, padded
    };
    // "QUJD" is "ABC". In "QUJDRA" the last two characters hold 12 bits: 8 make the byte "D" and
    // the remaining 4 are dropped. Three characters hold 18 bits, enough for two bytes, as in
    // "QUJDREU", which gives "ABCDE". A lone character holds 6 bits, less than a byte, so the "R"
    // of "QUJDR" adds nothing.
    const std::vector<Case> cases = {
        {"QUJD!xyz", "QUJD"},          // stops at the exclamation mark
        {"QUJDRA!QUJD", "QUJDRA=="},   // a final group of two characters: one byte
        {"QUJDREU", "QUJDREU="},       // three characters: two bytes
        {"QUJDR", "QUJD"},             // a lone character: nothing
        {"QUJD=QUJD", "QUJD"},         // the first "=" ends the data
        {"QUJD QUJD", "QUJD"},         // so does a blank
        {"QUJD\nQUJD", "QUJD"},        // and a line break
        {"-_-_", ""},                  // URL-safe letters are outside the alphabet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto expected = Shell("openssl base64 -d -A", c.valid_part);
        ASSERT_TRUE(expected);
        EXPECT_EQ(Base64::Decode(c.input), *expected);
    }
    EXPECT_EQ(Base64::Decode(""), "");
}

TEST(Base64, AlphabetIsExactlyRfc4648)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The counter is an int because a uint8_t could never reach 256 and the loop would not end.
    // Byte 0 counts as foreign too: find does not see the string's terminator.
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(Base64::IsBase64(static_cast<uint8_t>(c)), alphabet.find(static_cast<char>(c)) != std::string::npos)
            << c;
    }
}

TEST(HttpDnsSignature, MatchesOpensslHmac)
{
    const std::string key = svctest::RandomSignKey();
    struct Case {
        std::string host;
        std::string timestamp;
    };
    // The fourth host contains "?", "&" and a timestamp of its own, and the last one bytes outside
    // ASCII. Both have to enter the sign string byte for byte, because the expected text is put
    // together by plain concatenation.
    const std::vector<Case> cases = {
        {"device-7.example.net", "1717171717171"},
        {"a", "0"},
        {"", "1"},
        {"x.example?y=1&timestamp=2", "1717171717171"},  // used unchanged, without escaping
        {"\xe4\xbe\x8b.test", "99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const std::string text = QueryHttpDns::SignString(c.host, c.timestamp);
        EXPECT_EQ(text, "POST\n/resolve?name=" + c.host + "&timestamp=" + c.timestamp);
        // The key is handed over in hex, so that quotes or "$" among its random characters cannot
        // change the shell command. -binary makes openssl put out the 32 raw bytes, and these, not
        // their hex text, are what gets encoded.
        const auto expected =
            Shell("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + Hex(key) + " -binary | openssl base64 -A", text);
        ASSERT_TRUE(expected);
        std::string signature;
        // Sign returns 0 on success and leaves the Base64 text in its last argument.
        ASSERT_EQ(QueryHttpDns::Sign(key, text, &signature), 0);
        EXPECT_EQ(signature, *expected);
        EXPECT_EQ(signature.size(), 44u);
    }
}

TEST(HttpDnsBody, CompactWithMembersInOrder)
{
    std::string body;
    // The first argument is put in as the finished signature; a quotation mark in the name is
    // escaped as JSON requires.
    ASSERT_TRUE(QueryHttpDns::RequestBody("c2ln", "h\"1", "42", &body));
    EXPECT_EQ(body, R"({"key":"c2ln","name":"h\"1","timestamp":"42"})");
    // The byte 0xff occurs in no valid UTF-8 text, so no JSON body can be made and the call
    // reports it by returning false.
    EXPECT_FALSE(QueryHttpDns::RequestBody("c2ln", "bad\xff", "42", &body));
}

class AesFixture : public ::testing::Test {
protected:
    // Ciphertext of plain under key_ made by openssl (PKCS#7 padding unless nopad).
    std::string Encrypt(const std::string& plain, bool nopad = false)
    {
        // -K takes the raw key in hex, with no password or salt involved. With -nopad openssl
        // accepts only whole blocks, so callers that pass true have to supply a multiple of 16
        // bytes, padding included.
        auto cipher = Shell("openssl enc -aes-128-ecb -nosalt -K " + Hex(key_) + (nopad ? " -nopad" : ""), plain);
        EXPECT_TRUE(cipher);
        return cipher.value_or("");
    }
    // 16 bytes, as AES-128 needs. gtest builds a new fixture for each test, so a key lasts for one
    // test, and constant within it so that Encrypt and the decoder agree.
    const std::string key_ = RandomBytes(16);
};

TEST_F(AesFixture, DecryptsOpensslCiphertexts)
{
    // The lengths lie around the block size. 15 bytes get one byte of padding, while 0 and 16 get
    // a whole block of it: 16 bytes become 32, and leaving that block out would make the padding
    // ambiguous.
    for (size_t length : {0, 1, 15, 16, 17, 100}) {
        SCOPED_TRACE(length);
        const std::string plain = RandomBytes(length);
        // Filled beforehand to show that the result replaces the old content and is not appended
        // to it.
        std::string out = "stale";
        ASSERT_EQ(QueryDeviceAddressRequest::DecodeAes(Encrypt(plain), key_, out), 0);
        EXPECT_EQ(out, plain);
    }
}

// Every malformed input is -1 with nothing in plain: the raw bytes are never handed on.
TEST_F(AesFixture, RefusesWhatDoesNotDecrypt)
{
    // 20 characters plus 12 bytes of padding. Cutting this to 20 or 31 bytes leaves an incomplete
    // block.
    const std::string whole = Encrypt("0123456789abcdef0123");  // 32 bytes
    struct Case {
        const char* name;
        std::string cipher;
        std::string key;
    };
    // The last four rows are encrypted without padding by openssl, so their final bytes are what
    // the decoder reads as padding. 0 and 17 lie outside the valid range of 1 to 16.
    // "\x01\x03\x03" claims three bytes that are not all 3. In the last row the final byte claims
    // 16, the whole block, but the first byte is 15.
    const std::vector<Case> cases = {
        {"empty", "", key_},
        {"partial block", whole.substr(0, 20), key_},
        {"one byte short", whole.substr(0, 31), key_},
        {"key of 15 bytes", whole, key_.substr(0, 15)},
        {"key of 17 bytes", whole, key_ + "x"},
        {"padding byte 0", Encrypt(std::string(15, 'a') + '\x00', true), key_},
        {"padding byte 17", Encrypt(std::string(15, 'a') + '\x11', true), key_},
        {"padding bytes differ", Encrypt(std::string(13, 'a') + "\x01\x03\x03", true), key_},
        {"padding longer than the data", Encrypt(std::string(16, '\x10').replace(0, 1, "\x0f"), true), key_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand so that the check below proves that a failure clears the output,
        // rather than leaving it as it was.
        std::string plain = "stale";
        EXPECT_EQ(QueryDeviceAddressRequest::DecodeAes(c.cipher, c.key, plain), -1);
        EXPECT_EQ(plain, "");
    }
    std::string plain;
    EXPECT_EQ(QueryDeviceAddressRequest::DecodeAes(Encrypt(std::string(16, '\x10'), true), key_, plain), 0);
    EXPECT_EQ(plain, "");  // a block of padding only is a valid, empty text
}

TEST_F(AesFixture, AddressAnswerDecoding)
{
    // Builds the service's JSON around an encrypted payload; extra replaces the code and msg
    // members. The data can go between quotes without escaping, as the Base64 alphabet has no
    // character that JSON would need escaped.
    auto envelope = [this](const std::string& payload, const std::string& extra = R"("code":0,"msg":"ok")") {
        return "{" + extra + R"(,"data":")" + Base64Encode(Encrypt(payload)) + "\"}";
    };
    struct Case {
        const char* name;
        int status;
        std::string body;
        DeviceAddressAnswer expected;
    };
    // Expected wherever the data member is there but yields no usable address. The envelope's own
    // msg is then replaced, and neither the address nor the port is passed on, even if one of the
    // two was good.
    const DeviceAddressAnswer bad_data{-1, "data_json error!", "", 0};
    // 72536 - 65536 = 7000 and 65536 - 65536 = 0, so the port must be checked at its full width,
    // before it goes into 16 bits. The same holds for the code: 4294967296 is 2^32, which cut to
    // 32 bits would be 0 and pass for success; it comes out as -1 with the server's msg kept.
    // "!!!!" starts with a foreign character, so it decodes to an empty cipher, which DecodeAes
    // refuses. Status 201 fails despite a good body.
    const std::vector<Case> cases = {
        {"success", 200, envelope(R"({"PublicIp":"1.2.3.4","AccessPort":7000})"), {0, "ok", "1.2.3.4", 7000}},
        {"largest port", 200, envelope(R"({"publicIp":"1.2.3.4","accessPort":65535})"), {0, "ok", "1.2.3.4", 65535}},
        {"port not narrowed", 200, envelope(R"({"publicIp":"1.2.3.4","accessPort":72536})"), bad_data},
        {"port 65536", 200, envelope(R"({"publicIp":"1.2.3.4","accessPort":65536})"), bad_data},
        {"negative port", 200, envelope(R"({"publicIp":"1.2.3.4","accessPort":-1})"), bad_data},
        {"fractional port", 200, envelope(R"({"publicIp":"1.2.3.4","accessPort":7000.5})"), bad_data},
        {"port as text", 200, envelope(R"({"publicIp":"1.2.3.4","accessPort":"7000"})"), bad_data},
        {"no port", 200, envelope(R"({"publicIp":"1.2.3.4"})"), bad_data},
        {"ip of another type", 200, envelope(R"({"publicIp":5,"accessPort":7000})"), bad_data},
        {"payload an array", 200, envelope(R"([1,2])"), bad_data},
        {"code wrapping to 0", 200, envelope(R"({"publicIp":"1.2.3.4","accessPort":7000})", R"("code":4294967296,"msg":"m")"),
         {-1, "m", "", 0}},
        {"code as text", 200, R"({"code":"0","msg":"m","data":"x"})", {-1, "m", "", 0}},
        {"msg of another type", 200, R"({"code":7,"msg":1})", {7, "server error!", "", 0}},
        {"status 201", 201, envelope(R"({"publicIp":"1.2.3.4","accessPort":7000})"), {-1, "network error!", "", 0}},
        {"JSON null", 200, "null", {-1, "json error!", "", 0}},
        {"empty body", 200, "", {-1, "json error!", "", 0}},
        {"data of another type", 200, R"({"code":0,"msg":"m","data":12})", {-1, "data was empty!", "", 0}},
        {"data not Base64", 200, R"({"code":0,"msg":"m","data":"!!!!"})", bad_data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes status, body and key as plain values, so these rows need neither the simulator nor
        // a loop.
        const auto answer = QueryDeviceAddressRequest::DecodeAnswer(c.status, c.body, key_);
        EXPECT_EQ(answer.code, c.expected.code);
        EXPECT_EQ(answer.message, c.expected.message);
        EXPECT_EQ(answer.public_ip, c.expected.public_ip);
        EXPECT_EQ(answer.port, c.expected.port);
    }
}

TEST(HttpDnsAnswerDecoding, Table)
{
    const std::string long_body(300, 'x');
    struct Case {
        const char* name;
        int status;
        std::string body;
        int32_t code;
        std::string message;
        std::vector<std::string> ips;
    };
    const std::vector<Case> cases = {
        {"two addresses in order", 200, R"({"code":0,"data":["10.0.0.2","10.0.0.1"]})", 0, "", {"10.0.0.2", "10.0.0.1"}},
        {"only IPv4 literals kept", 200, R"({"code":0,"data":["::1","1.2.3.4","host",7,"999.1.1.1","1.2.3","5.6.7.8 "]})",
         0, "", {"1.2.3.4"}},
        {"nothing usable", 200, R"({"code":0,"data":["::1","x"]})", 1, "ips was empty", {}},
        {"data an object", 200, R"({"code":0,"data":{"ip":"1.2.3.4"}})", 1, "ips was empty", {}},
        {"no data", 200, R"({"code":0})", 1, "ips was empty", {}},
        {"server code", 200, R"({"code":3,"message":"bad name"})", 5, "server error, code:3,msg:bad name", {}},
        {"server code without message", 200, R"({"code":3})", 5, "server error, code:3,msg:server error!", {}},
        {"code wrapping to 0", 200, R"({"code":4294967296,"data":["1.2.3.4"]})", 5,
         "server error, code:-1,msg:server error!", {}},
        {"status 403", 403, R"({"code":0,"data":["1.2.3.4"]})", 7, "http code:403", {}},
        {"status 204", 204, "", 7, "http code:204", {}},
        {"not JSON", 200, "nope", 10, "json parse error,body:nope", {}},
        {"empty object", 200, "{}", 10, "json parse error,body:{}", {}},
        {"long body cut", 200, long_body, 10, "json parse error,body:" + std::string(128, 'x') + "...(300 bytes)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = QueryHttpDns::DecodeAnswer(c.status, c.body);
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.message, c.message);
        EXPECT_EQ(answer.ips, c.ips);
    }
}

TEST(PublicIpAnswerDecoding, Table)
{
    struct Case {
        int status;
        std::string body;
        std::string ip;
    };
    // Statuses 200 to 299 are accepted, with 199 and 300 as the nearest ones refused. Unlike the
    // HTTP DNS answer, an IPv6 address is valid here. The address has to be text under data.ip: a
    // number, an address directly in data, in an array or at the top level gives "".
    const std::vector<Case> cases = {
        {200, R"({"data":{"ip":"198.51.100.20"}})", "198.51.100.20"},
        {299, R"({"data":{"ip":"2001:db8::1"}})", "2001:db8::1"},
        {200, R"({"data":{"ip":""}})", ""},
        {200, R"({"data":{"ip":"not an address"}})", ""},
        {200, R"({"data":{"ip":7}})", ""},
        {200, R"({"data":"198.51.100.20"})", ""},
        {200, R"({"data":["198.51.100.20"]})", ""},
        {200, R"({"ip":"198.51.100.20"})", ""},
        {200, "garbage", ""},
        {200, "", ""},
        {204, "", ""},
        {199, R"({"data":{"ip":"198.51.100.20"}})", ""},
        {300, R"({"data":{"ip":"198.51.100.20"}})", ""},
        {500, R"({"data":{"ip":"198.51.100.20"}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // An empty string is the only sign of failure, so a refused status and an unreadable body
        // look the same to the caller.
        EXPECT_EQ(PublicIpProber::DecodeAnswer(c.status, c.body), c.ip) << c.status;
    }
}

}  // namespace
}  // namespace orrin::core
