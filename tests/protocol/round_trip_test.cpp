// Every message type of the six schema files, filled through its generated setters with values
// other than the defaults: what we write must parse back to the same bytes, and protoc's
// descriptor-based decoder must read the same bytes as exactly the fields we set, under the
// field numbers the protocol assigns.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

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

// One table row for one message type. The row functions below build these through Case, the
// INSTANTIATE lines hand them to the EveryMessage test, and the test checks the built bytes
// against both expectations. The struct names no message class, so rows for unrelated types can
// sit in one vector.
struct RoundTrip {
    // The test uses three things from here: type_name to tell protoc which message to decode,
    // build to get the bytes, and reparse to send them through our own parser.
    prototest::MessageOps ops;
    // Compared as an exact string, so it needs single blanks, no blank at either end, and the
    // fields in the order protoc prints them.
    std::string text;     // protoc --decode of what we wrote, white space squeezed
    // Covers the outermost message alone; numbers inside a submessage are left out. A repeated
    // field counts once per element, so two video_support entries in MediaInfo give "6 6".
    std::string numbers;  // top-level field numbers on the wire, in order
};

// GoogleTest finds this by argument-dependent lookup, which is why it sits in the same namespace
// as RoundTrip. Without it a failing case would be printed as a dump of the struct's raw bytes.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.ops.type_name; }

// T has to be spelled out at each call, because it cannot be deduced from a lambda through
// std::function. Naming it also fixes what `auto& m` means in the fill lambda: converting the
// lambda to std::function<void(T&)> makes m a T&.
template <class T>
RoundTrip Case(std::function<void(T&)> fill, std::string text, std::string numbers)
{
    // text and numbers are both strings, so swapping them still compiles and shows up only as a
    // failing comparison.
    return {Ops<T>(std::move(fill)), std::move(text), std::move(numbers)};
}

// Proto3 does not write a scalar that holds its default, so a field set to 0, "" or false would be
// missing from both expectations. That is why the setters use other values, and why the Empty row,
// which sets nothing, expects two empty strings.
std::vector<RoundTrip> CommonCases()
{
    return {
        Case<qp::CommonMessage>(
            [](auto& m) {
                // The largest 32-bit unsigned value, 2^32 - 1. Read as a signed 32-bit number it
                // would print as -1, so the text check catches a lost unsigned type.
                m.set_seq(4294967295u);
                // The expected text says 2 and not Notification: protoc prints a known value of an
                // enum field by name, so this field is a plain number in the schema and the
                // enumerator converts to it.
                m.set_type(qp::CommonMessage::Notification);
                // 2^40 is 1099511627776, beyond 32 bits. Cut down to 32 bits it would become 0,
                // and the field would vanish from the output altogether.
                m.set_sub_type(1ull << 40);
                m.set_name("n");
                // Unprintable bytes come back from protoc as three-digit octal escapes, so 0x01
                // 0x02 reads \001\002. The expectation is a raw string literal to keep those
                // backslashes as characters.
                m.set_payload("\x01\x02");
            },
            R"(seq: 4294967295 type: 2 sub_type: 1099511627776 name: "n" payload: "\001\002")", "1 2 3 4 5"),
        Case<qp::CommonRes>(
            [](auto& m) {
                m.set_code(qp::TimeSequenceError);
                m.set_result("bad");
            },
            R"(code: TimeSequenceError result: "bad")", "1 2"),
        Case<qp::Version>(
            [](auto& m) {
                m.set_branch("1.0.0.18");
                m.set_major_code(1);
                m.set_minor_code(2);
                m.set_patch_code(3);
                m.set_build_code(18);
                m.set_suffix("s");
            },
            R"(branch: "1.0.0.18" major_code: 1 minor_code: 2 patch_code: 3 build_code: 18 suffix: "s")",
            "1 2 3 4 5 6"),
        Case<qp::Empty>([](auto&) {}, "", ""),
    };
}

