/*
 * Checks the table of result codes, the lookup of a text by code and the error value built on
 * both. The table is compared as a whole, then looked up with 64-bit codes, and then used through
 * SdkError, which takes its text from the table, from the caller or from a parsed CommonRes. The C
 * function called from the first test ties in the C side: it returns a code from the public header
 * as a C source sees it. The tests share no changing state and need no order among themselves.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/sdk/protocol/pb_lite/qor_common.pb.h"
#include "source/utils/sdk_error.h"

// Defined in a C source, so it needs C linkage here; with a C++ name the linker would not find it.
extern "C" int qor_sdk_code_header_is_c(void);

namespace orrin::core {
namespace {

TEST(SdkCodeTable, HoldsExactlyTheNineteenRows)
{
    // Comparing whole maps makes an added, missing or reworded row fail alike. A new code
    // therefore has to be entered here too. 4 and 10002 share one text on purpose of the table, so
    // a text does not identify its code.
    const std::map<int, std::string> expected = {
        {0, "no error"},
        {1, "Unknown error"},
        {2, "Invalid parameter"},
        {3, "Authentication failed"},
        {4, "Device not found"},
        {5, "Server internal error"},
        {6, "Timeout error"},
        {7, "Network error"},
        {10, "Parse protocol error"},
        {10000, "Not initialized"},
        {10001, "Already initialized"},
        {10002, "Device not found"},
        {10003, "Invalid device"},
        {10004, "Device busy"},
        {10005, "Already connected"},
        {10006, "Not connected"},
        {10007, "Connection failed"},
        {10008, "DNS resolution failed"},
        {10009, "Unsupported operation"},
    };
    EXPECT_EQ(errorMap, expected);
    EXPECT_EQ(noDesc, "no desc");
    EXPECT_EQ(qor_sdk_code_header_is_c(), 10009);
}

TEST(SdkCodeTable, TextLooksUpTheLow32BitsOrGivesNoDesc)
{
    struct Case {
        int64_t code;
        const char* text;
    };
    // 2^32 + 7 has 7 in its low 32 bits and gives "Network error"; 5 * 2^32 + 10009 gives the text
    // of 10009, and 2^32 itself that of 0. 8 falls in a gap of the table, and -1 stays -1 in 32
    // bits, which has no row.
    const Case cases[] = {
        {0, "no error"},
        {10002, "Device not found"},
        {4, "Device not found"},
        {10014, "no desc"},
        {9001, "no desc"},
        {-1, "no desc"},
        {8, "no desc"},
        {(int64_t{1} << 32) + 7, "Network error"},
        {(int64_t{1} << 32) * 5 + 10009, "Unsupported operation"},
        {int64_t{1} << 32, "no error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SdkError::Text(c.code), c.text) << "code " << c.code;
    }
}

TEST(SdkErrorValue, CodeAloneTakesTheTableText)
{
    const SdkError timeout(QOR_SDK_ERR_TIMEOUT);
    EXPECT_EQ(timeout.code(), 6);
    EXPECT_EQ(timeout.message(), "Timeout error");
    EXPECT_FALSE(timeout.ok());

    // 10014 has no row in the table, so the error carries the fallback text while keeping its
    // code.
    const SdkError cancelled(static_cast<QorSdkCode>(kCodeCancelledByClose));
    EXPECT_EQ(cancelled.code(), 10014);
    EXPECT_EQ(cancelled.message(), "no desc");

    EXPECT_TRUE(SdkError(QOR_SDK_OK).ok());
}

TEST(SdkErrorValue, ExplicitTextIsKeptUnchanged)
{
    const auto network = SdkError::Err(QOR_SDK_ERR_NETWORK, "network error!");
    ASSERT_NE(network, nullptr);
    EXPECT_EQ(network->code(), 7);
    EXPECT_EQ(network->message(), "network error!");

    // ok() follows the code alone: a text of one's own does not turn code 0 into an error.
    const auto dns_ok = SdkError::Err(QOR_SDK_OK, "dns ok");
    EXPECT_TRUE(dns_ok->ok());
    EXPECT_EQ(dns_ok->message(), "dns ok");

    // Server codes pass through with their sign and their own text, empty included.
    const SdkError server(-1, "");
    EXPECT_EQ(server.code(), -1);
    EXPECT_EQ(server.message(), "");
    // The low 32 bits of 2^40 are all zero, so a code cut to 32 bits would turn this error into
    // success.
    const SdkError wide(int64_t{1} << 40, "wide");
    EXPECT_EQ(wide.code(), int64_t{1} << 40);
}

TEST(SdkErrorValue, ServerResultKeepsSignAndText)
{
    struct Case {
        int32_t code;
        std::string result;
    };
    // The length is given because a string built from the literal alone would end at the zero
    // byte: 5 + 1 + 6 = 12 bytes.
    const Case cases[] = {
        {-1, ""},
        {3, "token expired"},
        {11, std::string("bytes\0inside", 12)},
        {0, ""},
    };
    for (const auto& c : cases) {
        qor_protobuf::CommonRes res;
        res.set_code(static_cast<qor_protobuf::ErrorCode>(c.code));
        res.set_result(c.result);
        // Through the wire as the device sends it, so the open enum's unknown values are covered.
        qor_protobuf::CommonRes parsed;
        ASSERT_TRUE(parsed.ParseFromString(res.SerializeAsString()));
        const SdkError error(parsed);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.message(), c.result);
    }
}

}  // namespace
}  // namespace orrin::core
