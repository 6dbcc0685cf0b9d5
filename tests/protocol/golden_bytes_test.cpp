// Wire bytes pinned byte by byte: what our generated code writes, what it reads back, and what
// protoc's own descriptor-based decoder makes of the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/sdk/protocol/common_message.h"
#include "common/sdk/protocol/pb_lite/qor_common.pb.h"
#include "common/sdk/protocol/pb_lite/qor_device.pb.h"
#include "common/sdk/protocol/pb_lite/qor_game.pb.h"
#include "common/sdk/protocol/pb_lite/qor_input.pb.h"
#include "common/sdk/protocol/pb_lite/qor_login.pb.h"
#include "common/sdk/protocol/pb_lite/qor_media.pb.h"
#include "message_case.h"
#include "protoc_runner.h"

namespace qp = qor_protobuf;
using prototest::Ops;

namespace {

// One row of the table. `hex` is compared as text with the output of Hex(), so it must be lower
// case with single spaces between bytes. A row whose `ops.build` is empty tests parsing only,
// which is the way to feed bytes that our builder would not write.
struct Golden {
    std::string name;
    prototest::MessageOps ops;
    std::string hex;              // what the builder writes (when there is one) and the bytes parsed
    const char* text;             // protoc's reading of `hex`; nullptr: both parsers must refuse it
    const char* reserialized{};   // when writing the parsed message gives other bytes than `hex`
};

// Adds no separator, so `part` has to bring its own: " 61" repeated after "0a 80 01" continues the
// spaced hex. Zero or fewer `times` gives an empty string.
std::string Repeat(const std::string& part, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += part;
    }
    return out;
}

// protoc's reading of 128 'a's: kept for the life of the process, the cases hold a pointer to it.
const std::string& LongText()
{
    // Golden::text is a bare pointer, so a string built inside Cases() would be gone by the time
    // the test compares it.
    static const std::string text = "content: \"" + std::string(128, 'a') + "\"";
    return text;
}

