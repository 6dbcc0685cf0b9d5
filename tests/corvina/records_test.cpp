// The backend's records under the standard decoding rules: one table of texts, each either refused
// or decoded and encoded again to the expected text (compared as JSON, so key order is free).
#include <gtest/gtest.h>

#include "QorDomesticUser.h"
#include "ToviDeviceModel.h"

namespace {

// Every coded key of the device record with a value of its type: a key spelled wrong, dropped or
// given another type on either side fails the round trip.
constexpr const char* kFullDevice = R"({"note":"n","lock":true,"cardType":1,"deviceId":12,"deviceStatus":2,
  "deviceStatusDesc":"ok","endTime":"e","expireTime":"x","groupId":3,"alias":"a","remainTime":4,"startTime":"s",
  "uid":"u","groupName":"g","lenderUid":"l","useStatus":5,"maintainInfo":"m","maintainStatus":6,"maintainRenew":7,
  "autopay":8,"root":9,"lendEndTime":"le","borrowEndTime":"be","borrowRemainTime":10,"lendRemainTime":11,"msgId":12})";

// The zero in invalidStatus matters: it must be written back as 0, not dropped as if the key were
// absent. bindLoginEmail and pltUid are left out because they are not coded and would not survive
// the round trip.
constexpr const char* kFullUser = R"({"uid":"u1","token":"t1","uname":"name","portrait":"p","phone":"1380000",
  "status":1,"email":"e@example.test","channelId":2,"pchannelId":3,"invalidStatus":0})";

// One row of the table. The input must itself be valid JSON, because it is parsed before the
// decoder sees it; a refusal is thus the decoder's own.
struct Case {
    const char* name;
    bool user;                  // QorDomesticUser, else ToviDeviceModel
    const char* input;
    const char* encoded;        // nullptr: decoding must fail
};

// A user needs uid and token, while a device needs no key at all: one with only nulls or unknown
// keys decodes and encodes to {}. Absent optionals are left out of the output, not written as
// null. The large channelId is 2^64 - 1, which the JSON parser holds as an unsigned number but
// which exceeds the signed 64-bit maximum of 9223372036854775807.
const Case kCases[] = {
    {"user: every key", true, kFullUser, kFullUser},
    {"user: unknown keys ignored", true, R"({"uid":"u","token":"t","pltUid":"p","x":[1]})", R"({"uid":"u","token":"t"})"},
    {"user: bindLoginEmail neither read nor written", true, R"({"uid":"u","token":"t","bindLoginEmail":"a@b.test"})",
     R"({"uid":"u","token":"t"})"},
    {"user: null optionals as absent", true, R"({"uid":"u","token":"t","email":null,"status":null,"uname":null})",
     R"({"uid":"u","token":"t"})"},
    {"user: empty uid is still a text", true, R"({"uid":"","token":""})", R"({"uid":"","token":""})"},
    {"user: token missing", true, R"({"uid":"u"})", nullptr},
    {"user: uid missing", true, R"({"token":"t"})", nullptr},
    {"user: token null", true, R"({"uid":"u","token":null})", nullptr},
    {"user: uid a number", true, R"({"uid":5,"token":"t"})", nullptr},
    {"user: status a text", true, R"({"uid":"u","token":"t","status":"1"})", nullptr},
    {"user: status a fraction", true, R"({"uid":"u","token":"t","status":1.5})", nullptr},
    {"user: status a boolean", true, R"({"uid":"u","token":"t","status":true})", nullptr},
    {"user: channelId beyond 64 bits", true, R"({"uid":"u","token":"t","channelId":18446744073709551615})", nullptr},
    {"user: email a number", true, R"({"uid":"u","token":"t","email":7})", nullptr},
    {"user: not an object", true, R"(["u","t"])", nullptr},
    {"device: every key", false, kFullDevice, kFullDevice},
    {"device: renamed keys", false, R"({"deviceId":12,"groupId":3})", R"({"deviceId":12,"groupId":3})"},
    {"device: property spelling is not a key", false, R"({"deviceID":12,"groupID":3})", "{}"},
    {"device: nulls as absent", false, R"({"deviceId":null,"alias":null,"lock":null})", "{}"},
    {"device: negative integers", false, R"({"remainTime":-5})", R"({"remainTime":-5})"},
    {"device: deviceId a text", false, R"({"deviceId":"12"})", nullptr},
    {"device: lock a number", false, R"({"lock":1})", nullptr},
    {"device: alias a number", false, R"({"alias":3})", nullptr},
    {"device: msgId a fraction", false, R"({"msgId":2.5})", nullptr},
    {"device: uncoded fields are not keys", false, R"({"pushStatus":"x","isSelected":"y","delayLoadSnapshot":1})", "{}"},
    {"device: not an object", false, "12", nullptr},
};

}  // namespace

