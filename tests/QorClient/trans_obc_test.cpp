/*
 * Checks the conversions between the C structs and their C++ counterparts, through one table and
 * two further tests. Each row builds an input, converts it and renders the result as JSON, so one
 * loop can compare unlike types with a single equality. Null and empty text are kept apart on the
 * way, because the conversions differ in which of them an absent text becomes. Several inputs
 * carry bits above the target's width or fill the target beforehand, to show what is cut,
 * overwritten or left alone. The further tests read the logged warnings, which the converted
 * struct does not show.
 */
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "TransObc.h"
#include "qor_sdk_double.h"

using nlohmann::json;

namespace {

// Pointer fields as the tests compare them: null stays distinguishable from the empty text.
json Text(const char* text) { return text != nullptr ? json(text) : json(nullptr); }

// The conversion is a function and not a finished value, so it runs inside the test loop, where a
// failure is reported under the row's name.
struct Case {
    const char* name;
    std::function<json()> convert;  // the conversion's result, as JSON
    json expected;
};

const std::vector<Case>& Cases()
{
    // Built once, on the first call, and alive until the program ends, so returning a reference is
    // sound.
    static const std::vector<Case> cases = {
        {"device params: client type 8, low 32 bits of transport, absent texts null",
         [] {
             QorDeviceParamsObc m;
             m.deviceID = "d1";
             m.ipAddress = "";
             m.port = 4433;
             // Bits above the low 32 must disappear: 5 * 2^32 + 2 arrives as 2.
             m.transport = (int64_t{5} << 32) | 2;
             QorDeviceParam p{};
             TransObcToC(m, &p);
             // The struct's texts are plain pointers, so they are copied into the JSON while the
             // model is still alive.
             return json{{"device_id", Text(p.device_id)}, {"host", Text(p.host)}, {"uid", Text(p.uid)},
                         {"token", Text(p.token)}, {"port", p.port}, {"client_type", p.client_type},
                         {"transport", p.transport}};
         },
         {{"device_id", "d1"}, {"host", ""}, {"uid", nullptr}, {"token", nullptr}, {"port", 4433},
          {"client_type", 8}, {"transport", 2}}},
        {"device params: a transport of 2^32 - 1 keeps its low 32 bits",
         [] {
             QorDeviceParamsObc m;
             // All low 32 bits are set, which reads as -1 in a signed 32-bit field.
             m.transport = 0xFFFFFFFFll;
             QorDeviceParam p{};
             TransObcToC(m, &p);
             return json(p.transport);
         },
         -1},
        {"touch: low 8 bits of the index, sync off, timestamp left as it was",
         [] {
             QorTouchObc t;
             // 511 has its low 8 bits all set, so 255 arrives.
             t.index = 0x1FF;
             // 0.25 and 0.75 are exact in binary, so float and double compare equal; the y value
             // passes through unflipped.
             t.x = 0.25f;
             t.y = 0.75f;
             QorMoveEvent e{};
             // Filled beforehand to tell the two apart: the timestamp keeps its 77, while sync is
             // overwritten with false.
             e.timestamp = 77;
             e.sync = true;
             TransObcToC(t, &e);
             return json{{"index", e.index}, {"x", e.x}, {"y", e.y}, {"sync", e.sync}, {"timestamp", e.timestamp}};
         },
         {{"index", 255}, {"x", 0.25}, {"y", 0.75}, {"sync", false}, {"timestamp", 77}}},
        {"transfer: absent texts become empty text, not null; low 32 bits of type",
         [] {
             QorTransFileParamObc m;
             m.type = (int64_t{1} << 32) | 1;
             // The only text that is set. The other three arrive as empty text, unlike the device
             // parameters, where an absent text stays null.
             m.url = "http://127.0.0.1/a.apk";
             QorTransFileParam p{};
             TransObcToC(m, &p);
             return json{{"type", p.type}, {"url", Text(p.url)}, {"origin_name", Text(p.origin_name)},
                         {"filename", Text(p.filename)}, {"task_id", Text(p.task_id)}, {"timeout_ms", p.timeout_ms}};
         },
         {{"type", 1}, {"url", "http://127.0.0.1/a.apk"}, {"origin_name", ""}, {"filename", ""}, {"task_id", ""},
          {"timeout_ms", 0}}},
        {"sensor: low 32 bits of type",
         [] {
             QorSensorDataObc m;
             m.type = -4294967295ll;  // low 32 bits: 1
             m.z = 9.5f;
             QorSensorData s{};
             TransObcToC(m, &s);
             return json{{"type", s.type}, {"z", s.z}};
         },
         {{"type", 1}, {"z", 9.5}}},
        {"game info without a load gives two empty texts",
         [] {
             // The load stays unset, yet the nested struct's texts must be empty and not null.
             QorGameInfoObc m;
             m.game_id = 42;
             m.end_time = 99;
             QorGameInfo g{};
             TransObcToC(m, &g);
             return json{{"game_id", g.game_id}, {"end_time", g.end_time}, {"game_name", Text(g.game_name)},
                         {"obs_name", Text(g.game_load.obs_name)}, {"path", Text(g.game_load.path)}};
         },
         {{"game_id", 42}, {"end_time", 99}, {"game_name", ""}, {"obs_name", ""}, {"path", ""}}},
        {"game save: low 32 bits of cover id, inherited texts carried",
         [] {
             QorGameSaveObc m;
             // 3 * 2^32 + 7 arrives as 7.
             m.cover_save_id = (int64_t{3} << 32) | 7;
             m.path = "/p";
             QorGameSave s{};
             TransObcToC(m, &s);
             return json{{"cover_save_id", s.cover_save_id}, {"path", Text(s.path)}, {"name", Text(s.name)},
                         {"token", Text(s.token)}};
         },
         {{"cover_save_id", 7}, {"path", "/p"}, {"name", ""}, {"token", ""}}},
        {"media: no hardware HEVC gives H.264 and its list; mute is not sent; user untouched",
         [] {
             // Sizes, bitrate and frame rate in the expected row come from this preset; the codec
             // and its list depend on the machine having no hardware HEVC decoder.
             QorMediaParamsObc m = QorMediaParamsObc::initWithVideoQuality(3);
             m.mute = true;
             // Seconds become milliseconds: 30 arrives as 30000.
             m.noOpTimeout = 30;
             QorRealPlayParam p{};
             int marker = 0;
             // The conversion must leave this pointer alone, so a caller may set it beforehand.
             // The reserved field, also filled beforehand, is cleared to 0.
             p.user = &marker;
             p.reserved = 9;
             TransObcToC(m, &p);
             return json{{"video_codec", p.video_codec}, {"video_support", Text(p.video_support)},
                         {"silence", p.silence}, {"reserved", p.reserved}, {"user_kept", p.user == &marker},
                         {"capture", {p.capture_size.width, p.capture_size.height}},
                         {"client", {p.client_size.width, p.client_size.height}}, {"bitrate", p.bitrate_kbps},
                         {"fps", p.fps}, {"no_op", p.no_op_timeout_ms}, {"stream", p.stream_timeout_ms}};
         },
         {{"video_codec", 0}, {"video_support", "avc1.64001E,avc1.4D401E,avc1.42001E"}, {"silence", false},
          {"reserved", 0}, {"user_kept", true}, {"capture", {1080, 1920}}, {"client", {1080, 1920}},
          {"bitrate", 4000}, {"fps", 60}, {"no_op", 30000}, {"stream", 0}}},
        {"media: absent sizes give 0 x 0; time-outs multiplied in 64 bits",
         [] {
             QorMediaParamsObc m;
             // Times 1000 this is 2147483647000, far beyond 32 bits, so the factor has to be
             // widened before the multiplication.
             m.noOpTimeout = 2147483647;
             m.noStreamTimeout = 3000000;
             QorRealPlayParam p{};
             // Filled beforehand, so 0 x 0 shows that an absent size is written and not skipped.
             p.capture_size = {5, 5};
             TransObcToC(m, &p);
             return json{{"capture", {p.capture_size.width, p.capture_size.height}},
                         {"no_op", p.no_op_timeout_ms}, {"stream", p.stream_timeout_ms}};
         },
         {{"capture", {0, 0}}, {"no_op", 2147483647000ull}, {"stream", 3000000000ull}}},
        {"size and screen",
         [] {
             QorSize s{1280, 720};
             QorQueryScreen q{1080, 2400};
             // The cast selects the plain size type for both answers. Taking the address of a
             // temporary works here because it lives until the end of the full expression.
             return json{dictionaryFromObject(&static_cast<const QorSizeObc&>(TransCToObc(&s))),
                         dictionaryFromObject(&static_cast<const QorSizeObc&>(TransCToObc(&q)))};
         },
         json::array({{{"width", 1280}, {"height", 720}}, {{"width", 1080}, {"height", 2400}}})},
        {"transfer status: null task id absent, state widened without sign",
         [] {
             // The state's -1 has all 32 bits set and is widened as unsigned, which gives
             // 4294967295.
             QorTransFileStatus s{nullptr, -1, 10, 55.5, 20};
             QorTransFileStatusObc o = TransCToObc(&s);
             return json{{"has_task", o.taskID.has_value()}, {"state", o.state}, {"dl", o.downloadTime},
                         {"pct", o.downloadPercent}, {"inst", o.installTime}};
         },
         {{"has_task", false}, {"state", 4294967295ll}, {"dl", 10}, {"pct", 55.5}, {"inst", 20}}},
        {"resource detail: signed 32-bit numbers",
         [] {
             // The opposite of the transfer state: all 32 bits set are read as signed here, so the
             // used memory becomes -1.
             QorResourceDetail r{8000, 0xFFFFFFFFu, 64000, 1, 0.5f};
             return TransCToObc(&r);
         },
         {{"memory_total", 8000}, {"memory_used", -1}, {"disk_total", 64000}, {"disk_used", 1}, {"disk_iowait", 0.5}}},
        {"disk",
         [] {
             QorQueryDiskRes d{true, 1.5f};
             return TransCToObc(&d);
         },
         {{"alarm", true}, {"available", 1.5}}},
        {"IME: action 5 is previous, 4 unknown; type names",
         [] {
             json out = json::array();
             // Type and action are looked up separately: the first pair knows both, the last only
             // its type. Negative numbers and those without a name fall back to "unknown".
             for (auto [type, action] : {std::pair{6, 5}, std::pair{9, 4}, std::pair{-1, 9}, std::pair{4, -3}}) {
                 QorIMEStatus s{};
                 s.input_type = type;
                 s.action = action;
                 json d = TransCToObc(&s);
                 out.push_back({d["type"], d["action"]});
             }
             return out;
         },
         json::array({{"text", "previous"}, {"unknown", "unknown"}, {"unknown", "unknown"}, {"phone", "unknown"}})},
        {"IME: exactly five entries; null content is the empty text; bad UTF-8 replaced",
         [] {
             QorIMEStatus s{true, 1, 8, "com.pkg", nullptr, true};
             json a = TransCToObc(&s);
             // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, the three bytes EF BF
             // BD. The first result is already a separate JSON value, so changing the struct does
             // not touch it.
             s.content = "x\xFFy";
             return json{a, TransCToObc(&s)["desc"]};
         },
         json::array({{{"soft", true}, {"type", "number"}, {"action", "send"}, {"ime_active", true}, {"desc", ""}},
                      "x\xEF\xBF\xBDy"})},
        {"image of size 0 has empty, present data; bytes copied otherwise",
         [] {
             const uint8_t bytes[] = {1, 2, 3};
             // All three calls pass a valid pointer, so the size alone decides: 0 and -5 both give
             // data that is present but empty. The device's rotation comes before the image's in
             // the arguments, 1 and then 3.
             QorImageObc empty = QorImageObcFromC(2, 10, 20, bytes, 0, 1, 3);
             QorImageObc full = QorImageObcFromC(0, 10, 20, bytes, 3, 1, 3);
             QorImageObc negative = QorImageObcFromC(0, 1, 1, bytes, -5, 0, 0);
             return json{{"empty_present", empty.imageData.has_value()}, {"empty_size", empty.imageData->size()},
                         {"format", empty.format}, {"rotation", empty.rotation},
                         {"device_rotation", empty.device_rotation}, {"size", {empty.size->width, empty.size->height}},
                         {"full", *full.imageData}, {"negative", negative.imageData->size()}};
         },
         {{"empty_present", true}, {"empty_size", 0}, {"format", 2}, {"rotation", 3}, {"device_rotation", 1},
          {"size", {10, 20}}, {"full", {1, 2, 3}}, {"negative", 0}}},
        {"null answer structs give start values",
         [] {
             // The casts choose the overload, which a bare nullptr could not. A null IME status
             // gives an empty object and not the five usual entries.
             return json{TransCToObc(static_cast<const QorIMEStatus*>(nullptr)),
                         TransCToObc(static_cast<const QorTransFileStatus*>(nullptr)).state,
                         TransCToObc(static_cast<const QorSize*>(nullptr)).width};
         },
         json::array({json::object(), 0, 0})},
    };
    return cases;
}

}  // namespace

