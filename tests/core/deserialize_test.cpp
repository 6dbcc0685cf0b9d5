// Answers and notifications into C structs: what each instance fills, the defaults, the texts that
// point into the message, and what a payload that does not parse does to the output.
#include "source/core/deserialize.h"

#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"

namespace {

using orrin::core::Deserialize;

template <typename Message>
std::string Bytes(const Message& message)
{
    return message.SerializeAsString();
}

// Sends `sent` through its wire form into `message`, then into `out`; the texts of `out` point
// into `message`, so only `message` has to outlive them.
template <typename Message, typename Out>
bool RoundTrip(const Message& sent, Message* message, Out* out)
{
    // The local byte string dies on return. That is harmless for the texts in `out`, because the
    // parsed message owns its own copy of them.
    const std::string bytes = sent.SerializeAsString();
    return Deserialize(message, out, bytes.data(), bytes.size());
}

// Every way a payload can fail to parse that the device link can produce.
std::vector<std::pair<std::string, std::string>> BrokenPayloads(const std::string& valid)
{
    // Removing the last byte always leaves the last field incomplete.
    return {
        {"truncated", valid.substr(0, valid.size() - 1)},
        {"bad tag", std::string("\x07\x01", 2)},              // wire type 7 does not exist
        {"overlong varint", std::string(11, '\xff')},
        {"length past end", std::string("\x12\x7f" "abc", 5)},  // field 2, 127 bytes announced
    };
}

// Fills an output with a byte pattern so that any write shows up. 0x01 keeps bool members valid.
template <typename Out>
void Poison(Out* out)
{
    // This writes over the whole object, padding included, so it suits plain C structs and not
    // types that own memory. Pointer members become garbage addresses afterwards and must not be
    // followed until Deserialize has set them.
    std::memset(static_cast<void*>(out), 0x01, sizeof(Out));
}

// Builds a second object with the same pattern and compares every byte. Since both objects were
// filled by memset, the padding matches too, and untouched means bytewise identical rather than
// equal member by member.
template <typename Out>
bool IsPoisoned(const Out& out)
{
    Out poisoned;
    Poison(&poisoned);
    return std::memcmp(&out, &poisoned, sizeof(Out)) == 0;
}

// A payload that does not parse leaves the output untouched, returns false and logs one line.
template <typename Message, typename Out>
void ExpectDropped(const std::string& valid, const std::string& what)
{
    // `valid` must not be empty. With an empty string, size() - 1 wraps around, the "truncated"
    // payload becomes the empty string, and that parses as a message with default values.
    for (const auto& [kind, payload] : BrokenPayloads(valid)) {
        SCOPED_TRACE(kind);
        Message message;
        // Checks the fixture against protobuf itself before Deserialize is judged. Without it, a
        // payload that happened to be valid for this message type would look like a defect in
        // Deserialize. A failure here leaves the helper, so the remaining payloads are not tried.
        ASSERT_FALSE(message.ParseFromString(payload)) << "the fixture payload must not parse";
        // The capture starts after the fixture parse, so the lines it holds belong to the
        // Deserialize call below.
        testsupport::LogCapture log;
        Out out;
        Poison(&out);
        EXPECT_FALSE(Deserialize(&message, &out, payload.data(), payload.size()));
        EXPECT_TRUE(IsPoisoned(out));
        // ElementsAre demands exactly one line. For the overlong varint of a notification it ends
        // in "error, len:11, notification dropped"; for an answer `what` is empty and the line
        // ends after the length.
        EXPECT_THAT(log.Lines("deserialize.cpp"),
                    testing::ElementsAre("error Parse " + message.GetTypeName() + " error, len:" +
                                         std::to_string(payload.size()) + what));
    }
}

// The variant for outputs of type std::string. Such an object owns memory and can't be filled with
// memset, so a known text takes the place of the byte pattern. The log is not checked here.
template <typename Message>
void ExpectTextDropped(const std::string& valid)
{
    SCOPED_TRACE(Message().GetTypeName());
    for (const auto& [kind, payload] : BrokenPayloads(valid)) {
        SCOPED_TRACE(kind);
        Message message;
        std::string out = "unchanged";
        EXPECT_FALSE(Deserialize(&message, &out, payload.data(), payload.size()));
        EXPECT_EQ(out, "unchanged");
    }
}

// Each message gets at least one field with a non-default value. Fields left at their default are
// not put on the wire, and a message without any would serialise to nothing, leaving no last byte
// to cut off.
TEST(DeserializeAnswer, PayloadThatDoesNotParseLeavesTheOutputUntouched)
{
    qor_protobuf::GameSaveRes save;
    save.set_str_error("none");
    save.set_str_result("ok");
    qor_protobuf::GameSaveLoadRes load;
    load.set_str_result("loaded");
    qor_protobuf::ResourceDetailRes resource;
    resource.set_memory_total(8192);
    resource.set_disk_iowait(0.5f);
    qor_protobuf::QueryScreenRes screen;
    screen.mutable_screen()->set_screen_width(1080);
    qor_protobuf::QueryDiskRes disk;
    disk.set_available(12.5f);
    qor_protobuf::QueryTransFileRes transfer;
    transfer.set_download_percent(0.25);
    qor_protobuf::StreamInfo info;
    info.mutable_video()->set_codec("avc1");

    // Each entry ties a message type to the C struct it fills. The lambdas hold references to the
    // messages above, so they have to run before this test returns, which the loop below does. The
    // empty second argument says that the log line of an answer has no suffix.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"GameSaveRes", [&] { ExpectDropped<qor_protobuf::GameSaveRes, QorGameSaveRes>(Bytes(save), ""); }},
        {"GameSaveLoadRes",
         [&] { ExpectDropped<qor_protobuf::GameSaveLoadRes, QorGameSaveLoadRes>(Bytes(load), ""); }},
        {"ResourceDetailRes",
         [&] { ExpectDropped<qor_protobuf::ResourceDetailRes, QorResourceDetail>(Bytes(resource), ""); }},
        {"QueryScreenRes", [&] { ExpectDropped<qor_protobuf::QueryScreenRes, QorQueryScreen>(Bytes(screen), ""); }},
        {"QueryDiskRes", [&] { ExpectDropped<qor_protobuf::QueryDiskRes, QorQueryDiskRes>(Bytes(disk), ""); }},
        {"QueryTransFileRes",
         [&] { ExpectDropped<qor_protobuf::QueryTransFileRes, QorTransFileStatus>(Bytes(transfer), ""); }},
        {"StreamInfo", [&] { ExpectDropped<qor_protobuf::StreamInfo, QorStreamInfo>(Bytes(info), ""); }},
    };
    for (const auto& [name, check] : cases) {
        // The helper is shared by all entries, so without this trace a failure would show the
        // payload kind but not the message type.
        SCOPED_TRACE(name);
        check();
    }
}