// To read a row, split each tag byte into field number and wire type: tag = number * 8 + type,
// with type 0 for varints, 1 for eight bytes, 2 for length-delimited and 5 for four bytes. So 08
// is field 1 as a varint, 15 is field 2 as a float, 21 is field 4 as a double and 2a is field 5
// with a length. Singular scalars at their zero value are not written, which is why many rows are
// shorter than their fill suggests.
std::vector<Golden> Cases()
{
    return {
        // Envelope.
        {"EnvelopeAllDefaultIsEmpty", Ops<qp::CommonMessage>([](auto&) {}), "", ""},
        {"FirstRequestCarriesNoSeq", Ops<qp::CommonMessage>([](auto& m) { m = qp::CommonRequest(1, 0); },
                                                            [](const auto& m) {
                                                                // Neither field is on the wire, 18 01 being field 3
                                                                // alone, so these read the defaults that parsing
                                                                // leaves in place.
                                                                EXPECT_EQ(m.type(), 0u);
                                                                EXPECT_EQ(m.seq(), 0u);
                                                            }),
         "18 01", "sub_type: 1"},
        {"ResponseWithEmptyCommon", Ops<qp::LoginRes>([](auto& m) { m.mutable_common(); },
                                                      [](const auto& m) { EXPECT_TRUE(m.has_common()); }),
         "0a 00", "common { }"},
        {"UnknownFieldKept", Ops<qp::CommonMessage>({}, [](const auto& m) {
             // The sub type is a three-byte varint, lowest seven bits first: c6 b8 02 gives 70 +
             // 56 * 128 + 2 * 16384 = 40006. The last three bytes, 32 01 78, are field 6, which
             // the schema does not declare. With no `reserialized` in this row, they must come
             // back out unchanged after parsing.
             EXPECT_EQ(m.seq(), 7u);
             EXPECT_EQ(m.sub_type(), 40006u);
             EXPECT_EQ(m.payload(), std::string(1, '\0'));
         }),
         "08 07 10 01 18 c6 b8 02 2a 01 00 32 01 78", R"(seq: 7 type: 1 sub_type: 40006 payload: "\000" 6: "x")"},
        {"UnknownFieldWrittenAfterKnownFields", Ops<qp::CommonMessage>(), "32 01 78 08 07", R"(seq: 7 6: "x")",
         "08 07 32 01 78"},
        {"InvalidUtf8NameFailsWholeEnvelope", Ops<qp::CommonMessage>(), "08 07 22 01 ff", nullptr},
        {"InvalidUtf8ClipDataFails", Ops<qp::ClipData>(), "0a 01 ff 10 02", nullptr},
        {"InvalidUtf8ActivePackageFails", Ops<qp::ActivePackage>(), "0a 02 c3 28", nullptr},
        {"InvalidUtf8PackageListFails", Ops<qp::GetInstalledPackageRes>(), "1a 01 80", nullptr},
        {"TruncatedPayloadFails", Ops<qp::CommonMessage>(), "2a 05 00", nullptr},
        {"BytesPayloadIsNotChecked", Ops<qp::CommonMessage>([](auto& m) { m.set_payload("\xff"); }), "2a 01 ff",
         R"(payload: "\377")"},
        {"ScreenshotBytesAreNotChecked", Ops<qp::ScreenCapRes>([](auto& m) { m.set_content("\xff\xd8"); }),
         "1a 02 ff d8", R"(content: "\377\330")"},
        {"NegativeZeroIsWritten", Ops<qp::MoveEvent>([](auto& m) {
             // -0.0f == 0.0f, so a writer that compared by value would drop this field. The sign
             // bit alone, 00 00 00 80 in little-endian order, has to count as non-zero.
             m.set_x(-0.0f);
             m.set_y(0.5f);
         }),
         "15 00 00 00 80 1d 00 00 00 3f", "x: -0 y: 0.5"},

        // Screenshot request as the preview conversion fills it.
        {"ScreenCapDefaultSize", Ops<qp::ScreenCap>([](auto& m) {
             // quality is zigzag coded: 100 becomes 200, written as c8 01 (72 + 1 * 128).
             m.set_quality(100);
             // Calling the mutable accessor is enough to make the submessage present, and it goes
             // out as 22 00, a tag with length zero. Without this call the field would be missing
             // altogether.
             m.mutable_size();
         }),
         "10 c8 01 22 00", "quality: 100 size { }"},
        {"ScreenCap1280x720", Ops<qp::ScreenCap>([](auto& m) {
             // The same quality as above, now with a filled size. Width 1280 zigzags to 2560 = 80
             // 14 (0 + 20 * 128) and height 720 to 1440 = a0 0b (32 + 11 * 128). With a tag byte
             // for both, the submessage is the six bytes announced by 22 06.
             m.set_quality(100);
             m.mutable_size()->set_width(1280);
             m.mutable_size()->set_height(720);
         }),
         "10 c8 01 22 06 08 80 14 10 a0 0b", "quality: 100 size { width: 1280 height: 720 }"},
        {"ScreenCapPngQuality80", Ops<qp::ScreenCap>([](auto& m) {
             m.set_quality(80);
             // Enums are plain varints without zigzag, so 18 02 means that CAP_PNG is 2, whereas
             // the quality of 80 before it is doubled to 160 = a0 01.
             m.set_format(qp::CAP_PNG);
             m.mutable_size()->set_width(1280);
             m.mutable_size()->set_height(720);
         }),
         "10 a0 01 18 02 22 06 08 80 14 10 a0 0b", "quality: 80 format: CAP_PNG size { width: 1280 height: 720 }"},

        // Zero values leave a request without payload.
        {"TombstonesLevelZeroIsEmpty", Ops<qp::TombstonesObservation>([](auto& m) { m.set_level(0); }), "", ""},
        {"NullInfoPackageQueryIsEmpty", Ops<qp::GetInstalledPackage>([](auto& m) { m.set_type(qp::NULL_INFO); }),
         "", ""},
        {"EmptyAdbCommandIsEmpty", Ops<qp::AdbCommand>([](auto& m) { m.set_command(""); }), "", ""},
        {"WebrtcInfoDefaultIsEmpty", Ops<qp::WebrtcInfo>([](auto&) {}), "", ""},
        {"WebrtcInfoAutoRotate", Ops<qp::WebrtcInfo>([](auto& m) { m.set_auto_rotate(true); }), "10 01",
         "auto_rotate: true"},
        {"TombstonesNegativeLevel",
         Ops<qp::TombstonesObservation>([](auto& m) { m.set_level(static_cast<uint32_t>(-1)); }),
         "08 ff ff ff ff 0f", "level: 4294967295"},

        // Sensors, transfers, malfunction.
        {"SensorDataGyro", Ops<qp::SensorData>([](auto& m) {
             // y is left at zero and so field 3 is absent: the bytes go from tag 15 (x) straight
             // to tag 25 (z). 1.0f is 0x3f800000 and -1.5f is 0xbfc00000, both lowest byte first.
             m.set_type(qp::SensorData::GYRO);
             m.set_x(1.0f);
             m.set_z(-1.5f);
         }),
         "08 01 15 00 00 80 3f 25 00 00 c0 bf", "type: GYRO x: 1 z: -1.5"},
        {"SensorTypeUndeclaredKept",
         Ops<qp::SensorData>([](auto& m) { m.set_type(static_cast<qp::SensorData::SensorType>(5)); },
                             [](const auto& m) { EXPECT_EQ(m.type(), 5); }),
         "08 05", "type: 5"},
        {"TransferFileInstall", Ops<qp::TransferFile>([](auto& m) {
             // All three strings share one layout of tag, length and characters, so 12 01 75 is
             // field 2, one byte, 'u'.
             m.set_type(qp::TransferFile::ET_INSTALL);
             m.set_url("u");
             m.set_task_id("t");
             m.set_file_name("f");
         }),
         "08 01 12 01 75 1a 01 74 22 01 66", R"(type: ET_INSTALL url: "u" task_id: "t" file_name: "f")"},
        {"QueryTransFileReq", Ops<qp::QueryTransFileReq>([](auto& m) { m.set_task_id("t1"); }), "0a 02 74 31",
         R"(task_id: "t1")"},
        {"QueryTransFileResWithoutCommon", Ops<qp::QueryTransFileRes>(
                                               [](auto& m) {
                                                   m.set_state(qp::kDownloading);
                                                   // 50.0 is 0x4049000000000000 as a double, hence the
                                                   // six zero bytes before 49 40.
                                                   m.set_download_percent(50.0);
                                               },
                                               [](const auto& m) {
                                                   // An absent submessage still reads as a default one,
                                                   // whose code is OK. Only has_common() tells a reply
                                                   // without `common` from one that carries it empty,
                                                   // as in ResponseWithEmptyCommon.
                                                   EXPECT_FALSE(m.has_common());
                                                   EXPECT_EQ(m.common().code(), qp::OK);
                                                   EXPECT_EQ(m.state(), qp::kDownloading);
                                                   EXPECT_EQ(m.download_percent(), 50.0);
                                                   EXPECT_EQ(m.download_time(), 0u);
                                                   EXPECT_EQ(m.install_time(), 0u);
                                               }),
         "10 02 21 00 00 00 00 00 00 49 40", "state: kDownloading download_percent: 50"},
        {"ServerMalfunction", Ops<qp::ServerMalfunction>({}, [](const auto& m) {
             // a1 9c 01 is 33 + 28 * 128 + 1 * 16384 = 20001, the number behind this error code.
             EXPECT_EQ(m.code(), qp::ServerVideoCaptureError);
             EXPECT_EQ(m.msg(), "x");
         }),
         "08 a1 9c 01 12 01 78", R"(code: ServerVideoCaptureError msg: "x")"},

        // Input, media, login and game shapes the conversions rely on.
        {"TouchUpLeavesOperationOut", Ops<qp::TouchEvent>([](auto& m) {
             // TOUCH_UP is the zero value of its enum, so setting it writes nothing and a reader
             // has to take a missing operation as TOUCH_UP. The timestamp is zigzag coded, 5
             // becoming 10 = 0a.
             m.set_operation(qp::TOUCH_UP);
             m.set_timestamp(5);
         }),
         "10 0a", "timestamp: 5"},
        {"MoveBatchKeepsOrder", Ops<qp::MoveEventS>([](auto& m) {
             // add_moves() appends an entry and returns it for filling. Both entries get their own
             // tag and length, 0a 02, and keep the order of the calls; the indexes 1 and 2 appear
             // as 02 and 04 because of zigzag.
             m.add_moves()->set_index(1);
             m.add_moves()->set_index(2);
             m.set_timestamp(3);
         }),
         "0a 02 08 02 0a 02 08 04 18 06", "moves { index: 1 } moves { index: 2 } timestamp: 3"},
        {"ImeStatusUndeclaredEnumsKept", Ops<qp::IMEStatus>({}, [](const auto& m) {
             // Numbers without a declared name are neither refused nor reset to zero: the accessor
             // returns them as they came, protoc prints them as digits, and writing the message
             // again gives the same bytes.
             EXPECT_EQ(m.input_type(), 9);
             EXPECT_EQ(m.action(), 4);
         }),
         "18 09 20 04", "input_type: 9 action: 4"},
        {"ConnectInfoWithEmptySizes", Ops<qp::ConnectInfo>([](auto& m) {
             // Touching the inner sizes also makes media_info present. Its four bytes are two
             // empty submessages, 1a 00 and 22 00, inside 0a 04.
             m.mutable_media_info()->mutable_capture_size();
             m.mutable_media_info()->mutable_client_size();
         }),
         "0a 04 1a 00 22 00", "media_info { capture_size { } client_size { } }"},
        {"PingPayloadOfZeroBytes", Ops<qp::LoginPing>([](auto& m) {
             m.set_mtu(3);
             m.set_startsend(1);
             // The explicit length matters, since a literal of zero bytes would end at the first
             // one. A bytes field is left out only when its length is zero, not when its content
             // is, so three zero bytes are written in full after 22 03.
             m.set_playload(std::string(3, '\0'));
         }),
         "10 03 18 01 22 03 00 00 00", R"(mtu: 3 startsend: 1 playload: "\000\000\000")"},
        {"GameInfoNegativeIdAndEmptyLoad", Ops<qp::GameInfo>([](auto& m) {
             // Zigzag keeps small negative numbers short: -1 is the single byte 01 here, against
             // ten bytes for an int32 field such as the one in Int32NegativeIsTenBytes.
             m.set_game_id(-1);
             m.mutable_game_load();
         }),
         "08 01 2a 00", "game_id: -1 game_load { }"},

        // One or more cases per wire type the schema uses, the bytes worked out by hand from the
        // wire format rather than taken from our own output: a field declared with a neighbouring
        // type (int32 for sint32, int64 for sint64, uint32 for int32, fixed32 for uint32) writes
        // other bytes here. No fixed-width integers and no packed numbers are declared.
        {"Int32NegativeIsTenBytes", Ops<qp::GamepadConnect>([](auto& m) { m.set_player_id(-1); }),
         "08 ff ff ff ff ff ff ff ff ff 01", "player_id: -1"},
        {"Int32Min", Ops<qp::GamepadButton>([](auto& m) { m.set_player_id(INT32_MIN); }),
         "20 80 80 80 80 f8 ff ff ff ff 01", "player_id: -2147483648"},
        {"Int32TwoByteVarint", Ops<qp::JoystickAxis>([](auto& m) { m.set_player_id(150); }), "20 96 01",
         "player_id: 150"},
        {"Sint32MinusOneIsZigzagOne", Ops<qp::FunctionKey>([](auto& m) { m.set_sys_code(-1); }), "18 01",
         "sys_code: -1"},
        {"Sint32PlusOneIsZigzagTwo", Ops<qp::MoveEvent>([](auto& m) { m.set_index(1); }), "08 02", "index: 1"},
        {"Sint32Min", Ops<qp::Size>([](auto& m) { m.set_width(INT32_MIN); }), "08 ff ff ff ff 0f",
         "width: -2147483648"},
        {"Sint32Max", Ops<qp::ScreenCap>([](auto& m) { m.set_scale(INT32_MAX); }), "08 fe ff ff ff 0f",
         "scale: 2147483647"},
        {"Sint64MinusTwoIsZigzagThree", Ops<qp::TouchEvent>([](auto& m) { m.set_timestamp(-2); }), "10 03",
         "timestamp: -2"},
        {"Sint64Min", Ops<qp::StreamVideoHead>([](auto& m) { m.set_len(INT64_MIN); }),
         "28 ff ff ff ff ff ff ff ff ff 01", "len: -9223372036854775808"},
        {"Sint64Max", Ops<qp::StreamAudioHead>([](auto& m) { m.set_timestamp(INT64_MAX); }),
         "08 fe ff ff ff ff ff ff ff ff 01", "timestamp: 9223372036854775807"},
        {"Uint32Max", Ops<qp::CommonMessage>([](auto& m) { m.set_seq(UINT32_MAX); }), "08 ff ff ff ff 0f",
         "seq: 4294967295"},
        // A peer that wrote the value as a signed 32-bit number sends ten bytes; the field keeps
        // the low 32 bits and writes them back in five.
        {"Uint32ReadFromTenByteVarint", Ops<qp::TombstonesObservation>({}, [](const auto& m) {
             EXPECT_EQ(m.level(), UINT32_MAX);
         }),
         "08 ff ff ff ff ff ff ff ff ff 01", "level: 4294967295", "08 ff ff ff ff 0f"},
        {"Uint64Max", Ops<qp::CommonMessage>([](auto& m) { m.set_sub_type(UINT64_MAX); }),
         "18 ff ff ff ff ff ff ff ff ff 01", "sub_type: 18446744073709551615"},
        {"Uint64AboveThirtyTwoBits", Ops<qp::Login>([](auto& m) { m.set_timestamp(uint64_t{1} << 32); }),
         "30 80 80 80 80 10", "timestamp: 4294967296"},
        {"BoolTrueIsOne", Ops<qp::StreamMute>([](auto& m) { m.set_mute(true); }), "08 01", "mute: true"},
        {"BoolAnyNonZeroReadsTrue", Ops<qp::QueryDiskRes>({}, [](const auto& m) { EXPECT_TRUE(m.alarm()); }),
         "10 02", "alarm: true", "10 01"},
        {"EnumDeclaredValue", Ops<qp::CommonRes>([](auto& m) { m.set_code(qp::TimeSequenceError); }), "08 0b",
         "code: TimeSequenceError"},
        // Enums travel as int32: a negative value takes ten bytes, like int32.
        {"EnumNegativeIsTenBytes",
         Ops<qp::CommonRes>([](auto& m) { m.set_code(static_cast<qp::ErrorCode>(-1)); },
                            [](const auto& m) { EXPECT_EQ(m.code(), -1); }),
         "08 ff ff ff ff ff ff ff ff ff 01", "code: -1"},
        {"FloatIsFourBytesLittleEndian", Ops<qp::JoystickAxis>([](auto& m) { m.set_value(-1.0f); }),
         "15 00 00 80 bf", "value: -1"},
        {"DoubleIsEightBytesLittleEndian",
         Ops<qp::QueryTransFileRes>([](auto& m) { m.set_download_percent(100.0); }), "21 00 00 00 00 00 00 59 40",
         "download_percent: 100"},
        {"StringUtf8", Ops<qp::TextInput>([](auto& m) { m.set_content("\xc3\xa9"); }), "0a 02 c3 a9",
         R"(content: "\303\251")"},
        {"StringLengthOf128TakesTwoBytes", Ops<qp::TextInput>([](auto& m) { m.set_content(std::string(128, 'a')); }),
         "0a 80 01" + Repeat(" 61", 128), LongText().c_str()},
        {"BytesVersionText", Ops<qp::Version>([](auto& m) { m.set_branch("1.2"); }), "0a 03 31 2e 32",
         R"(branch: "1.2")"},
        {"NestedMessageIsLengthDelimited", Ops<qp::LoginRes>([](auto& m) { m.mutable_pb_ver()->set_major_code(1); }),
         "12 02 10 01", "pb_ver { major_code: 1 }"},
        // Repeated strings are never packed: one tag per entry, an empty entry included.
        {"RepeatedStringOneTagPerEntry", Ops<qp::MediaInfo>([](auto& m) {
             m.add_video_support("h264");
             // The empty entry goes out as 32 00. A singular string set to "" writes nothing, as
             // EmptyAdbCommandIsEmpty shows, but dropping an entry here would change the list's
             // length and the positions after it.
             m.add_video_support("");
             m.add_video_support("h265");
         }),
         "32 04 68 32 36 34 32 00 32 04 68 32 36 35",
         R"(video_support: "h264" video_support: "" video_support: "h265")"},
        {"RepeatedMessageEmptyEntryKept", Ops<qp::MoveEventS>([](auto& m) { m.add_moves(); },
                                                              [](const auto& m) { EXPECT_EQ(m.moves_size(), 1); }),
         "0a 00", "moves { }"},
    };
}

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Golden& c, std::ostream* os) { *os << c.name; }