// Submessages are filled through mutable_ accessors, which create the submessage on first use and
// return the same one afterwards. Fields left unset inside it do not appear between its braces.
std::vector<RoundTrip> LoginCases()
{
    return {
        Case<qp::Login>(
            [](auto& m) {
                m.set_app_key("k");
                m.set_user_id("u");
                m.set_token("t");
                m.set_device(qp::kMacOS);
                m.set_endpoint_id("e");
                // A millisecond count such as 1700000000000 needs more than 32 bits, so a
                // narrowing anywhere on the way changes the printed number.
                m.set_timestamp(1700000000000ull);
                // Both calls fill the same protocol_version. In the expected numbers it adds a
                // single 7, whatever is set inside it.
                m.mutable_protocol_version()->set_major_code(1);
                m.mutable_protocol_version()->set_build_code(18);
            },
            R"(app_key: "k" user_id: "u" token: "t" device: kMacOS endpoint_id: "e" timestamp: 1700000000000 )"
            R"(protocol_version { major_code: 1 build_code: 18 })",
            "1 2 3 4 5 6 7"),
        Case<qp::LoginRes>(
            [](auto& m) {
                m.mutable_common()->set_code(qp::PermissionDenied);
                m.mutable_common()->set_result("no");
                m.mutable_pb_ver()->set_minor_code(2);
            },
            R"(common { code: PermissionDenied result: "no" } pb_ver { minor_code: 2 })", "1 2"),
        // ForLog is the only declared value and is 0: an undeclared one shows the field.
        Case<qp::ReportInfo>(
            [](auto& m) {
                // Proto3 enums are open: the undeclared 1 survives parsing, and protoc, having no
                // name for it, prints the bare number, hence `type: 1`.
                m.set_type(static_cast<qp::ReportInfoType>(1));
                m.set_message("client sdk version:2.2.418-HEAD");
            },
            R"(type: 1 message: "client sdk version:2.2.418-HEAD")", "1 2"),
        Case<qp::KickOut>([](auto& m) { m.set_type(qp::WebrtcConnectError); }, "type: WebrtcConnectError", "1"),
        Case<qp::LoginPing>(
            [](auto& m) {
                m.set_seq(3);
                m.set_mtu(2);
                m.set_startsend(5);
                m.set_playload("ab");
            },
            R"(seq: 3 mtu: 2 startsend: 5 playload: "ab")", "1 2 3 4"),
    };
}