// Same scheme as for the answers, with one visible difference: the log line carries a suffix
// saying that the notification was dropped. The messages again need a non-default field each,
// which is why the rotation is not the zero one.
TEST(DeserializeNotify, PayloadThatDoesNotParseIsDroppedNotDeliveredHalfRead)
{
    qor_protobuf::IMEStatus ime;
    ime.set_content("typed");
    qor_protobuf::ClipData clip;
    clip.set_content("copied text");
    clip.set_timestamp(7);
    qor_protobuf::RotationChange rotation;
    rotation.set_rotation(qor_protobuf::Rotation_90);
    qor_protobuf::Screen screen;
    screen.set_screen_width(1080);
    screen.set_screen_height(1920);
    qor_protobuf::CameraStart camera;
    camera.set_type(qor_protobuf::Back);
    qor_protobuf::RecordStart record;
    record.mutable_info()->set_channels(2);
    qor_protobuf::PushMsg push;
    push.set_str_msg("{\"a\":1}");
    qor_protobuf::ActivePackage active;
    active.set_package_name("com.example");

    const std::string dropped = ", notification dropped";
    // Field 1 as a varint with the value 1. Cutting the last byte leaves the tag 0x08 without its
    // value, so even a message that declares no fields fails to parse. An empty message of its own
    // would give no bytes to cut.
    const std::string unknown_field("\x08\x01", 2);
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"IMEStatus", [&] { ExpectDropped<qor_protobuf::IMEStatus, QorIMEStatus>(Bytes(ime), dropped); }},
        {"ClipData", [&] { ExpectDropped<qor_protobuf::ClipData, QorClipData>(Bytes(clip), dropped); }},
        {"RotationChange",
         [&] { ExpectDropped<qor_protobuf::RotationChange, QorRotationAngle>(Bytes(rotation), dropped); }},
        {"Screen", [&] { ExpectDropped<qor_protobuf::Screen, QorSize>(Bytes(screen), dropped); }},
        {"CameraStart", [&] { ExpectDropped<qor_protobuf::CameraStart, QorCameraStart>(Bytes(camera), dropped); }},
        {"RecordStart", [&] { ExpectDropped<qor_protobuf::RecordStart, QorRecordStart>(Bytes(record), dropped); }},
        // The two empty messages: a payload whose only field is unknown to them, cut or mangled.
        {"CameraStop", [&] { ExpectDropped<qor_protobuf::CameraStop, QorCameraStop>(unknown_field, dropped); }},
        {"RecordStop", [&] { ExpectDropped<qor_protobuf::RecordStop, QorRecordStop>(unknown_field, dropped); }},
    };
    for (const auto& [name, check] : cases) {
        SCOPED_TRACE(name);
        check();
    }

    // Text outputs are untouched the same way.
    ExpectTextDropped<qor_protobuf::PushMsg>(Bytes(push));
    ExpectTextDropped<qor_protobuf::ActivePackage>(Bytes(active));
}