class GoldenBytes : public testing::TestWithParam<Golden> {};

// Puts one row through three independent checks: builder against `hex`, our parser, and protoc.
// Both parsers start from the hand-written `hex` and not from the builder's output, so a mistake
// that our writer and reader share still shows up.
TEST_P(GoldenBytes, WrittenParsedAndReadByProtoc)
{
    const Golden& c = GetParam();
    const std::string bytes = prototest::Unhex(c.hex);
    // False for rows that pass no fill function, whose bytes are only parsed.
    if (c.ops.build) {
        EXPECT_EQ(prototest::Hex(c.ops.build()), c.hex) << "written bytes";
    }
    // The row's own check function runs inside this call, after parsing and before writing again,
    // so its failed expectations are reported under this case's name.
    const auto ours = c.ops.reparse(bytes);
    const auto theirs = prototest::ProtocDecode(c.ops.type_name, bytes);
    if (c.text == nullptr) {
        EXPECT_FALSE(ours.has_value()) << "our parser accepted it";
        EXPECT_FALSE(theirs.has_value()) << "protoc accepted it: " << theirs.value_or("");
        // Nothing is left to compare once refusal was expected, and `text` is null, so the steps
        // below must not be reached.
        return;
    }
    // ASSERT rather than EXPECT, because the next line dereferences the optional; the same goes
    // for `theirs` further down.
    ASSERT_TRUE(ours.has_value()) << "our parser refused it";
    // Usually the input must come back unchanged. UnknownFieldWrittenAfterKnownFields is an
    // exception: 32 01 78 08 07 is read, and 08 07 32 01 78 is written because the unknown field
    // moves behind the known one.
    EXPECT_EQ(prototest::Hex(*ours), c.reserialized ? c.reserialized : c.hex) << "bytes written after parsing";
    ASSERT_TRUE(theirs.has_value()) << "protoc refused it";
    // protoc prints a field per line and indents nested ones; Squeeze turns that into the
    // single-line form used in the table.
    EXPECT_EQ(prototest::Squeeze(*theirs), c.text);
}

// The case name becomes the last part of the test name, as in
// Protocol/GoldenBytes.WrittenParsedAndReadByProtoc/Sint32Min. GoogleTest therefore needs names
// that are unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Protocol, GoldenBytes, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Golden>& info) { return info.param.name; });

}  // namespace