// Each row uses a different outer timestamp (-7, 9, 11 up to 18), so a value in a failure message
// points to its row.
std::vector<RoundTrip> InputCases()
{
    return {
        Case<qp::TouchEvent>(
            [](auto& m) {
                m.set_operation(qp::TOUCH_ALL);
                // The sign has to survive: read as an unsigned 64-bit number, -7 would print as
                // 18446744073709551609.
                m.set_timestamp(-7);
            },
            "operation: TOUCH_ALL timestamp: -7", "1 2"),
        Case<qp::MoveEvent>(
            [](auto& m) {
                m.set_index(255);
                // 0.25 and 0.75 are sums of powers of two, so a float holds them exactly and no
                // rounding can disturb the text comparison. Keep to such fractions when adding
                // float values.
                m.set_x(0.25f);
                m.set_y(0.75f);
                m.set_timestamp(9);
                m.set_sync(true);
            },
            "index: 255 x: 0.25 y: 0.75 timestamp: 9 sync: true", "1 2 3 4 5"),
        Case<qp::MoveEventS>(
            [](auto& m) {
                // add_moves appends an element and returns a pointer to it. The message owns that
                // element, so nothing is freed here.
                auto* move = m.add_moves();
                move->set_index(3);
                move->set_sync(true);
                // timestamp is field 3, and the expected list steps from 1 to 3. Renumbering it to
                // close the gap would change the wire format and fail this row.
                m.set_timestamp(11);
            },
            "moves { index: 3 sync: true } timestamp: 11", "1 3"),
        Case<qp::FunctionKey>(
            [](auto& m) {
                m.set_operation(qp::TOUCH_DOWN);
                m.set_code(qp::INPUT_KEY_CODE_ASSISTIVE_TOUCH);
                m.set_sys_code(-4);
                m.set_timestamp(12);
            },
            "operation: TOUCH_DOWN code: INPUT_KEY_CODE_ASSISTIVE_TOUCH sys_code: -4 timestamp: 12", "1 2 3 4"),
        Case<qp::TextInput>(
            [](auto& m) {
                // The two bytes C3 A9 are the UTF-8 form of one accented letter, and protoc prints
                // them as octal \303\251 (0xC3 = 3*64 + 0*8 + 3). A C++ hex escape runs on while
                // hex digits follow; it ends here because `l` is not one, but a letter from a to f
                // in that place would be swallowed.
                m.set_content("h\xc3\xa9llo");
                m.set_timestamp(13);
            },
            R"(content: "h\303\251llo" timestamp: 13)", "1 2"),
        Case<qp::ClipData>(
            [](auto& m) {
                m.set_content("c");
                m.set_timestamp(14);
            },
            R"(content: "c" timestamp: 14)", "1 2"),
        Case<qp::IME>(
            [](auto& m) {
                m.set_type(qp::Customize);
                m.set_name("n");
            },
            R"(type: Customize name: "n")", "1 2"),
        Case<qp::IMEStatus>(
            [](auto& m) {
                m.set_content("c");
                m.set_show_soft_input(true);
                m.set_input_type(qp::IMEInputTypePassword);
                m.set_action(qp::IMEActionSend);
                m.set_package("p");
                m.set_ime_active(true);
            },
            R"(content: "c" show_soft_input: true input_type: IMEInputTypePassword action: IMEActionSend )"
            R"(package: "p" ime_active: true)",
            "1 2 3 4 5 6"),
        Case<qp::QueryImeResponse>(
            [](auto& m) {
                // Setting the code alone leaves result at its default, so the text shows common
                // with one field inside.
                m.mutable_common()->set_code(qp::Timeout);
                m.mutable_status()->set_ime_active(true);
            },
            "common { code: Timeout } status { ime_active: true }", "1 2"),
        Case<qp::GamepadButton>(
            [](auto& m) {
                m.set_button(qp::GAMEPAD_BUTTON_MODE);
                m.set_pressed(true);
                m.set_timestamp(15);
                // player_id is signed, and -1 must come back as -1.
                m.set_player_id(-1);
            },
            "button: GAMEPAD_BUTTON_MODE pressed: true timestamp: 15 player_id: -1", "1 2 3 4"),
        Case<qp::JoystickAxis>(
            [](auto& m) {
                m.set_axis(qp::JOYSTICK_AXIS_HAT_Y);
                m.set_value(-0.5f);
                m.set_timestamp(16);
                m.set_player_id(2);
            },
            "axis: JOYSTICK_AXIS_HAT_Y value: -0.5 timestamp: 16 player_id: 2", "1 2 3 4"),
        Case<qp::GamepadConnect>(
            [](auto& m) {
                m.set_player_id(3);
                m.set_timestamp(17);
            },
            "player_id: 3 timestamp: 17", "1 2"),
        Case<qp::GamepadDisconnect>(
            [](auto& m) {
                m.set_player_id(4);
                m.set_timestamp(18);
            },
            "player_id: 4 timestamp: 18", "1 2"),
    };
}