TEST(DeserializeNotify, BrokenClipboardNotificationKeepsTheHostsClipboard)
{
    // The clipboard the host holds must not be replaced by an empty or half-read text.
    qor_protobuf::ClipData cut;
    cut.set_content("new clipboard text that is long enough");
    cut.set_timestamp(99);
    std::string cut_payload = Bytes(cut);
    // The timestamp comes last and takes at most three bytes: one for the tag and at most two for
    // the value 99. Removing four therefore reaches into the text, whose announced length then
    // exceeds what is left.
    cut_payload.resize(cut_payload.size() - 4);  // inside the text

    // Written field by field: the library's own serialiser would only warn about the bad text.
    const std::string bad_utf8 = std::string("\x0a\x03" "a\xff\xfe" "\x10\x02", 7);

    // The second payload is complete as wire data: field 1 with three bytes, then field 2 with the
    // value 2. Just the UTF-8 check on the string field can reject it. Its literal is split before
    // the "a" because a hex escape takes every hex digit that follows, so "\x03a" would be read as
    // one escape.
    for (const auto& [name, payload] : std::vector<std::pair<const char*, std::string>>{
             {"cut inside the text", cut_payload}, {"text not UTF-8", bad_utf8}}) {
        SCOPED_TRACE(name);
        qor_protobuf::ClipData message;
        // The text is a literal outside the message. If the call replaced the pointer before
        // noticing the error, the comparison below would see a different text.
        QorClipData out{"the host's clipboard", 1};
        EXPECT_FALSE(Deserialize(&message, &out, payload.data(), payload.size()));
        EXPECT_STREQ(out.content, "the host's clipboard");
        EXPECT_EQ(out.timestamp, 1);
    }
}

// Unlike the other notifications, a kick-out that does not parse is still delivered: the call
// returns true and the type is set to 0. The host therefore learns about the kick-out even when
// its reason is unreadable.
TEST(DeserializeNotify, KickOutIsAlwaysDeliveredAndBrokenOnesAreUnknown)
{
    // Takes a plain int so that values the enum does not declare can be sent, such as 9 below.
    // They come out of the parser with their number intact.
    auto kick = [](int type) {
        qor_protobuf::KickOut k;
        k.set_type(static_cast<qor_protobuf::KickOutType>(type));
        return Bytes(k);
    };
    struct Case {
        const char* name;
        std::string payload;
        int32_t type;
        // An empty payload and a broken one both deliver type 0. The number of logged lines is
        // what tells them apart: none for the valid empty message, one for a parse error.
        size_t error_lines;
    };
    // The "truncated" entry keeps just the first byte, which is the tag of the type field with its
    // value missing. The empty entry is no error, since zero bytes are the valid encoding of a
    // message whose fields all have their defaults.
    const std::vector<Case> cases = {
        {"revoked", kick(qor_protobuf::RevokeAuthorize), 2, 0},
        {"multimedia", kick(qor_protobuf::MultiMeida), 1, 0},
        {"undeclared", kick(9), 9, 0},
        {"empty", "", 0, 0},
        {"truncated", kick(qor_protobuf::Reboot).substr(0, 1), 0, 1},
        // A WebSocket close reason handed on as the payload.
        {"close reason", "kicked out by another client", 0, 1},
        {"garbage", std::string(11, '\xff'), 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        qor_protobuf::KickOut message;
        // Starts at a value no case expects, so that a type of 0 proves a write and not a
        // leftover.
        QorKickOut out{-7};
        EXPECT_TRUE(Deserialize(&message, &out, c.payload.data(), c.payload.size()));
        EXPECT_EQ(out.type, c.type);
        EXPECT_EQ(log.Lines("deserialize.cpp").size(), c.error_lines);
    }
}

// Zero bytes are a valid protobuf message, so these calls succeed and must write every member
// checked here. The outputs start with null pointers, nonzero numbers or the byte pattern, none of
// which would pass if a member were skipped.
TEST(DeserializeAnswer, EmptyPayloadGivesZerosAndEmptyNonNullTexts)
{
    qor_protobuf::GameSaveRes save;
    QorGameSaveRes save_out{nullptr, nullptr};
    ASSERT_TRUE(Deserialize(&save, &save_out, "", 0));
    EXPECT_STREQ(save_out.str_error, "");
    EXPECT_STREQ(save_out.str_result, "");

    qor_protobuf::QueryScreenRes screen;
    QorQueryScreen screen_out{5, 5};
    // A null data pointer is accepted as long as the length is 0.
    ASSERT_TRUE(Deserialize(&screen, &screen_out, nullptr, 0));
    EXPECT_EQ(screen_out.screen_width, 0u);
    EXPECT_EQ(screen_out.screen_height, 0u);

    qor_protobuf::StreamInfo info;
    QorStreamInfo info_out;
    Poison(&info_out);
    ASSERT_TRUE(Deserialize(&info, &info_out, "", 0));
    EXPECT_EQ(info_out.video.codec_id, 0u);
    EXPECT_EQ(info_out.video.video_size.width, 0u);
    EXPECT_EQ(info_out.video.original_size.height, 0u);
    for (const char* text : {info_out.video.codec, info_out.video.color_space.primaries,
                             info_out.video.color_space.transfer, info_out.video.color_space.matrix,
                             info_out.audio.codec, info_out.audio.channel_layout}) {
        // Stops before the string comparison if a pointer is null, since callers read these texts
        // without a null check of their own only if this holds.
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "");
    }
    // The exception to the zeros: a missing or zero bits-per-sample is delivered as 16 in the
    // stream information.
    EXPECT_EQ(info_out.audio.bit_per_sample, 16u);

    qor_protobuf::IMEStatus ime;
    QorIMEStatus ime_out;
    Poison(&ime_out);
    ASSERT_TRUE(Deserialize(&ime, &ime_out, "", 0));
    EXPECT_FALSE(ime_out.show_soft_input);
    EXPECT_STREQ(ime_out.package, "");
    EXPECT_STREQ(ime_out.content, "");
}

