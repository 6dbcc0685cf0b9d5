// C structs of the interface into control messages: the fall-backs with their warning lines, the
// rules that change values (client size, codec list, key states, rotation, transfer type) and
// golden bytes where the wire form matters.
#include "source/core/serialize.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/sdk/protocol/pb_lite/qor_device.pb.h"
#include "common/sdk/protocol/pb_lite/qor_game.pb.h"
#include "common/sdk/protocol/pb_lite/qor_input.pb.h"
#include "common/sdk/protocol/pb_lite/qor_media.pb.h"
#include "common/uvw2/clock.h"
#include "log_capture.h"

namespace {

using orrin::core::Serialize;
using orrin::core::SerializedMessage;
using Lines = std::vector<std::string>;

// Reads wire bytes back into the message type the caller names, so tests can compare fields. A
// field missing from the wire reads as its default here, so this can't tell an unsent field from a
// sent zero; the has_ checks and the golden bytes cover that. The checks inside are EXPECTs
// because a gtest ASSERT works only in a function returning void.
template <typename Message>
Message Parse(const SerializedMessage& bytes)
{
    EXPECT_NE(bytes, nullptr);
    Message message;
    EXPECT_TRUE(message.ParseFromString(*bytes));
    return message;
}

// Writes bytes as lower-case pairs with one space between them, the form of the golden strings
// below. Byte 0xc8 splits into 12 and 8 and gives "c8"; an empty input gives an empty string.
std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type matters where plain char is signed: 0xc8 would be -56 there, and the shift
    // would give a negative index into digits.
    for (unsigned char c : bytes) {
        if (!out.empty()) {
            out += ' ';
        }
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Tests read this before and after a call and expect the message's timestamp to lie between the
// two, which holds only while Serialize stamps messages from the same clock in the same unit.
int64_t NowMs() { return static_cast<int64_t>(orrin::uvw2::Time::Now(false)); }

TEST(SerializePreview, QualityAndFormatFallBackWithTheirWarnings)
{
    struct Case {
        uint32_t quality;
        int32_t format;
        int32_t sent_quality;
        qor_protobuf::CaptureFormat sent_format;
        Lines warnings;
    };
    // Quality is accepted from 2 to 100, so 1 falls back just like 0. The largest uint32 is
    // reported as 4294967295 and not as -1, so the warning shows the caller's unsigned value. The
    // last row fixes the order when both values are bad: format warning first, then quality.
    const std::vector<Case> cases = {
        {2, 0, 2, qor_protobuf::CAP_JPEG, {}},
        {100, 1, 100, qor_protobuf::CAP_WEBP, {}},
        {75, 2, 75, qor_protobuf::CAP_PNG, {}},
        {0, 0, 100, qor_protobuf::CAP_JPEG, {"warning quality error:0  use default: 100"}},
        {1, 0, 100, qor_protobuf::CAP_JPEG, {"warning quality error:1  use default: 100"}},
        {101, 0, 100, qor_protobuf::CAP_JPEG, {"warning quality error:101  use default: 100"}},
        {4294967295u, 0, 100, qor_protobuf::CAP_JPEG, {"warning quality error:4294967295  use default: 100"}},
        {50, 3, 50, qor_protobuf::CAP_JPEG, {"warning format error:3 use default: jpeg"}},
        {50, 7, 50, qor_protobuf::CAP_JPEG, {"warning format error:7 use default: jpeg"}},
        {50, -1, 50, qor_protobuf::CAP_JPEG, {"warning format error:-1 use default: jpeg"}},
        {0, 9, 100, qor_protobuf::CAP_JPEG,
         {"warning format error:9 use default: jpeg", "warning quality error:0  use default: 100"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality) + " format " + std::to_string(c.format));
        // Must exist before Serialize runs, and each row needs its own: Lines() closes the log,
        // and a shared capture would mix the warnings of several rows.
        testsupport::LogCapture log;
        const QorPreviewParam param{c.quality, c.format, 1280, 720};
        const auto message = Parse<qor_protobuf::ScreenCap>(Serialize(&param));
        EXPECT_EQ(message.quality(), c.sent_quality);
        EXPECT_EQ(message.format(), c.sent_format);
        EXPECT_EQ(message.size().width(), 1280);
        EXPECT_EQ(message.size().height(), 720);
        EXPECT_EQ(message.scale(), 0);
        // Compares the whole list, so an empty expectation means that nothing was logged from that
        // source file. Lines() keeps only the level and the text, which is why the expected
        // strings begin with "warning" and carry no date or line number.
        EXPECT_EQ(log.Lines("serialize.cpp"), c.warnings);
    }
}

TEST(SerializePreview, GoldenBytesAndSizeAlwaysPresent)
{
    // The size is field 4 with 6 bytes: 1280 is doubled by zigzag to 2560, which as a varint is 80
    // 14 (0 + 20 * 128), and 720 becomes 1440, which is a0 0b (32 + 11 * 128).
    const QorPreviewParam png{50, QOR_IMAGE_FORMAT_PNG, 1280, 720};
    // quality 50 (zigzag 100), format 2, size {1280, 720} as sint32.
    EXPECT_EQ(Hex(*Serialize(&png)), "10 64 18 02 22 06 08 80 14 10 a0 0b");

    // A zero size still travels as an empty sub-message; JPEG is the default and is not written.
    const QorPreviewParam zero{100, QOR_IMAGE_FORMAT_JPEG, 0, 0};
    // Quality 100 becomes zigzag 200, too large for one varint byte, hence c8 01 (72 + 128). The
    // closing 22 00 is field 4 with length zero.
    EXPECT_EQ(Hex(*Serialize(&zero)), "10 c8 01 22 00");
}

TEST(SerializeStreamInfo, CodecIdFallsBackWithItsWarning)
{
    struct Case {
        uint32_t codec_id;
        int video_sent;  // VideoType for the camera, AudioType for the microphone
        int audio_sent;
        Lines warnings;  // camera line, then microphone line
    };
    // The same number means a different codec in each struct: 0 is H264 or Opus, 1 is H265 or PCM.
    // The fall-backs differ too: an unknown video id acts like 0, an unknown audio id like 1.
    const std::vector<Case> cases = {
        {0, qor_protobuf::H264, qor_protobuf::Opus, {}},
        {1, qor_protobuf::H265, qor_protobuf::PCM, {}},
        {2, qor_protobuf::H264, qor_protobuf::PCM,
         {"warning codec_id error:2 use default: h264", "warning codec_id error:2 use default: pcm"}},
        {4294967295u, qor_protobuf::H264, qor_protobuf::PCM,
         {"warning codec_id error:4294967295 use default: h264",
          "warning codec_id error:4294967295 use default: pcm"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("codec_id " + std::to_string(c.codec_id));
        testsupport::LogCapture log;
        QorStreamVideoInfo video{};
        video.codec_id = c.codec_id;
        QorStreamAudioInfo audio{};
        audio.codec_id = c.codec_id;
        // The camera is serialized before the microphone, and the expected warnings rely on that
        // order; swapping the two statements would fail the rows with two lines.
        EXPECT_EQ(Parse<qor_protobuf::StreamVideoInfo>(Serialize(&video)).type(), c.video_sent);
        EXPECT_EQ(Parse<qor_protobuf::StreamAudioInfo>(Serialize(&audio)).type(), c.audio_sent);
        EXPECT_EQ(log.Lines("serialize.cpp"), c.warnings);
    }
}

TEST(SerializeStreamInfo, CopiesEveryFieldAndCreatesTheSubMessages)
{
    // The two sizes and the three colour texts all differ, so a mix-up between neighbouring fields
    // shows up as a wrong value.
    const QorStreamVideoInfo video{
        1, 30, {1280, 720}, {1920, 1080}, "hvc1.1.6.L93.B0", {"bt709", "smpte2084", "bt2020nc"}};
    const auto v = Parse<qor_protobuf::StreamVideoInfo>(Serialize(&video));
    EXPECT_EQ(v.type(), qor_protobuf::H265);
    EXPECT_EQ(v.fps(), 30);
    EXPECT_EQ(v.size().width(), 1280);
    EXPECT_EQ(v.size().height(), 720);
    EXPECT_EQ(v.original_size().width(), 1920);
    EXPECT_EQ(v.original_size().height(), 1080);
    EXPECT_EQ(v.codec(), "hvc1.1.6.L93.B0");
    EXPECT_EQ(v.colorspace().primaries(), "bt709");
    EXPECT_EQ(v.colorspace().transfer(), "smpte2084");
    EXPECT_EQ(v.colorspace().matrix(), "bt2020nc");

    // Null texts become empty ones; the three sub-messages are present even when empty.
    const QorStreamVideoInfo empty_video{};
    const auto e = Parse<qor_protobuf::StreamVideoInfo>(Serialize(&empty_video));
    // Presence has to be asked for directly: reading size() of an absent sub-message returns a
    // default one, so a width of 0 would look the same either way.
    EXPECT_TRUE(e.has_size());
    EXPECT_TRUE(e.has_original_size());
    EXPECT_TRUE(e.has_colorspace());
    EXPECT_EQ(e.codec(), "");
    EXPECT_EQ(e.colorspace().primaries(), "");

    // The codec id 0 near the end sets type, while the text "opus" is copied into codec on its
    // own; neither is derived from the other.
    const QorStreamAudioInfo audio{2, 48000, 960, 16, 0, "opus", "stereo"};
    const auto a = Parse<qor_protobuf::StreamAudioInfo>(Serialize(&audio));
    EXPECT_EQ(a.channels(), 2);
    EXPECT_EQ(a.sample_rate(), 48000);
    EXPECT_EQ(a.samples(), 960);
    EXPECT_EQ(a.bits_per_sample(), 16);
    EXPECT_EQ(a.type(), qor_protobuf::Opus);
    EXPECT_EQ(a.codec(), "opus");
    EXPECT_EQ(a.channel_layout(), "stereo");
}

// Builds a play request with the values these tests share. Fields not set here stay zero through
// the value initialisation. The support text is held by pointer, so it must outlive the returned
// struct; the string literals passed here do.
QorRealPlayParam RealPlay(int32_t codec, QorSize capture, QorSize client, const char* support)
{
    QorRealPlayParam param{};
    param.video_codec = codec;
    param.capture_size = capture;
    param.client_size = client;
    param.fps = 60;
    param.video_support = support;
    param.silence = false;
    param.bitrate_kbps = 4000;
    return param;
}

TEST(SerializeRealPlay, ClientSizeTakesTheCaptureSizeWhenASideIsZero)
{
    struct Case {
        QorSize client;
        QorSize sent;
    };
    // A non-square capture size shows that width comes from width and height from height.
    const QorSize capture{1920, 1080};
    // One zero side replaces both sides: {0, 720} is sent as 1920x1080, not as 1920x720. Only zero
    // triggers this, so {1, 1} goes out unchanged.
    const std::vector<Case> cases = {
        {{0, 720}, {1920, 1080}},
        {{1280, 0}, {1920, 1080}},
        {{0, 0}, {1920, 1080}},
        {{1280, 720}, {1280, 720}},
        {{1, 1}, {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.client.width) + "x" + std::to_string(c.client.height));
        const auto param = RealPlay(0, capture, c.client, nullptr);
        const auto media = Parse<qor_protobuf::ConnectInfo>(Serialize(&param)).media_info();
        EXPECT_EQ(media.client_size().width(), static_cast<int32_t>(c.sent.width));
        EXPECT_EQ(media.client_size().height(), static_cast<int32_t>(c.sent.height));
        EXPECT_EQ(media.capture_size().width(), 1920);
        EXPECT_EQ(media.capture_size().height(), 1080);
    }
}

TEST(SerializeRealPlay, VideoCodecFallsBackToH264WithoutALogLine)
{
    // Codecs 2, 5 and -1 are sent as H264 silently, unlike the codec_id of the stream structs,
    // which logs a warning for an unknown value.
    const std::vector<std::pair<int32_t, qor_protobuf::VideoType>> cases = {
        {0, qor_protobuf::H264}, {1, qor_protobuf::H265}, {2, qor_protobuf::H264},
        {5, qor_protobuf::H264}, {-1, qor_protobuf::H264},
    };
    for (const auto& [codec, sent] : cases) {
        SCOPED_TRACE(codec);
        testsupport::LogCapture log;
        const auto param = RealPlay(codec, {1280, 720}, {1280, 720}, nullptr);
        const auto message = Parse<qor_protobuf::ConnectInfo>(Serialize(&param));
        EXPECT_EQ(message.media_info().video_type(), sent);
        EXPECT_EQ(message.media_info().audio_type(), qor_protobuf::Opus);
        EXPECT_FALSE(message.has_webrtc_info());
        EXPECT_THAT(log.Lines("serialize.cpp"), testing::IsEmpty());
    }
}

TEST(SerializeRealPlay, CodecListBecomesOneEntryPerPiece)
{
    // Pieces are passed on as they stand: blanks are kept, and an empty piece before or between
    // commas becomes an empty entry. Only an empty piece after the last comma is dropped. An empty
    // text and a null one both give no entries.
    const std::vector<std::pair<const char*, Lines>> cases = {
        {"hvc1.1.1.L123.00,avc1.64001E,avc1.4D401E,avc1.42001E",
         {"hvc1.1.1.L123.00", "avc1.64001E", "avc1.4D401E", "avc1.42001E"}},
        {"avc1.64001E,", {"avc1.64001E"}},
        {",avc1", {"", "avc1"}},
        {"a,,b", {"a", "", "b"}},
        {" a , b", {" a ", " b"}},
        {"", {}},
        {nullptr, {}},
    };
    for (const auto& [support, entries] : cases) {
        SCOPED_TRACE(support != nullptr ? support : "(null)");
        const auto param = RealPlay(0, {1280, 720}, {1280, 720}, support);
        const auto media = Parse<qor_protobuf::ConnectInfo>(Serialize(&param)).media_info();
        EXPECT_EQ(Lines(media.video_support().begin(), media.video_support().end()), entries);
    }
}

TEST(SerializeRealPlay, GoldenBytes)
{
    // The message is field 1 with 0x1d, that is 29, bytes. Numbers stored as sint32 appear
    // doubled: width 2 as 04, height 1 as 02, fps 30 as 3c, bitrate 100 as c8 01. The empty codec
    // piece stays visible as 32 00, because an empty entry of a repeated field is still written.
    QorRealPlayParam param = RealPlay(1, {2, 1}, {0, 0}, "a,,b");
    // Not zero, like the time-out below, so the golden bytes would change if Serialize began to
    // send either field.
    param.reserved = 77;  // not read
    param.fps = 30;
    param.silence = true;
    param.bitrate_kbps = 100;
    param.stream_timeout_ms = 5000;  // not read
    // media_info {video_type 1, capture {2,1}, client {2,1} (from capture), fps 30, "a", "", "b",
    // silence, bitrate 100}; Opus (0) is not written.
    EXPECT_EQ(Hex(*Serialize(&param)),
              "0a 1d 10 01 1a 04 08 04 10 02 22 04 08 04 10 02 28 3c 32 01 61 32 00 32 01 62 38 01 40 c8 01");
}

TEST(SerializeSplit, KeepsInnerAndLeadingEmptyPiecesButNoTrailingOne)
{
    // The text after the last separator counts only if it isn't empty. So ",," has three gaps but
    // gives two empty pieces, "," gives one, and an empty text gives none.
    const std::vector<std::pair<std::string, Lines>> cases = {
        {"a,b", {"a", "b"}}, {"a,,b", {"a", "", "b"}}, {",a", {"", "a"}}, {"a,", {"a"}},
        {",", {""}},         {",,", {"", ""}},         {"", {}},          {"abc", {"abc"}},
    };
    for (const auto& [text, pieces] : cases) {
        EXPECT_EQ(orrin::core::split(text, ','), pieces) << '"' << text << '"';
    }
}

TEST(SerializeInput, KeyStatesBecomeTouchPhasesForTouchesAndKeys)
{
    // A state other than down or up is not rejected but sent as TOUCH_ALL, by the touch and the
    // key overload alike.
    const std::vector<std::pair<QorKeyState, qor_protobuf::Operation>> cases = {
        {QOR_KEY_STATE_DOWN, qor_protobuf::TOUCH_DOWN},
        {QOR_KEY_STATE_UP, qor_protobuf::TOUCH_UP},
        {0, qor_protobuf::TOUCH_ALL},
        {3, qor_protobuf::TOUCH_ALL},
        {-1, qor_protobuf::TOUCH_ALL},
    };
    for (const auto& [state, operation] : cases) {
        SCOPED_TRACE(state);
        // Taken before both Serialize calls, with its partner after both, so one pair of readings
        // bounds the two timestamps.
        const int64_t before = NowMs();
        const QorTouchEvent touch{state};
        const auto t = Parse<qor_protobuf::TouchEvent>(Serialize(&touch));
        // Code and system code are passed on unchecked.
        const QorFunctionKey key{state, 99, 0x7f};
        const auto k = Parse<qor_protobuf::FunctionKey>(Serialize(&key));
        const int64_t after = NowMs();

        EXPECT_EQ(t.operation(), operation);
        EXPECT_EQ(k.operation(), operation);
        EXPECT_EQ(static_cast<int>(k.code()), 99);
        EXPECT_EQ(k.sys_code(), 0x7f);
        EXPECT_GE(t.timestamp(), before);
        EXPECT_LE(t.timestamp(), after);
        EXPECT_GE(k.timestamp(), before);
        EXPECT_LE(k.timestamp(), after);
    }
}

TEST(SerializeInput, MoveBatchOfNoPointsHoldsOnlyItsTimestamp)
{
    const int64_t before = NowMs();
    // The point type is spelled out because nullptr gives the compiler nothing to deduce it from.
    // With a count of 0 the result is still a valid message whose first byte is 0x18, field 3 as a
    // varint (3 * 8 + 0).
    const auto bytes = Serialize<QorMoveEvent>(nullptr, 0);
    const auto message = Parse<qor_protobuf::MoveEventS>(bytes);
    EXPECT_EQ(message.moves_size(), 0);
    EXPECT_GE(message.timestamp(), before);
    EXPECT_LE(message.timestamp(), NowMs());
    // Field 3 (sint64) and nothing else.
    EXPECT_EQ(static_cast<unsigned char>(bytes->at(0)), 0x18);
}

TEST(SerializeInput, MoveBatchKeepsEveryPointInOrder)
{
    std::vector<QorMoveEvent> points;
    // 300 points run past the range of the uint8_t index, so point 256 has index 0 again.
    // Timestamps run from -1000 to -701, which also checks that negative ones survive.
    for (int i = 0; i < 300; ++i) {
        points.push_back(QorMoveEvent{static_cast<uint8_t>(i % 256), i / 300.0f, 1.0f - i / 300.0f,
                                      -1000 + i, i % 7 == 0});
    }
    // Breaks the pattern of index following position; a serializer that numbered the points itself
    // would send 5 here and fail.
    points[5].index = 200;
    const auto message = Parse<qor_protobuf::MoveEventS>(Serialize(points.data(), points.size()));
    // An ASSERT, since the loop below reads moves(i) up to 299 and must not run on a shorter list.
    ASSERT_EQ(message.moves_size(), 300);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        const auto& move = message.moves(i);
        EXPECT_EQ(move.index(), points[i].index);
        // Exact comparison is right for these floats: protobuf stores a float as its 32 bits, so
        // nothing is rounded on the way.
        EXPECT_EQ(move.x(), points[i].x);
        EXPECT_EQ(move.y(), points[i].y);
        EXPECT_EQ(move.timestamp(), points[i].timestamp);
        EXPECT_EQ(move.sync(), points[i].sync);
    }
    EXPECT_EQ(message.moves(5).index(), 200);
}

TEST(SerializeMedia, FrameHeadsCopyTheCallersValuesAndRotationFallsBackToZero)
{
    const std::vector<std::pair<QorRotationAngle, qor_protobuf::DeviceRotation>> cases = {
        {0, qor_protobuf::Rotation_0}, {1, qor_protobuf::Rotation_90}, {3, qor_protobuf::Rotation_270},
        {4, qor_protobuf::Rotation_0}, {-1, qor_protobuf::Rotation_0},
    };
    for (const auto& [rotation, sent] : cases) {
        SCOPED_TRACE(rotation);
        // The timestamp needs more than 32 bits, so a narrowing copy would change it.
        const QorVideoParam video{1700000000123, 33, rotation, true, 4096};
        const auto head = Parse<qor_protobuf::StreamVideoHead>(Serialize(&video));
        EXPECT_EQ(head.rotation(), sent);
        EXPECT_EQ(head.timestamp(), 1700000000123);
        EXPECT_EQ(head.during(), 33);
        EXPECT_TRUE(head.idr());
        EXPECT_EQ(head.len(), 4096);
    }
    // Rotation 4 is sent as 0, which is the default and so not on the wire at all.
    const QorVideoParam rotation4{0, 0, 4, false, 0};
    // With the other fields at their defaults too, the message has no bytes, yet Serialize still
    // returns a string to look at rather than null.
    EXPECT_EQ(Serialize(&rotation4)->size(), 0u);

    const QorAudioParam audio{-5, 20, 320};
    const auto head = Parse<qor_protobuf::StreamAudioHead>(Serialize(&audio));
    EXPECT_EQ(head.timestamp(), -5);
    EXPECT_EQ(head.during(), 20);
    EXPECT_EQ(head.len(), 320);
}

TEST(SerializeTransfer, UndeclaredTypeAndNullTextsAreLeftOut)
{
    struct Case {
        int32_t type;
        int sent_type;
    };
    // Types 0 to 2 are kept; 3 and -1 are sent as 0, which reads the same as a type that was left
    // out.
    for (const auto& c : std::vector<Case>{{0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 0}}) {
        SCOPED_TRACE(c.type);
        const QorTransFileParam param{c.type, "https://h/f.apk", "orig.apk", "keep.apk", "task-1", 1000};
        const auto message = Parse<qor_protobuf::TransferFile>(Serialize(&param));
        EXPECT_EQ(message.type(), c.sent_type);
        EXPECT_EQ(message.url(), "https://h/f.apk");
        // The sent name is the struct's fourth value, not the original name "orig.apk" just before
        // it.
        EXPECT_EQ(message.file_name(), "keep.apk");
        EXPECT_EQ(message.task_id(), "task-1");
    }
    // The original name and the time-out stay with the session; a null text is the same as an
    // empty one on the wire.
    const QorTransFileParam nulls{1, nullptr, "orig.apk", nullptr, nullptr, 0};
    const QorTransFileParam empties{1, "", nullptr, "", "", 5};
    EXPECT_EQ(Hex(*Serialize(&nulls)), "08 01");
    // The two structs also differ in original name and time-out (0 and 5), so equal bytes show
    // that neither of these is sent. The 08 01 above is the type alone, field 1 with value 1.
    EXPECT_EQ(*Serialize(&nulls), *Serialize(&empties));
}

TEST(SerializeDevice, SensorAndGameStructsAreCopiedUnchecked)
{
    const QorSensorData sensor{7, 1.5f, -2.25f, 9.8f, 0.5f};
    const auto s = Parse<qor_protobuf::SensorData>(Serialize(&sensor));
    EXPECT_EQ(static_cast<int>(s.type()), 7);
    EXPECT_EQ(s.x(), 1.5f);
    EXPECT_EQ(s.y(), -2.25f);
    EXPECT_EQ(s.z(), 9.8f);
    EXPECT_EQ(s.accuracy(), 0.5f);

    // The end time is the largest uint64, which would not survive a signed or narrower copy, and
    // the id is negative to show that its sign is kept.
    const QorGameInfo info{-42, 1893456000, "racer", 18446744073709551615u, {"obs/save-1", "/sdcard/save"}};
    const auto g = Parse<qor_protobuf::GameInfo>(Serialize(&info));
    EXPECT_EQ(g.game_id(), -42);
    EXPECT_EQ(g.expiry_time(), 1893456000);
    EXPECT_EQ(g.game_name(), "racer");
    EXPECT_EQ(g.end_time(), 18446744073709551615u);
    EXPECT_EQ(g.game_load().obs_name(), "obs/save-1");
    EXPECT_EQ(g.game_load().path(), "/sdcard/save");

    // The save to load is always present, even when it names nothing.
    const QorGameInfo bare{};
    EXPECT_TRUE(Parse<qor_protobuf::GameInfo>(Serialize(&bare)).has_game_load());

    const QorGameSave save{5, "slot", "obs/slot", "/data/slot", 3, "tok"};
    const auto gs = Parse<qor_protobuf::GameSave>(Serialize(&save));
    EXPECT_EQ(static_cast<int>(gs.save_type()), 5);
    EXPECT_EQ(gs.name(), "slot");
    EXPECT_EQ(gs.obs_name(), "obs/slot");
    EXPECT_EQ(gs.path(), "/data/slot");
    EXPECT_EQ(gs.cover_save_id(), 3u);
    EXPECT_EQ(gs.token(), "tok");

    // A null path inside a save reads back as an empty text, as the null texts of the stream and
    // transfer structs do.
    const QorGameSaveLoad load{"obs/x", nullptr};
    const auto l = Parse<qor_protobuf::GameSaveLoad>(Serialize(&load));
    EXPECT_EQ(l.obs_name(), "obs/x");
    EXPECT_EQ(l.path(), "");
}

}  // namespace