TEST(TransObc, Table)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.convert(), c.expected);
    }
}

TEST(TransObc, EveryRequestThatDoesNotEndWithHevcWarns)
{
    // A precondition of the counts below: with such a decoder a request could end with HEVC and
    // would then log no warning.
    EXPECT_FALSE(isHEVCHardwareDecoderAvailable());
    qor_double::Reset();
    // Both values end with codec 0, and the repeated 1 shows that the warning is logged per
    // request and not just once.
    for (int64_t type : {1, 0, 1}) {
        QorMediaParamsObc m;
        m.videoType = type;
        QorRealPlayParam p{};
        TransObcToC(m, &p);
        EXPECT_EQ(p.video_codec, 0);
    }
    EXPECT_EQ(qor_double::LogLines(3), (std::vector<std::string>(3, "no supprt hevc")));
    auto calls = qor_double::Calls("WriteLog_Direct");
    ASSERT_FALSE(calls.empty());
    // The log call passes the source file's name first and the function's name second.
    EXPECT_EQ(calls[0].texts[0], "TransObc.cpp");
    EXPECT_EQ(calls[0].texts[1], "TransObcToC");
}

TEST(TransObc, NegativeTimeoutsSwitchTheCheckOffWithAWarning)
{
    qor_double::Reset();
    QorMediaParamsObc m;
    m.noOpTimeout = -1;
    // The smallest 32-bit int, written as a subtraction because 2147483648 itself does not fit an
    // int.
    m.noStreamTimeout = -2147483647 - 1;
    QorRealPlayParam p{};
    // Filled beforehand, so a 0 afterwards was written by the conversion. Without the check, -1
    // second would turn into a huge unsigned number of milliseconds.
    p.no_op_timeout_ms = 5;
    p.stream_timeout_ms = 5;
    TransObcToC(m, &p);
    EXPECT_EQ(p.no_op_timeout_ms, 0u);
    EXPECT_EQ(p.stream_timeout_ms, 0u);
    auto warnings = qor_double::LogLines(3);
    // The codec warning comes first and the two time-outs follow in this order, which the indexes
    // below rely on.
    ASSERT_EQ(warnings.size(), 3u);  // two time-outs and the codec
    EXPECT_EQ(warnings[0], "no supprt hevc");
    EXPECT_EQ(warnings[1], "negative noOpTimeout -1, check off");
    EXPECT_EQ(warnings[2], "negative noStreamTimeout -2147483648, check off");
}