// Save and load answers report the device's refusal, or a broken answer, as a failure.
template <typename Message, typename Out>
void CheckGameAnswers(const std::string& type_name)
{
    // Builds a payload from its parts. A negative code leaves `common` out altogether, which
    // differs on the wire from a `common` that is present with code 0; both have to count as
    // success.
    auto answer = [](int code, const char* result, const char* str_error, const char* str_result) {
        Message m;
        if (code >= 0) {
            m.mutable_common()->set_code(static_cast<qor_protobuf::ErrorCode>(code));
            m.mutable_common()->set_result(result);
        }
        m.set_str_error(str_error);
        m.set_str_result(str_result);
        return m.SerializeAsString();
    };
    struct Case {
        const char* name;
        std::string payload;
        int64_t code;
        std::string message;
        // Says whether the payload parsed, not whether the device agreed. A refusal still fills
        // the output, and only a parse error leaves it alone.
        bool filled;
        const char* str_error;
        const char* str_result;
    };
    const std::string saved = answer(0, "", "", "saved");
    // Three sources feed the result. Code 0 gives the fixed text "no error"; a nonzero code passes
    // through with the device's own text, so 42 with an empty text stays 42 and empty; a parse
    // error gives code 10 and names the message type. The refused case shows that the texts are
    // filled in beside the failure.
    const std::vector<Case> cases = {
        {"success", saved, 0, "no error", true, "", "saved"},
        {"no common", answer(-1, "", "", "done"), 0, "no error", true, "", "done"},
        {"empty payload", "", 0, "no error", true, "", ""},
        {"refused", answer(3, "token expired", "denied", ""), 3, "token expired", true, "denied", ""},
        {"undeclared code", answer(42, "", "odd", ""), 42, "", true, "odd", ""},
        {"truncated", saved.substr(0, saved.size() - 1), 10, "Parse " + type_name + " error", false, nullptr,
         nullptr},
        {"garbage", std::string(11, '\xff'), 10, "Parse " + type_name + " error", false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Message message;
        // The host's own texts, which have to survive a parse error. They also differ from every
        // expected text, so a filled case can't pass by accident.
        Out out{"host", "host"};
        const auto result = orrin::core::DeserializeGameAnswer(&message, &out, c.payload.data(), c.payload.size());
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->code(), c.code);
        EXPECT_EQ(result->message(), c.message);
        if (c.filled) {
            EXPECT_STREQ(out.str_error, c.str_error);
            EXPECT_STREQ(out.str_result, c.str_result);
        } else {
            EXPECT_STREQ(out.str_error, "host");
            EXPECT_STREQ(out.str_result, "host");
        }
    }
}

TEST(DeserializeAnswer, GameSaveAndLoadFailuresAreNeverReportedAsSuccess)
{
    // Both message types and both structs have the same field names, which is what lets one
    // template cover save and load.
    CheckGameAnswers<qor_protobuf::GameSaveRes, QorGameSaveRes>("GameSaveRes");
    CheckGameAnswers<qor_protobuf::GameSaveLoadRes, QorGameSaveLoadRes>("GameSaveLoadRes");
}

TEST(DeserializeAnswer, OversizedLengthIsRefusedWithoutReading)
{
    // A length that does not fit the parser's int must not be narrowed into a small one.
    const char byte = 0;
    qor_protobuf::QueryDiskRes message;
    // Both values differ from the defaults, so clearing the output before the refusal would show
    // up as well.
    QorQueryDiskRes out{true, 3.0f};
    // The cast comes before the addition because INT_MAX + 2 overflows in int. Just one byte
    // stands behind the pointer, so the refusal has to rest on the length alone, before any
    // parsing.
    EXPECT_FALSE(Deserialize(&message, &out, &byte, static_cast<size_t>(INT_MAX) + 2));
    EXPECT_TRUE(out.alarm);
    EXPECT_EQ(out.available, 3.0f);
}