// Submessages show in the text as braces but in the numbers by their outer field alone:
// ConnectInfo expects "1 2", although the fps it sets inside media_info is field 5 there.
std::vector<RoundTrip> MediaCases()
{
    return {
        Case<qp::Size>(
            [](auto& m) {
                m.set_width(720);
                m.set_height(-1);
            },
            "width: 720 height: -1", "1 2"),
        Case<qp::MediaInfo>(
            [](auto& m) {
                m.set_audio_type(qp::PCM);
                m.set_video_type(qp::H265);
                // The two sizes get different values, 720x1280 and 360x640, so mixing up the
                // capture and client submessages changes the text.
                m.mutable_capture_size()->set_width(720);
                m.mutable_capture_size()->set_height(1280);
                m.mutable_client_size()->set_width(360);
                m.mutable_client_size()->set_height(640);
                m.set_fps(60);
                // A repeated string is written as one tagged entry per element, in the order
                // added. These two calls therefore give two video_support entries in the text and
                // the number 6 twice.
                m.add_video_support("hvc1.1.1.L123.00");
                m.add_video_support("avc1.64001E");
                m.set_silence(true);
                m.set_bitrate(8000);
            },
            R"(audio_type: PCM video_type: H265 capture_size { width: 720 height: 1280 } )"
            R"(client_size { width: 360 height: 640 } fps: 60 video_support: "hvc1.1.1.L123.00" )"
            R"(video_support: "avc1.64001E" silence: true bitrate: 8000)",
            "1 2 3 4 5 6 6 7 8"),
        Case<qp::ConnectInfo>(
            [](auto& m) {
                m.mutable_media_info()->set_fps(30);
                m.mutable_webrtc_info()->set_sdp("v=0");
            },
            R"(media_info { fps: 30 } webrtc_info { sdp: "v=0" })", "1 2"),
        Case<qp::SwitchVideoQuality>([](auto& m) { m.set_bitrate(2000); }, "bitrate: 2000", "1"),
        Case<qp::VideoColorSpace>(
            [](auto& m) {
                m.set_primaries("bt709");
                m.set_transfer("srgb");
                m.set_matrix("bt601");
            },
            R"(primaries: "bt709" transfer: "srgb" matrix: "bt601")", "1 2 3"),
        Case<qp::StreamVideoInfo>(
            [](auto& m) {
                // size and original_size share one message type, so they are told apart by values:
                // 1 and 2 here, 3 and 4 there.
                m.mutable_size()->set_width(1);
                m.mutable_size()->set_height(2);
                m.set_type(qp::H265);
                m.set_fps(30);
                m.set_codec("hevc");
                m.mutable_colorspace()->set_matrix("m");
                m.mutable_original_size()->set_width(3);
                m.mutable_original_size()->set_height(4);
            },
            R"(size { width: 1 height: 2 } type: H265 fps: 30 codec: "hevc" colorspace { matrix: "m" } )"
            R"(original_size { width: 3 height: 4 })",
            "1 2 3 4 5 6"),
        Case<qp::StreamAudioInfo>(
            [](auto& m) {
                m.set_channels(2);
                m.set_sample_rate(48000);
                m.set_samples(960);
                m.set_type(qp::PCM);
                m.set_bits_per_sample(16);
                m.set_codec("opus");
                m.set_channel_layout("stereo");
            },
            R"(channels: 2 sample_rate: 48000 samples: 960 type: PCM bits_per_sample: 16 codec: "opus" )"
            R"(channel_layout: "stereo")",
            "1 2 3 4 5 6 7"),
        Case<qp::StreamMute>([](auto& m) { m.set_mute(true); }, "mute: true", "1"),
        Case<qp::ChangeVideoSize>(
            [](auto& m) {
                m.mutable_size()->set_width(1080);
                m.mutable_size()->set_height(1920);
            },
            "size { width: 1080 height: 1920 }", "1"),
        Case<qp::StreamInfo>(
            [](auto& m) {
                m.mutable_video()->set_fps(60);
                m.mutable_audio()->set_channels(1);
            },
            "video { fps: 60 } audio { channels: 1 }", "1 2"),
        Case<qp::StreamVideoHead>(
            [](auto& m) {
                m.set_timestamp(1000);
                m.set_during(16);
                m.set_idr(true);
                m.set_rotation(qp::Rotation_270);
                m.set_len(4096);
            },
            "timestamp: 1000 during: 16 idr: true rotation: Rotation_270 len: 4096", "1 2 3 4 5"),
        Case<qp::StreamAudioHead>(
            [](auto& m) {
                m.set_timestamp(20);
                m.set_during(20);
                m.set_len(120);
            },
            "timestamp: 20 during: 20 len: 120", "1 2 3"),
        Case<qp::StreamVideoReport>(
            [](auto& m) {
                m.set_timestamp(21);
                m.set_video_timestamp(22);
            },
            "timestamp: 21 video_timestamp: 22", "1 2"),
        Case<qp::StreamVideoReportNotify>(
            [](auto& m) {
                m.mutable_report()->set_timestamp(23);
                m.set_video_timestamp(24);
            },
            "report { timestamp: 23 } video_timestamp: 24", "1 2"),
        Case<qp::WebrtcInfo>(
            [](auto& m) {
                m.set_sdp("v=0");
                m.set_auto_rotate(true);
            },
            R"(sdp: "v=0" auto_rotate: true)", "1 2"),
        Case<qp::WebrtcCandidiate>([](auto& m) { m.set_candidate("c"); }, R"(candidate: "c")", "1"),
        Case<qp::WebrtcPush>(
            [](auto& m) {
                m.set_identity("i");
                // The C++ generator lower-cases accessor names, while protoc prints the name as
                // declared in the schema. The setter is therefore set_sdpoffer and the expected
                // text says sdpOffer.
                m.set_sdpoffer("o");
                m.set_userdata("u");
            },
            R"(identity: "i" sdpOffer: "o" userData: "u")", "1 2 3"),
        Case<qp::WebrtcPushRes>(
            [](auto& m) {
                m.mutable_common()->set_code(qp::WebrtcError);
                m.set_identity("i");
                m.set_sdpanswer("a");
            },
            R"(common { code: WebrtcError } identity: "i" sdpAnswer: "a")", "1 2 3"),
        Case<qp::WebrtcPushCandidate>(
            [](auto& m) {
                m.set_identity("i");
                m.set_candidate("c");
            },
            R"(identity: "i" candidate: "c")", "1 2"),
    };
}

