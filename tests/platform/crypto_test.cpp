// The cryptographic layer against the published test vectors (tests/fixtures/crypto), so that a
// mistake cannot hide behind a round trip through our own code.
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Crypto.h"

namespace crypto = platform::crypto;

namespace {

const nlohmann::json& Vectors()
{
    static const nlohmann::json vectors = [] {
        std::ifstream in(CRYPTO_VECTORS);
        return nlohmann::json::parse(in);
    }();
    return vectors;
}

std::string Unhex(const nlohmann::json& text)
{
    return crypto::HexDecode(text.get<std::string>()).value();
}

}  // namespace

TEST(Crypto, AesCbc256MatchesNistVectorAndPadsAWholeBlock)
{
    const auto& v = Vectors()["aes_256_cbc"];
    const std::string key = Unhex(v["key"]);
    const std::string iv = Unhex(v["iv"]);
    const std::string plain = Unhex(v["plain"]);
    const auto cipher = crypto::AesCbcEncrypt(key, iv, plain);
    ASSERT_TRUE(cipher);
    // Block-aligned input gains one full block of padding (16 bytes of 0x10).
    EXPECT_EQ(crypto::HexEncode(*cipher), v["cipher"].get<std::string>() + v["padding_block"].get<std::string>());
    EXPECT_EQ(crypto::AesCbcDecrypt(key, iv, *cipher), plain);

    // A cut ciphertext, an empty one, a wrong key size, a wrong IV size: refused, never a crash.
    EXPECT_FALSE(crypto::AesCbcDecrypt(key, iv, cipher->substr(0, cipher->size() - 1)));
    EXPECT_FALSE(crypto::AesCbcDecrypt(key, iv, ""));
    EXPECT_FALSE(crypto::AesCbcEncrypt(key.substr(0, 31), iv, plain));
    EXPECT_FALSE(crypto::AesCbcEncrypt(key, iv.substr(0, 15), plain));
    // Without the padding block the last block's padding byte is 0x1b: bad padding.
    EXPECT_FALSE(crypto::AesCbcDecrypt(key, iv, cipher->substr(0, 64)));
}

TEST(Crypto, DigestsAndHmacsMatchPublishedVectors)
{
    for (const auto& c : Vectors()["digests"]) {
        const std::string algorithm = c["algorithm"];
        const std::string text = c["text"];
        std::string got;
        if (algorithm == "md5") got = crypto::Md5(text);
        else if (algorithm == "sha256") got = crypto::Sha256(text);
        else if (algorithm == "hmac_sha256") got = crypto::HmacSha256(c["key"].get<std::string>(), text);
        else if (algorithm == "hmac_sha1") got = crypto::HmacSha1(c["key"].get<std::string>(), text);
        EXPECT_EQ(crypto::HexEncode(got), c["hex"].get<std::string>()) << algorithm;
    }
}

TEST(Crypto, Base64FollowsRfc4648AndDecodesStrictly)
{
    for (const auto& pair : Vectors()["base64"]) {
        const std::string plain = pair[0];
        const std::string encoded = pair[1];
        EXPECT_EQ(crypto::Base64Encode(plain), encoded);
        EXPECT_EQ(crypto::Base64Decode(encoded), plain) << encoded;
    }
    for (const auto& text : Vectors()["base64_refused"]) {
        EXPECT_FALSE(crypto::Base64Decode(text.get<std::string>())) << text;
    }
    // Every byte value survives.
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(crypto::Base64Decode(crypto::Base64Encode(all)), all);
}

TEST(Crypto, HexAndRandomBytes)
{
    EXPECT_EQ(crypto::HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(crypto::HexDecode("00FFa0"), std::string("\x00\xff\xa0", 3));
    EXPECT_FALSE(crypto::HexDecode("abc"));
    EXPECT_FALSE(crypto::HexDecode("0g"));
    std::set<std::string> draws;
    for (int i = 0; i < 8; ++i) {
        const auto r = crypto::RandomBytes(16);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 16u);
        draws.insert(*r);
    }
    EXPECT_EQ(draws.size(), 8u);
}