// Every member that is written gets its own number, so two members mixed up in the copying would
// be noticed. The fractions, such as 1.25 and 0.75, are exact in binary and can be compared with
// EXPECT_EQ.
TEST(DeserializeAnswer, FieldsOfTheQueryAnswers)
{
    qor_protobuf::ResourceDetailRes resource;
    resource.mutable_common()->set_code(qor_protobuf::InternalError);  // not read here
    resource.set_memory_total(8192);
    resource.set_memory_used(4096);
    resource.set_disk_total(65536);
    resource.set_disk_used(1024);
    resource.set_disk_iowait(1.25f);
    QorResourceDetail r{};
    qor_protobuf::ResourceDetailRes r_message;
    ASSERT_TRUE(RoundTrip(resource, &r_message, &r));
    EXPECT_EQ(r.memory_total, 8192u);
    EXPECT_EQ(r.memory_used, 4096u);
    EXPECT_EQ(r.disk_total, 65536u);
    EXPECT_EQ(r.disk_used, 1024u);
    EXPECT_EQ(r.disk_iowait, 1.25f);

    qor_protobuf::QueryScreenRes screen;
    screen.mutable_screen()->set_screen_width(1080);
    screen.mutable_screen()->set_screen_height(2400);
    QorQueryScreen s{};
    qor_protobuf::QueryScreenRes s_message;
    ASSERT_TRUE(RoundTrip(screen, &s_message, &s));
    EXPECT_EQ(s.screen_width, 1080u);
    EXPECT_EQ(s.screen_height, 2400u);

    qor_protobuf::QueryDiskRes disk;
    disk.set_alarm(true);
    disk.set_available(0.75f);
    QorQueryDiskRes d{};
    qor_protobuf::QueryDiskRes d_message;
    ASSERT_TRUE(RoundTrip(disk, &d_message, &d));
    EXPECT_TRUE(d.alarm);
    EXPECT_EQ(d.available, 0.75f);

    qor_protobuf::QueryTransFileRes transfer;
    transfer.set_state(qor_protobuf::kDownloading);
    transfer.set_download_time(1234);
    transfer.set_download_percent(62.5);
    // The largest 64-bit unsigned value, 2^64 - 1. A detour through a signed, narrower or floating
    // type would not bring it back unchanged.
    transfer.set_install_time(18446744073709551615u);
    // The task id is the caller's to set, so it starts with a text, while the other members start
    // at 0 and have to be overwritten.
    QorTransFileStatus t{"task-9", 0, 0, 0, 0};
    qor_protobuf::QueryTransFileRes t_message;
    ASSERT_TRUE(RoundTrip(transfer, &t_message, &t));
    EXPECT_STREQ(t.task_id, "task-9");  // the caller's, not written here
    EXPECT_EQ(t.state, 2);
    EXPECT_EQ(t.download_time, 1234u);
    EXPECT_EQ(t.download_percent, 62.5);
    EXPECT_EQ(t.install_time, 18446744073709551615u);
}

// The sample that ExpectVideo checks, so the two have to be changed together. Four different
// numbers for the two sizes reveal a swap of width and height or of the delivered and original
// size.
qor_protobuf::StreamVideoInfo Video()
{
    qor_protobuf::StreamVideoInfo v;
    v.set_type(qor_protobuf::H265);
    v.set_fps(60);
    v.mutable_size()->set_width(1280);
    v.mutable_size()->set_height(720);
    v.mutable_original_size()->set_width(1080);
    v.mutable_original_size()->set_height(2400);
    v.set_codec("hvc1.1.6.L93.B0");
    v.mutable_colorspace()->set_primaries("bt709");
    v.mutable_colorspace()->set_transfer("bt709");
    v.mutable_colorspace()->set_matrix("smpte170m");
    return v;
}

// The sample for ExpectAudio. The bits are a parameter because the stream information and the
// record start treat 0 differently.
qor_protobuf::StreamAudioInfo Audio(int32_t bits)
{
    qor_protobuf::StreamAudioInfo a;
    a.set_channels(2);
    a.set_sample_rate(48000);
    a.set_samples(960);
    a.set_bits_per_sample(bits);
    a.set_type(qor_protobuf::PCM);
    a.set_codec("pcm_s16le");
    a.set_channel_layout("stereo");
    return a;
}

void ExpectVideo(const QorStreamVideoInfo& v)
{
    EXPECT_EQ(v.codec_id, 1u);
    EXPECT_EQ(v.fps, 60u);
    EXPECT_EQ(v.video_size.width, 1280u);
    EXPECT_EQ(v.video_size.height, 720u);
    EXPECT_EQ(v.original_size.width, 1080u);
    EXPECT_EQ(v.original_size.height, 2400u);
    EXPECT_STREQ(v.codec, "hvc1.1.6.L93.B0");
    EXPECT_STREQ(v.color_space.primaries, "bt709");
    EXPECT_STREQ(v.color_space.transfer, "bt709");
    EXPECT_STREQ(v.color_space.matrix, "smpte170m");
}