// Includes messages without any field set (RecordStop, CameraStop), which serialize to zero bytes
// and expect empty text and numbers. ChangeScreenSize fills field 2 and leaves the rest at
// defaults, so its list is "2" alone.
std::vector<RoundTrip> DeviceCases()
{
    return {
        Case<qp::AdbCommand>([](auto& m) { m.set_command("ls"); }, R"(command: "ls")", "1"),
        Case<qp::GetInstalledPackage>([](auto& m) { m.set_type(qp::ACTIVITY); }, "type: ACTIVITY", "1"),
        Case<qp::GetInstalledPackageRes>(
            [](auto& m) {
                m.mutable_common()->set_result("ok");
                m.set_type(qp::FRONT_PACKAGE);
                m.set_content("a,b");
            },
            R"(common { result: "ok" } type: FRONT_PACKAGE content: "a,b")", "1 2 3"),
        Case<qp::ScreenCap>(
            [](auto& m) {
                m.set_scale(2);
                m.set_quality(90);
                m.set_format(qp::CAP_WEBP);
                m.mutable_size()->set_width(10);
                m.mutable_size()->set_height(20);
            },
            "scale: 2 quality: 90 format: CAP_WEBP size { width: 10 height: 20 }", "1 2 3 4"),
        Case<qp::ScreenCap_Size>(
            [](auto& m) {
                // A message nested in ScreenCap: C++ flattens the name to ScreenCap_Size, while
                // protoc knows it with a dot, as ScreenCap.Size. CaseName turns that dot into an
                // underscore for the test name.
                m.set_width(-3);
                m.set_height(4);
            },
            "width: -3 height: 4", "1 2"),
        Case<qp::ScreenCapRes>(
            [](auto& m) {
                m.mutable_common()->set_code(qp::NotFound);
                m.set_format(qp::CAP_PNG);
                // 0x89 on its own is not valid UTF-8, which a proto3 string field refuses when
                // parsed, so this works because content carries raw bytes. Octal 211 is 2*64 + 1*8
                // + 1 = 137 = 0x89, and the hex escape stops at `P`, which is no hex digit.
                m.set_content("\x89PNG");
                // The two rotations differ, 90 and 180, so that swapping rotation and pic_rotation
                // is noticed.
                m.set_rotation(qp::Rotation_90);
                m.set_pic_rotation(qp::Rotation_180);
            },
            R"(common { code: NotFound } format: CAP_PNG content: "\211PNG" rotation: Rotation_90 )"
            R"(pic_rotation: Rotation_180)",
            "1 2 3 4 5"),
        Case<qp::ResourceDetailRes>(
            [](auto& m) {
                m.mutable_common()->set_result("r");
                m.set_memory_total(8192);
                m.set_memory_used(4096);
                m.set_disk_total(65536);
                m.set_disk_used(1024);
                m.set_disk_iowait(0.125f);
            },
            R"(common { result: "r" } memory_total: 8192 memory_used: 4096 disk_total: 65536 disk_used: 1024 )"
            R"(disk_iowait: 0.125)",
            "1 2 3 4 5 6"),
        Case<qp::TombstonesObservation>([](auto& m) { m.set_level(3); }, "level: 3", "1"),
        Case<qp::SystemLocale>([](auto& m) { m.set_sys_locale("zh-CN"); }, R"(sys_locale: "zh-CN")", "1"),
        Case<qp::Screen>(
            [](auto& m) {
                m.set_screen_width(1080);
                m.set_screen_height(2400);
            },
            "screen_width: 1080 screen_height: 2400", "1 2"),
        Case<qp::QueryScreenRes>(
            [](auto& m) {
                m.mutable_common()->set_code(qp::InternalError);
                m.mutable_screen()->set_screen_width(720);
            },
            "common { code: InternalError } screen { screen_width: 720 }", "1 2"),
        Case<qp::QueryDiskRes>(
            [](auto& m) {
                // Calling the accessor is enough to make the submessage present, even with nothing
                // set in it. Presence is tracked for messages, unlike plain proto3 scalars, so an
                // empty common is still written as 0A 00 (field 1, length 0) and prints as `common
                // { }`.
                m.mutable_common();
                m.set_alarm(true);
                m.set_available(12.5f);
            },
            "common { } alarm: true available: 12.5", "1 2 3"),
        Case<qp::ActivePackage>([](auto& m) { m.set_package_name("com.example.app"); },
                                R"(package_name: "com.example.app")", "1"),
        Case<qp::SensorData>(
            [](auto& m) {
                m.set_type(qp::SensorData::GYRO);
                m.set_x(0.5f);
                m.set_y(-9.75f);
                m.set_z(1.25f);
                // A whole-number float prints without a decimal point, so the expectation is
                // `accuracy: 3`.
                m.set_accuracy(3.0f);
            },
            "type: GYRO x: 0.5 y: -9.75 z: 1.25 accuracy: 3", "1 2 3 4 5"),
        Case<qp::TransferFile>(
            [](auto& m) {
                m.set_type(qp::TransferFile::ET_QRCODE);
                m.set_url("https://h/f.apk");
                m.set_task_id("t");
                m.set_file_name("f.apk");
            },
            R"(type: ET_QRCODE url: "https://h/f.apk" task_id: "t" file_name: "f.apk")", "1 2 3 4"),
        Case<qp::QueryTransFileReq>([](auto& m) { m.set_task_id("task"); }, R"(task_id: "task")", "1"),
        Case<qp::QueryTransFileRes>(
            [](auto& m) {
                m.mutable_common()->set_code(qp::FileError);
                m.mutable_common()->set_result("e");
                m.set_state(qp::kFailed);
                m.set_download_time(1);
                m.set_download_percent(99.5);
                m.set_install_time(2);
            },
            R"(common { code: FileError result: "e" } state: kFailed download_time: 1 download_percent: 99.5 )"
            R"(install_time: 2)",
            "1 2 3 4 5"),
        Case<qp::RecordStart>(
            [](auto& m) {
                m.mutable_info()->set_sample_rate(16000);
                m.set_desc("d");
            },
            R"(info { sample_rate: 16000 } desc: "d")", "1 2"),
        Case<qp::RecordStop>([](auto&) {}, "", ""),
        Case<qp::CameraStart>(
            [](auto& m) {
                m.mutable_info()->set_codec("h264");
                m.set_type(qp::Back);
            },
            R"(info { codec: "h264" } type: Back)", "1 2"),
        Case<qp::CameraStop>([](auto&) {}, "", ""),
        Case<qp::RotationChange>([](auto& m) { m.set_rotation(qp::Rotation_90); }, "rotation: Rotation_90", "1"),
        Case<qp::PushMsg>(
            [](auto& m) {
                m.set_int_msg(6);
                m.set_str_msg("s");
            },
            R"(int_msg: 6 str_msg: "s")", "1 2"),
        Case<qp::ServerMalfunction>(
            [](auto& m) {
                m.set_code(qp::ServerVideoEncodeError);
                m.set_msg("m");
            },
            R"(code: ServerVideoEncodeError msg: "m")", "1 2"),
        Case<qp::ChangeScreenSize>([](auto& m) { m.mutable_screen()->set_screen_height(5); },
                                   "screen { screen_height: 5 }", "2"),
        Case<qp::SupportCameraInfo>(
            [](auto& m) {
                m.set_switchwidthheight(true);
                // In this message rotation is a plain signed number and prints as -90, whereas
                // ScreenCapRes and RotationChange use the Rotation_ enum and print a name.
                m.set_rotation(-90);
                m.set_device("cam0");
            },
            R"(switchwidthheight: true rotation: -90 device: "cam0")", "1 2 3"),
        Case<qp::UploadCustom>(
            [](auto& m) {
                m.set_type("t");
                m.set_content("c");
            },
            R"(type: "t" content: "c")", "1 2"),
        Case<qp::ExecuteReq>(
            [](auto& m) {
                m.set_path("/bin/x");
                m.set_params("-a");
                m.set_timeout_ms(500);
            },
            R"(path: "/bin/x" params: "-a" timeout_ms: 500)", "1 2 3"),
        Case<qp::ExecuteRes>(
            [](auto& m) {
                // Despite its name, Unknown is not the zero value of the enum: the expected text
                // shows it, and a zero code would have been left out.
                m.mutable_common()->set_code(qp::Unknown);
                m.set_error("e");
                m.set_result("r");
            },
            R"(common { code: Unknown } error: "e" result: "r")", "1 2 3"),
    };
}

// GameSaveRes and GameSaveLoadRes expect the same field names and numbers, so their rows use
// different codes and strings to stay distinguishable in a failure.
std::vector<RoundTrip> GameCases()
{
    return {
        Case<qp::GameInfo>(
            [](auto& m) {
                m.set_game_id(42);
                // A negative expiry_time has to keep its sign through both decoders.
                m.set_expiry_time(-100);
                m.set_game_name("g");
                m.set_end_time(1700000000);
                m.mutable_game_load()->set_obs_name("o");
                m.mutable_game_load()->set_path("p");
            },
            R"(game_id: 42 expiry_time: -100 game_name: "g" end_time: 1700000000 game_load { obs_name: "o" path: "p" })",
            "1 2 3 4 5"),
        Case<qp::GameSaveLoad>(
            [](auto& m) {
                m.set_obs_name("o");
                m.set_path("p");
            },
            R"(obs_name: "o" path: "p")", "1 2"),
        Case<qp::GameSave>(
            [](auto& m) {
                m.set_save_type(qp::GAME_SAVE_TYPE_MANUAL);
                m.set_name("n");
                m.set_obs_name("o");
                m.set_path("p");
                m.set_cover_save_id(7);
                m.set_token("t");
            },
            R"(save_type: GAME_SAVE_TYPE_MANUAL name: "n" obs_name: "o" path: "p" cover_save_id: 7 token: "t")",
            "1 2 3 4 5 6"),
        Case<qp::GameSaveRes>(
            [](auto& m) {
                m.mutable_common()->set_code(qp::InvalidArgument);
                m.set_str_error("e");
                m.set_str_result("r");
            },
            R"(common { code: InvalidArgument } str_error: "e" str_result: "r")", "1 2 3"),
        Case<qp::GameSaveLoadRes>(
            [](auto& m) {
                m.mutable_common()->set_code(qp::ProtocolError);
                m.set_str_error("x");
                m.set_str_result("y");
            },
            R"(common { code: ProtocolError } str_error: "x" str_result: "y")", "1 2 3"),
    };
}

// Holds no state of its own; each test instance gets its row from GetParam().
class EveryMessage : public testing::TestWithParam<RoundTrip> {};

// Checks one row in three steps: our parser must reproduce the bytes, protoc with the schema must
// print the expected text, and protoc without the schema must see the expected numbers. The last
// step is needed because the first two both rely on the schema and would agree with each other on
// a wrong field number.
TEST_P(EveryMessage, RoundTripsAndProtocReadsTheSameFields)
{
    const RoundTrip& c = GetParam();
    const std::string bytes = c.ops.build();
    const auto again = c.ops.reparse(bytes);
    // An ASSERT, since the next line dereferences the optional and must not run when it is empty.
    // The bytes go into the message in hex because they may be unprintable.
    ASSERT_TRUE(again.has_value()) << "our parser refused what we wrote: " << prototest::Hex(bytes);
    // Compared as hex so that a mismatch can be read byte by byte in the test output.
    EXPECT_EQ(prototest::Hex(*again), prototest::Hex(bytes));

    const auto text = prototest::ProtocDecode(c.ops.type_name, bytes);
    // A message with no fields gives an empty string here, which still counts as a value; an empty
    // optional means protoc refused the bytes.
    ASSERT_TRUE(text.has_value()) << "protoc refused " << prototest::Hex(bytes);
    // protoc spreads a submessage over several indented lines; Squeeze turns that into one line
    // such as `common { code: Timeout }`, the form in which the rows are written.
    EXPECT_EQ(prototest::Squeeze(*text), c.text);

    const auto raw = prototest::ProtocDecodeRaw(bytes);
    ASSERT_TRUE(raw.has_value());
    // The comparison includes order and repetition, so a field written twice or out of sequence
    // fails as well as one under the wrong number.
    EXPECT_EQ(prototest::TopLevelFieldNumbers(*raw), c.numbers);
}

// Names each case after its message type, since GoogleTest accepts only letters, digits and
// underscores in a parameter name. Names must also be unique within one instantiation, so a
// message type can have one row per row function; a second row for it needs a different naming
// scheme.
std::string CaseName(const testing::TestParamInfo<RoundTrip>& info)
{
    // Drops the package, up to the first dot: "qor_protobuf.ScreenCap.Size" becomes
    // "ScreenCap.Size", and the loop below makes it "ScreenCap_Size". Without a dot, find returns
    // npos, npos + 1 wraps to 0, and the whole name is kept.
    std::string name = info.param.ops.type_name.substr(info.param.ops.type_name.find('.') + 1);
    for (char& ch : name) {
        if (ch == '.') {
            ch = '_';
        }
    }
    return name;
}

// The first argument becomes the prefix of the full test name, as in
// Common/EveryMessage.RoundTripsAndProtocReadsTheSameFields/Version, which allows filtering by
// schema file. A new row function needs its own line here, or its rows never run.
INSTANTIATE_TEST_SUITE_P(Common, EveryMessage, testing::ValuesIn(CommonCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Login, EveryMessage, testing::ValuesIn(LoginCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Input, EveryMessage, testing::ValuesIn(InputCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Media, EveryMessage, testing::ValuesIn(MediaCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Device, EveryMessage, testing::ValuesIn(DeviceCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Game, EveryMessage, testing::ValuesIn(GameCases()), CaseName);

// Copies and merges are how messages move between threads and snapshots (the stored login is
// copied for every send): what the device sent beyond our schema must travel with them.
TEST(UnknownFields, SurviveCopyAndMerge)
{
    // 08 07 is field 1 (seq) with the value 7. 32 is (6 << 3) | 2, a length-delimited field 6,
    // followed by length 1 and the byte 78. CommonMessage is filled above with fields 1 to 5, and
    // 6 stands for the field our schema does not know.
    const std::string wire = prototest::Unhex("08 07 32 01 78");
    qp::CommonMessage parsed;
    // Has to be an ASSERT: the comparisons below say nothing about copying if the source was not
    // read.
    ASSERT_TRUE(parsed.ParseFromString(wire));

    qp::CommonMessage copied(parsed);
    // Matching the input exactly shows that field 6 was kept by the parser, carried by the copy
    // constructor and written out again.
    EXPECT_EQ(prototest::Hex(copied.SerializeAsString()), "08 07 32 01 78");

    qp::CommonMessage merged;
    // Set before the merge so that the target has content of its own. parsed leaves sub_type at 0,
    // and merging skips default scalars, so the 1 must still be there afterwards.
    merged.set_sub_type(1);
    merged.MergeFrom(parsed);
    // Holds both sides: seq from parsed (08 07), sub_type from the target (18 01, where 18 is 3 <<
    // 3), then the unknown field 6. Known fields are written in number order and the unknown bytes
    // follow them.
    EXPECT_EQ(prototest::Hex(merged.SerializeAsString()), "08 07 18 01 32 01 78");
}

}  // namespace