TEST(Records, DecodeAndEncodeTable)
{
    for (const auto& c : kCases) {
        // Names the row in a failure's message, since all rows share the same checks.
        SCOPED_TRACE(c.name);
        const auto input = nlohmann::json::parse(c.input);
        // Fresh for each row, so a message left by an earlier refusal cannot satisfy the check
        // that this one gave a reason.
        std::string error;
        // Stays empty when decoding is refused, which lets both record types share the checks
        // below.
        std::optional<nlohmann::json> encoded;
        if (c.user) {
            if (auto user = QorDomesticUser::decode(input, &error)) encoded = user->toJson();
        } else {
            if (auto device = ToviDeviceModel::decode(input, &error)) encoded = device->toJson();
        }
        if (c.encoded == nullptr) {
            EXPECT_FALSE(encoded);
            EXPECT_FALSE(error.empty());
        } else {
            // An assertion, because the next line dereferences the value; a failure here ends the
            // test and leaves the remaining rows unrun.
            ASSERT_TRUE(encoded) << error;
            EXPECT_EQ(*encoded, nlohmann::json::parse(c.encoded));
        }
    }
    // Guards the table's own text: a key removed from it, or one written twice and so merged by
    // the parser, would make the count differ from 26.
    EXPECT_EQ(nlohmann::json::parse(kFullDevice).size(), 26u);
}

// The round trip cannot notice two keys swapped on both the reading and the writing side, so the
// fields are read directly here, with a different value for each key.
TEST(Records, FieldsLandWhereTheyBelong)
{
    const auto user = QorDomesticUser::fromJson(nlohmann::json::parse(
        R"({"uid":"u1","token":"t1","uname":"n","email":"e","bindLoginEmail":"b","status":4,"invalidStatus":6})"));
    EXPECT_EQ(user.uid, "u1");
    EXPECT_EQ(user.token, "t1");
    EXPECT_EQ(user.uname, "n");
    EXPECT_EQ(user.email, "e");
    EXPECT_EQ(user.status, 4);
    EXPECT_EQ(user.invalidStatus, 6);
    // The input does carry a bindLoginEmail of "b"; the empty text shows that decoding passed over
    // it.
    EXPECT_EQ(user.bindLoginEmail, "");
    EXPECT_FALSE(user.pltUid);

    const auto device = ToviDeviceModel::fromJson(nlohmann::json::parse(R"({"deviceId":12,"groupId":3,"lock":false})"));
    // The key is deviceId but the member is deviceID, and likewise for the group.
    EXPECT_EQ(device.deviceID, 12);
    EXPECT_EQ(device.groupID, 3);
    EXPECT_EQ(device.lock, false);
    // Fields without a key keep their defaults after decoding.
    EXPECT_EQ(device.pushStatus, 0);
    EXPECT_FALSE(device.isSelected || device.beAuthorized || device.delayLoadSnapshot);

    // A record without a token encodes it as null, which the standard rules cannot read back: the
    // store refuses to write such a record rather than leave an unreadable file.
    QorDomesticUser noToken;
    noToken.uid = "u";
    const auto text = noToken.toJson();
    // at() throws if the key is absent, so this requires a token that is present and null, not one
    // left out.
    EXPECT_TRUE(text.at("token").is_null());
    std::string error;
    EXPECT_FALSE(QorDomesticUser::decode(text, &error));
    // A null in a required key is reported with the same words as a key that is not there.
    EXPECT_EQ(error, "\"token\": missing");
}

TEST(Records, ErrorsNameTheKeyNeverTheValue)
{
    std::string error;
    // A number where a text is required forces the refusal, and its eight digits are distinctive
    // enough to be searched for in the message.
    EXPECT_FALSE(QorDomesticUser::decode(nlohmann::json::parse(R"({"uid":"u","token":12345678})"), &error));
    EXPECT_NE(error.find("\"token\""), std::string::npos);
    EXPECT_EQ(error.find("12345678"), std::string::npos);
}