// `bits` is the value expected after delivery, which need not be the one sent: for the stream
// information 0 is sent and 16 expected.
void ExpectAudio(const QorStreamAudioInfo& a, uint32_t bits)
{
    EXPECT_EQ(a.channels, 2u);
    EXPECT_EQ(a.sample_rate, 48000u);
    EXPECT_EQ(a.samples, 960u);
    EXPECT_EQ(a.bit_per_sample, bits);
    EXPECT_EQ(a.codec_id, 1u);
    EXPECT_STREQ(a.codec, "pcm_s16le");
    EXPECT_STREQ(a.channel_layout, "stereo");
}

TEST(DeserializeStream, StreamInfoAndItsBitsPerSampleDefault)
{
    struct Case {
        const char* name;
        bool with_audio;
        int32_t bits;
        uint32_t delivered;
    };
    // 24 passes through, while 0 and a missing audio part both give 16. The default thus depends
    // on the value read and not on whether the audio part is present.
    for (const auto& c : std::vector<Case>{{"24 bits", true, 24, 24}, {"0 bits", true, 0, 16},
                                           {"no audio part", false, 0, 16}}) {
        SCOPED_TRACE(c.name);
        qor_protobuf::StreamInfo info;
        *info.mutable_video() = Video();
        // Without this call the audio part is absent from the wire. Reading it then gives
        // protobuf's default values, hence zero channels and an empty codec text rather than a
        // null pointer.
        if (c.with_audio) {
            *info.mutable_audio() = Audio(c.bits);
        }
        qor_protobuf::StreamInfo message;
        QorStreamInfo out{};
        ASSERT_TRUE(RoundTrip(info, &message, &out));
        ExpectVideo(out.video);
        if (c.with_audio) {
            ExpectAudio(out.audio, c.delivered);
        } else {
            EXPECT_EQ(out.audio.bit_per_sample, c.delivered);
            EXPECT_EQ(out.audio.channels, 0u);
            EXPECT_STREQ(out.audio.codec, "");
        }
    }
}

TEST(DeserializeStream, CameraAndRecordStartCarryTheWantedFormat)
{
    qor_protobuf::CameraStart camera;
    *camera.mutable_info() = Video();
    camera.set_type(qor_protobuf::Back);
    qor_protobuf::CameraStart camera_message;
    QorCameraStart camera_out{};
    ASSERT_TRUE(RoundTrip(camera, &camera_message, &camera_out));
    ExpectVideo(camera_out.info);
    EXPECT_EQ(camera_out.type, 1);

    // Without its format: zeros and empty texts.
    qor_protobuf::CameraStart bare;
    bare.set_type(qor_protobuf::Back);
    QorCameraStart bare_out;
    Poison(&bare_out);
    // The message is used a second time, so the format parsed before must be gone: a leftover
    // would appear in place of the zeros below. The texts in `camera_out` pointed into this
    // message and must not be read from here on.
    ASSERT_TRUE(RoundTrip(bare, &camera_message, &bare_out));
    EXPECT_EQ(bare_out.info.codec_id, 0u);
    EXPECT_EQ(bare_out.info.video_size.width, 0u);
    EXPECT_STREQ(bare_out.info.codec, "");
    EXPECT_STREQ(bare_out.info.color_space.matrix, "");
    EXPECT_EQ(bare_out.type, 1);

    // Unlike the stream information, a record start keeps a bits-per-sample of 0.
    for (int32_t bits : {0, 16}) {
        SCOPED_TRACE(bits);
        qor_protobuf::RecordStart record;
        *record.mutable_info() = Audio(bits);
        record.set_desc("mic");
        qor_protobuf::RecordStart record_message;
        QorRecordStart record_out{};
        ASSERT_TRUE(RoundTrip(record, &record_message, &record_out));
        ExpectAudio(record_out.info, static_cast<uint32_t>(bits));
    }

    qor_protobuf::CameraStop stop;
    // The two stop notifications carry no data, so an empty payload is their normal form and just
    // the return value is checked.
    QorCameraStop stop_out{0};
    EXPECT_TRUE(Deserialize(&stop, &stop_out, "", 0));
    qor_protobuf::RecordStop record_stop;
    QorRecordStop record_stop_out{0};
    EXPECT_TRUE(Deserialize(&record_stop, &record_stop_out, "", 0));
}

