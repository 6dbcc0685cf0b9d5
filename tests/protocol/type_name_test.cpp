/*
 * Pins the texts and numbers that the protocol layer exposes: sub type names, client display
 * texts, the fields the envelope builders set, and the size and spelling of the generated enums.
 * Expected values are mostly written as literals rather than computed, so a renamed or renumbered
 * declaration fails here even when the code still compiles. The tests walk constant tables and
 * share no changing state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "common/sdk/protocol/common_message.h"
#include "common/sdk/protocol/pb_lite/qor_common.pb.h"
#include "common/sdk/protocol/pb_lite/qor_device.pb.h"
#include "common/sdk/protocol/pb_lite/qor_game.pb.h"
#include "common/sdk/protocol/pb_lite/qor_input.pb.h"
#include "common/sdk/protocol/pb_lite/qor_login.pb.h"
#include "common/sdk/protocol/pb_lite/qor_media.pb.h"
#include "common/sdk/protocol/pb_type_name.h"

namespace qp = qor_protobuf;

namespace {

// One number looked up in both tables. A number in no block gives the fallback text, while an
// undeclared number inside a block gives an empty string: 10000 yields "unknown" and "unknow",
// 10006 yields "" twice. The two fallbacks differ in spelling and are compared exactly.
struct NameCase {
    int sub_type;
    const char* request;
    const char* notification;
};

// Block edges, undeclared numbers inside blocks, and the numbers that mean one thing as a
// request and another as a notification.
const NameCase kNames[] = {
    {INT_MIN, "unknown", "unknow"},
    {-1, "unknown", "unknow"},
    {0, "unknown", "unknow"},
    {1, "LOGIN_TYPE_LOGIN", "LOGIN_NOTIFICATION_TYPE_KICKOUT"},
    {2, "LOGIN_TYPE_QUIT", ""},
    {6, "", ""},
    {4008, "", ""},  // device notifications below the device block: the login table has no name
    {4009, "", ""},
    {9999, "LOGIN_TYPE_REPORT_INFO", ""},
    {10000, "unknown", "unknow"},
    {10001, "INPUT_TYPE_TOUCH", "INPUT_NOTIFICATION_TYPE_CLIP_DATA"},
    {10002, "INPUT_TYPE_TOUCH_MOVE", "INPUT_NOTIFICATION_IME_STATUS"},
    {10006, "", ""},
    {10012, "INPUT_TYPE_GAMEPAD_DISCONNECT", ""},
    {19999, "", ""},
    {20000, "unknown", "unknow"},
    {20004, "MEDIA_TYPE_CONNECT", "MEDIA_NOTIFICATION_TYPE_NETWORK_LAG"},
    {20005, "MEDIA_TYPE_VIDEO_STREAM_REPORT", "MEDIA_NOTIFICATION_TYPE_ICECANDIDATE"},
    {20006, "MEDIA_TYPE_CHANGE_VIDEO_SIZE", "MEDIA_NOTIFICATION_TYPE_STREAM_REPORT"},
    {20009, "MEDIA_TYPE_WEBRTC_END_PUSH", ""},
    {30000, "unknown", "unknow"},
    {35000, "unknown", "unknow"},
    {40000, "unknown", "unknow"},
    {40002, "DEVICE_TYPE_TRANSFER_FILE", "DEVICE_NOTIFICATION_START_CAMERA"},
    {40004, "", "DEVICE_NOTIFICATION_RESTART_SELF"},
    {40013, "DEVICE_TYPE_SWITCH_SYSTEM_LOCALE", "DEVICE_NOTIFICATION_ORIENTATION"},
    {40015, "DEVICE_TYPE_QUEUE_SCREEN", "DEVICE_NOTIFICATION_PUSH_MSG"},
    {40017, "DEVICE_TYPE_GET_ACTIVE_PACKAGE", "DEVICE_NOTIFICATION_SERVER_MALFUNCTION"},
    {40021, "DEVICE_TYPE_QUERY_TRANSFILE", ""},
    {49999, "", ""},
    {50000, "unknown", "unknow"},
    {50001, "GAME_TYPE_CONFIG", "unknow"},  // the game domain has no notifications
    {50004, "GAME_TYPE_STOP_GAME", "unknow"},
    {59999, "", "unknow"},
    {60000, "unknown", "unknow"},
    {INT_MAX, "unknown", "unknow"},
};

// Each row goes through both lookups, so swapping the tables fails at once: 20005 is
// MEDIA_TYPE_VIDEO_STREAM_REPORT as a request but MEDIA_NOTIFICATION_TYPE_ICECANDIDATE as a
// notification.
TEST(SubTypeNames, RequestAndNotificationTables)
{
    for (const auto& c : kNames) {
        // EXPECT lets the remaining rows run after a mismatch, and the streamed number tells which
        // row failed.
        EXPECT_EQ(qp::PbRequestTypeToString(c.sub_type), c.request) << c.sub_type;
        EXPECT_EQ(qp::PbNotifyTypeToString(c.sub_type), c.notification) << c.sub_type;
    }
}

// The mapping cannot be reversed: kPCWeb and kWeb share "WEB", and kHarmonyOS and kMacOS read the
// same as kUnknown.
TEST(SubTypeNames, ClientTypeDisplayTexts)
{
    // Keys are plain ints so that 99 and -1 can stand beside the enumerators; the loop casts them
    // back to ClientType.
    const std::pair<int, const char*> cases[] = {
        {qp::kUnknown, "unknown"}, {qp::kAndroid, "Android"},      {qp::kPC, "PC"},
        {qp::kIOS, "IOS"},         {qp::kSimulator, "Simulator"},  {qp::kPCWeb, "WEB"},
        {qp::kWeb, "WEB"},         {qp::kHarmonyOS, "unknown"},    {qp::kMacOS, "unknown"},
        {99, "unknown"},           {-1, "unknown"},
    };
    for (const auto& [type, text] : cases) {
        EXPECT_EQ(qp::ClientTypeToString(static_cast<qp::ClientType>(type)), text) << type;
    }
}

TEST(Envelope, BuildersFillTypeSeqAndSubTypeOnly)
{
    struct Case {
        qp::CommonMessage message;
        uint32_t type;
        uint32_t seq;
        uint64_t sub_type;
    };
    // The sequence number is stored unsigned, so -1 becomes 2^32 - 1 = 4294967295. CommonNotice is
    // given none and its seq reads 0. Its argument here is a MediaType value, of which just the
    // number, 20005, shows in sub_type.
    const Case cases[] = {
        {qp::CommonRequest(qp::DEVICE_TYPE_SCREEN_CAP, 7), qp::CommonMessage::Request, 7, 40006},
        {qp::CommonRequest(qp::LOGIN_TYPE_QUIT, -1), qp::CommonMessage::Request, 4294967295u, 2},
        {qp::CommonNotice(qp::MEDIA_TYPE_VIDEO_STREAM_REPORT), qp::CommonMessage::Notification, 0, 20005},
        {qp::CommonResponse(qp::LOGIN_TYPE_LOGIN, 3), qp::CommonMessage::Response, 3, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.message.type(), c.type);
        EXPECT_EQ(c.message.seq(), c.seq);
        EXPECT_EQ(c.message.sub_type(), c.sub_type);
        // Name and payload stay empty after building, so a caller that needs them has to set them
        // itself.
        EXPECT_TRUE(c.message.name().empty());
        EXPECT_TRUE(c.message.payload().empty());
    }
}

// How many numbers each enum declares, counted through its validity test: a value left out of
// the schema, or one added, changes the count.
TEST(Enums, DeclaredValueCounts)
{
    struct Case {
        const char* name;
        // Holding the generated validity functions as int predicates lets enums of different types
        // share one table.
        std::function<bool(int)> is_valid;
        // Counts distinct numbers, not names: two names for one number would add one.
        int count;
    };
    const Case cases[] = {
        {"ErrorCode", qp::ErrorCode_IsValid, 12},
        {"DeviceRotation", qp::DeviceRotation_IsValid, 4},
        {"CommonMessage.Type", qp::CommonMessage_Type_IsValid, 3},
        {"LoginType", qp::LoginType_IsValid, 8},
        {"LoginNotificationType", qp::LoginNotificationType_IsValid, 3},
        {"ClientType", qp::ClientType_IsValid, 9},
        {"KickOutType", qp::KickOutType_IsValid, 6},
        {"InputType", qp::InputType_IsValid, 14},
        {"InputNotificationType", qp::InputNotificationType_IsValid, 4},
        {"InputKeyCode", qp::InputKeyCode_IsValid, 16},
        {"GamepadButtonCode", qp::GamepadButtonCode_IsValid, 13},
        {"JoystickAxisCode", qp::JoystickAxisCode_IsValid, 8},
        {"IMEType", qp::IMEType_IsValid, 3},
        {"IMEInputType", qp::IMEInputType_IsValid, 7},
        {"IMEAction", qp::IMEAction_IsValid, 8},
        {"MediaType", qp::MediaType_IsValid, 12},
        {"MediaNotificationType", qp::MediaNotificationType_IsValid, 10},
        {"DeviceType", qp::DeviceType_IsValid, 23},
        {"DeviceNotificationType", qp::DeviceNotificationType_IsValid, 18},
        {"TransFileStatus", qp::TransFileStatus_IsValid, 6},
        {"ServerErrorCode", qp::ServerErrorCode_IsValid, 3},
        {"GameType", qp::GameType_IsValid, 9},
    };
    for (const auto& c : cases) {
        int declared = 0;
        // The scan runs past 59999, the last game number in the name table, and starts at -1 to
        // catch a stray negative. A value declared outside -1 to 70000 would go uncounted.
        for (int v = -1; v <= 70000; ++v) {
            declared += c.is_valid(v) ? 1 : 0;
        }
        EXPECT_EQ(declared, c.count) << c.name;
    }
}

TEST(Enums, NamesOfNestedAndMisspelledDeclarations)
{
    // These spellings come from the schema and are what the name functions return, so correcting
    // one there changes the text that name lookup and parsing work with.
    EXPECT_EQ(qp::TransferFile::TrasnsferFileExecType_Name(qp::TransferFile::ET_QRCODE), "ET_QRCODE");
    EXPECT_EQ(qp::SensorData::SensorType_Name(qp::SensorData::GYRO), "GYRO");
    EXPECT_EQ(qp::KickOutType_Name(qp::MultiMeida), "MultiMeida");
    EXPECT_EQ(qp::IMEAction_Name(qp::IMEActonUnknown), "IMEActonUnknown");
    // A number without an enumerator gives an empty name, not an error.
    EXPECT_EQ(qp::IMEAction_Name(4), "");
    // Starts at a different value, so the comparison below proves that the parse wrote its result.
    qp::ErrorCode parsed = qp::OK;
    EXPECT_TRUE(qp::ErrorCode_Parse("TimeSequenceError", &parsed));
    EXPECT_EQ(parsed, qp::TimeSequenceError);
    // Parsing matches the whole name exactly; the trailing space is not trimmed, so the lookup
    // fails.
    EXPECT_FALSE(qp::ErrorCode_Parse("Timeout ", &parsed));
    EXPECT_EQ(qp::CommonMessage().GetTypeName(), "qor_protobuf.CommonMessage");
    // A nested message's type name joins package, outer and inner message with dots, unlike the
    // C++ scope operator.
    EXPECT_EQ(qp::ScreenCap::Size().GetTypeName(), "qor_protobuf.ScreenCap.Size");
}

}  // namespace