TEST(DeserializeNotify, InputAndDeviceNotificationsPassNumbersThroughUnchecked)
{
    qor_protobuf::IMEStatus ime;
    ime.set_show_soft_input(true);
    ime.set_input_type(qor_protobuf::IMEInputTypePassword);
    // Numbers pass from enum to int without a range check, so a host has to expect values that it
    // does not know.
    ime.set_action(static_cast<qor_protobuf::IMEAction>(4));  // not declared
    ime.set_package("com.example.app");
    ime.set_content("secret");
    ime.set_ime_active(true);
    qor_protobuf::IMEStatus ime_message;
    QorIMEStatus ime_out{};
    ASSERT_TRUE(RoundTrip(ime, &ime_message, &ime_out));
    EXPECT_TRUE(ime_out.show_soft_input);
    EXPECT_EQ(ime_out.input_type, 5);
    EXPECT_EQ(ime_out.action, 4);
    EXPECT_STREQ(ime_out.package, "com.example.app");
    EXPECT_STREQ(ime_out.content, "secret");
    EXPECT_TRUE(ime_out.ime_active);

    // 0 is the default and has to be written over the -1 as well, while 7 arrives as 7 instead of
    // being rejected or mapped to a known angle.
    for (int rotation : {0, 3, 7}) {
        qor_protobuf::RotationChange change;
        change.set_rotation(static_cast<qor_protobuf::DeviceRotation>(rotation));
        qor_protobuf::RotationChange message;
        QorRotationAngle out = -1;
        ASSERT_TRUE(RoundTrip(change, &message, &out));
        EXPECT_EQ(out, rotation);
    }

    qor_protobuf::Screen screen;
    screen.set_screen_width(1440);
    screen.set_screen_height(3200);
    qor_protobuf::Screen screen_message;
    QorSize size{};
    ASSERT_TRUE(RoundTrip(screen, &screen_message, &size));
    EXPECT_EQ(size.width, 1440u);
    EXPECT_EQ(size.height, 3200u);
}

TEST(DeserializeNotify, PushMessageFixedTextsAndActivePackage)
{
    const std::string restarting = "{\"type\":6, \"desc\":\"device is restarting\"}";
    const std::string initializing = "{\"type\":11, \"desc\":\"device is initializing\"}";
    // The lengths pin the exact spelling of the fixed texts, including the space after the comma,
    // so a careless edit of the literals above is caught before the cases use them.
    ASSERT_EQ(restarting.size(), 41u);
    ASSERT_EQ(initializing.size(), 44u);
    struct Case {
        uint32_t int_msg;
        const char* str_msg;
        std::string delivered;
    };
    // The numbers 6 and 11 select a fixed text and discard whatever text was sent, be it empty or
    // not. Any other number here, 0 and 7, delivers the sent text unchanged, even when it is
    // empty.
    const std::vector<Case> cases = {
        {6, "{\"anything\":1}", restarting}, {6, "", restarting},
        {11, "ignored", initializing},       {7, "", ""},
        {7, "{\"type\":7}", "{\"type\":7}"},  {0, "plain", "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.int_msg);
        qor_protobuf::PushMsg push;
        push.set_int_msg(c.int_msg);
        push.set_str_msg(c.str_msg);
        qor_protobuf::PushMsg message;
        // Must be replaced in every case: for number 7 with an empty text the result is "" and not
        // the previous content. Being a std::string, this output holds its own copy and does not
        // depend on the message.
        std::string out = "previous";
        ASSERT_TRUE(RoundTrip(push, &message, &out));
        EXPECT_EQ(out, c.delivered);
    }

    qor_protobuf::ActivePackage active;
    active.set_package_name("com.example.game");
    qor_protobuf::ActivePackage message;
    std::string package;
    ASSERT_TRUE(RoundTrip(active, &message, &package));
    EXPECT_EQ(package, "com.example.game");
}

// Whatever bytes arrive: no crash, and the output is either untouched or fully written with
// non-null texts.
template <typename Message, typename Out>
void CheckRandomPayload(const std::string& payload, std::vector<const char*> (*texts)(const Out&) = nullptr)
{
    Message message;
    Out out;
    Poison(&out);
    if (!Deserialize(&message, &out, payload.data(), payload.size())) {
        EXPECT_TRUE(IsPoisoned(out));
        return;
    }
    // `texts` lists the text pointers of a struct. It is a plain function pointer, so the lambdas
    // passed in can't capture anything. Structs without texts leave it null and the loop has
    // nothing to visit.
    for (const char* text : texts != nullptr ? texts(out) : std::vector<const char*>{}) {
        ASSERT_NE(text, nullptr);
        // A pointer left at the byte pattern would most likely crash here, and a text without its
        // terminator would be read too far. The limit holds because each text is either empty or
        // was carried by the payload.
        EXPECT_LE(std::strlen(text), payload.size());  // read to its end, and no longer than the payload
    }
}

// Shared by the stream information and the camera start, which both contain this struct.
std::vector<const char*> VideoTexts(const QorStreamVideoInfo& v)
{
    return {v.codec, v.color_space.primaries, v.color_space.transfer, v.color_space.matrix};
}

TEST(DeserializeRandom, AnyPayloadGivesAnUntouchedOrAFullyWrittenOutput)
{
    // A fixed seed makes each run produce the same payloads, so the index in the trace is enough
    // to find a failing one again.
    std::mt19937 random(20261214);
    // Valid messages cut or flipped at random give payloads that get past the first bytes.
    qor_protobuf::StreamInfo info;
    info.mutable_video()->set_codec("avc1.64001E");
    info.mutable_audio()->set_channel_layout("stereo");
    qor_protobuf::IMEStatus ime;
    ime.set_package("com.example");
    ime.set_content("text");
    const std::vector<std::string> seeds = {"", info.SerializeAsString(), ime.SerializeAsString()};
    for (int i = 0; i < 3000; ++i) {
        std::string payload = seeds[i % seeds.size()];
        // An empty seed has no byte to change, so it gets up to 23 random bytes; every fourth
        // round does the same whatever its seed. Of 12 rounds, 4 have the empty seed and 3 are
        // fourth rounds, with one in common, so 6 are purely random and 6 are damaged messages.
        if (payload.empty() || i % 4 == 0) {
            payload.resize(random() % 24);
            for (auto& c : payload) {
                c = static_cast<char>(random());
            }
        } else {
            // The branch above guarantees a non-empty payload here, without which the remainder
            // would divide by zero.
            payload[random() % payload.size()] = static_cast<char>(random());
            // The + 1 makes the full length possible, so some payloads have one changed byte and
            // no cut. A length of 0 can occur too.
            payload.resize(random() % (payload.size() + 1));
        }
        SCOPED_TRACE(i);
        // The same payload goes to every type below, so a damaged stream information is also read
        // as a clipboard or screen message. That exercises unknown fields and mismatched wire
        // types without extra seeds.
        CheckRandomPayload<qor_protobuf::GameSaveRes, QorGameSaveRes>(
            payload, [](const QorGameSaveRes& o) { return std::vector<const char*>{o.str_error, o.str_result}; });
        CheckRandomPayload<qor_protobuf::QueryTransFileRes, QorTransFileStatus>(payload);
        CheckRandomPayload<qor_protobuf::StreamInfo, QorStreamInfo>(payload, [](const QorStreamInfo& o) {
            auto texts = VideoTexts(o.video);
            texts.insert(texts.end(), {o.audio.codec, o.audio.channel_layout});
            return texts;
        });
        CheckRandomPayload<qor_protobuf::IMEStatus, QorIMEStatus>(
            payload, [](const QorIMEStatus& o) { return std::vector<const char*>{o.package, o.content}; });
        CheckRandomPayload<qor_protobuf::ClipData, QorClipData>(
            payload, [](const QorClipData& o) { return std::vector<const char*>{o.content}; });
        CheckRandomPayload<qor_protobuf::CameraStart, QorCameraStart>(
            payload, [](const QorCameraStart& o) { return VideoTexts(o.info); });
        CheckRandomPayload<qor_protobuf::RecordStart, QorRecordStart>(payload, [](const QorRecordStart& o) {
            return std::vector<const char*>{o.info.codec, o.info.channel_layout};
        });
        CheckRandomPayload<qor_protobuf::Screen, QorSize>(payload);
    }
}

TEST(DeserializeTexts, PointIntoTheMessageAndStayValidWhileItLives)
{
    // Long enough to live on the heap, so that AddressSanitizer sees every byte that is read.
    const std::string text(200, 'x');
    qor_protobuf::ClipData clip;
    clip.set_content(text);
    clip.set_timestamp(-3);
    std::string payload = Bytes(clip);

    // Lives on the heap so that the message is separate from both the payload and the output
    // struct.
    auto message = std::make_unique<qor_protobuf::ClipData>();
    QorClipData out{};
    ASSERT_TRUE(Deserialize(message.get(), &out, payload.data(), payload.size()));
    // Compares addresses, not characters: the output has to point at the message's own string.
    // This is what ties the lifetime of the text to the message.
    EXPECT_EQ(out.content, message->content().c_str());  // no copy
    EXPECT_EQ(std::strlen(out.content), 200u);            // NUL-terminated inside the message
    EXPECT_EQ(std::string(out.content), text);
    EXPECT_EQ(out.timestamp, -3);

    // The payload buffer can go: only the message holds the text.
    payload.assign(payload.size(), '\0');
    // The zeros are written before the memory is given up. clear() keeps the buffer and
    // shrink_to_fit() is just a request, so without the zeros a pointer into the payload could
    // still find the old text and pass.
    payload.clear();
    payload.shrink_to_fit();
    EXPECT_EQ(std::string(out.content), text);
}

// GCC says it builds with AddressSanitizer by a macro, clang by a feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DESERIALIZE_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(DESERIALIZE_TEST_ASAN)
// Built only with AddressSanitizer, because reading freed memory is undefined and a plain build
// need not crash. The suffix DeathTest makes GoogleTest run it ahead of the ordinary tests.
TEST(DeserializeTextsDeathTest, AreGoneWithTheMessage)
{
    // In this style the child process starts the test program anew instead of continuing from a
    // fork, which is more reliable if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The inner block destroys the message before the text is read. At 200 characters the text
    // lies on the heap and not inside the string object, so the report is the heap kind that the
    // pattern expects. The volatile variable keeps the compiler from dropping the read.
    EXPECT_DEATH(
        {
            QorClipData out{};
            {
                qor_protobuf::ClipData clip;
                clip.set_content(std::string(200, 'y'));
                qor_protobuf::ClipData message;
                RoundTrip(clip, &message, &out);
            }
            volatile size_t n = std::strlen(out.content);
            (void)n;
        },
        "heap-use-after-free");
}
#endif

}  // namespace
