// Device commands and queries against the device simulator: what reaches the device, field by
// field, and every way an answer can end (success, refusal, garbage, silence, no link, closed).
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_fixture.h"

namespace orrin::core::devtest {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every callback of a command, as one record, with when it came.
struct Answer {
    uint64_t code = 0;
    std::string message;
    // Add overwrites this for each callback. It is held apart from message.size() because the
    // tests compare the length that was passed with the length of the text they expect.
    int32_t message_length = -1;
    bool has_result = false;
    std::string detail;  // the result struct or the extra arguments, as text
    // Taken when the callback runs, not when the test gets round to reading the record, so time
    // spent by a busy test thread in Next() does not count towards a measured wait.
    Clock::time_point at;
};

// The static functions match the C callback signatures and find their queue through `user`, so
// each call is given `&answers` and that object must outlive the call's callback. Next() takes a
// record out, while Count() is compared with running totals: FullQueueRefusesAndCloseCancels
// expects 14 from it after 14 records have been taken.
class Answers : public Queue<Answer> {
public:
    // The message is copied by the given length, not up to a terminator, so a wrong length shows
    // up in the text as well as in message_length. A null message becomes "(null)", which differs
    // from an empty one. With a non-null message `len` must not be negative, as the cast would
    // turn it into a huge size.
    void Add(uint64_t code, const char* msg, int32_t len, bool has_result, std::string detail)
    {
        Answer a;
        a.code = code;
        a.message = msg ? std::string(msg, static_cast<size_t>(len)) : "(null)";
        a.message_length = len;
        a.has_result = has_result;
        a.detail = std::move(detail);
        a.at = Clock::now();
        Push(a);
    }

    // This callback has no result argument, so has_result stays false even on success.
    static void Common(uint64_t code, const char* msg, int32_t len, void* user)
    {
        static_cast<Answers*>(user)->Add(code, msg, len, false, "");
    }
    static void Screen(uint64_t code, const char* msg, int32_t len, const QorQueryScreen* r, void* user)
    {
        static_cast<Answers*>(user)->Add(
            code, msg, len, r != nullptr,
            r ? std::to_string(r->screen_width) + "x" + std::to_string(r->screen_height) : "");
    }
    // std::to_string prints floating-point values with six decimals, which is why the expected
    // text for 2.5 is "available=2.500000".
    static void Disk(uint64_t code, const char* msg, int32_t len, const QorQueryDiskRes* r, void* user)
    {
        static_cast<Answers*>(user)->Add(
            code, msg, len, r != nullptr,
            r ? "alarm=" + std::to_string(r->alarm) + " available=" + std::to_string(r->available) : "");
    }
    // The order is memory total, memory used, disk total, disk used, so the four numbers 4096,
    // 1024, 65536 and 300 read "4096/1024/65536/300". Distinct values make a swapped pair visible.
    static void Resource(uint64_t code, const char* msg, int32_t len, const QorResourceDetail* r, void* user)
    {
        static_cast<Answers*>(user)->Add(
            code, msg, len, r != nullptr,
            r ? std::to_string(r->memory_total) + "/" + std::to_string(r->memory_used) + "/" +
                    std::to_string(r->disk_total) + "/" + std::to_string(r->disk_used)
              : "");
    }
    // Here has_result follows the data pointer, not the code. The other arguments are recorded
    // even when there is no image, because the requested size has to come back with a failure too.
    static void Preview(uint64_t code, const char* msg, int32_t len, QorImageFormat format, uint32_t width,
                        uint32_t height, const uint8_t* data, int32_t size, QorRotationAngle rotation,
                        QorRotationAngle pic_rotation, void* user)
    {
        // Built from pointer and size, so a zero byte inside the image survives into the
        // comparison.
        const std::string bytes = data ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size))
                                       : "(null)";
        static_cast<Answers*>(user)->Add(code, msg, len, data != nullptr,
                                         "format=" + std::to_string(format) + " " + std::to_string(width) + "x" +
                                             std::to_string(height) + " data=" + bytes + " size=" +
                                             std::to_string(size) + " rot=" + std::to_string(rotation) + "/" +
                                             std::to_string(pic_rotation));
    }
    // The length goes after the content, giving "com.a.b;com.c.d 15" for a list and "(null) 0"
    // when there is none. A null content with a non-zero length would therefore fail as well.
    static void Packages(uint64_t code, const char* msg, int32_t len, const char* content, int32_t content_len,
                         void* user)
    {
        static_cast<Answers*>(user)->Add(
            code, msg, len, content != nullptr,
            content ? std::string(content, static_cast<size_t>(content_len)) + " " + std::to_string(content_len)
                    : "(null) " + std::to_string(content_len));
    }
    static void Ime(uint64_t code, const char* msg, int32_t len, const QorIMEStatus* s, void* user)
    {
        static_cast<Answers*>(user)->Add(code, msg, len, s != nullptr,
                                         s ? "show=" + std::to_string(s->show_soft_input) + " package=" +
                                                 Text(s->package) + " active=" + std::to_string(s->ime_active)
                                           : "");
    }
    // The tests expect a filled struct from failures too, with the asked task id in it, so a null
    // struct would show as an empty detail and fail.
    static void Task(uint64_t code, const char* msg, int32_t len, const QorTransFileStatus* s, void* user)
    {
        static_cast<Answers*>(user)->Add(
            code, msg, len, s != nullptr,
            s ? "task=" + Text(s->task_id) + " state=" + std::to_string(s->state) + " dl=" +
                    std::to_string(s->download_time) + " pct=" + std::to_string(s->download_percent) +
                    " inst=" + std::to_string(s->install_time)
              : "");
    }
};

// Protobuf wire pieces written out by hand, so what the device sends is not read back through
// the library's own schema.
std::string Varint(uint64_t v)
{
    // Seven bits at a time, lowest group first, with the top bit set on each byte that has another
    // after it. 1080 is 8 * 128 + 56, so it becomes b8 08. Zero skips the loop and gives the
    // single byte 00.
    std::string out;
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
    return out;
}
std::string Field(int number, const std::string& bytes)  // length-delimited
{
    // The low three bits of the tag are the wire type, here 2. Field(2, "ab") gives 12 02 61 62.
    // The length counts bytes, so nested messages and content with zero bytes go in unchanged.
    return Varint(static_cast<uint64_t>(number) << 3 | 2) + Varint(bytes.size()) + bytes;
}
// Wire type 0, so the tag is just the shifted number: Int(2, 1) gives 10 01.
std::string Int(int number, uint64_t v) { return Varint(static_cast<uint64_t>(number) << 3) + Varint(v); }
std::string Common(int32_t code, const std::string& text)
{
    // Zero and empty values are left out, as proto3 writers do, so Common(0, "fine") is just field
    // 2 and Common(0, "") is an empty string. A reader must take the missing code as 0.
    return (code != 0 ? Int(1, static_cast<uint64_t>(code)) : "") + (text.empty() ? "" : Field(2, text));
}

// Gives the payload length of the next matching message as text, or "(none)" after five seconds.
// Callers compare it with "0", so one check covers both that the request arrived and that it was
// empty.
std::string WaitRequest(devsim::DeviceSimProcess& sim, const std::string& sub_type)
{
    auto e = sim.WaitEvent("msg", 5s, [&](const auto& l) { return l.Text("sub_type") == sub_type; });
    // The event stays text: an absent message must not be mistaken for one of length zero.
    return e ? e->Text("len") : "(none)";
}

class DeviceCommandTest : public DeviceTest {};

// A link takes requests while no more than its limit are waiting.
constexpr int kPendingLimit = static_cast<int>(PBTransport::kPendingLimit) + 1;

// Every command that carries a payload, as the simulator decodes it.
TEST_F(DeviceCommandTest, CommandsReachTheDeviceWithTheirFields)
{
    auto device = Open();
    Answers answers;
    // Distinct values for each field, so a field sent in another's place fails. The quality and
    // format here go through as given; ScreenshotKeepsTheRequestedSizeInEveryOutcome covers values
    // that get replaced.
    QorPreviewParam preview{};
    preview.quality = 77;
    preview.format = 2;
    preview.width = 1280;
    preview.height = 720;
    QorSensorData sensor{};
    sensor.type = 1;
    // 1.5, -2.25 and 9.75 have exact binary forms, so their six-decimal text holds no rounding.
    // The integer accuracy 3 is expected as "3.000000", so it travels as a floating-point number.
    sensor.x = 1.5f;
    sensor.y = -2.25f;
    sensor.z = 9.75f;
    sensor.accuracy = 3;
    QorTransFileParam transfer{};
    transfer.type = 2;
    transfer.url = "http://files/a b";
    // Set apart from filename to show which of the two names the request carries: the row below
    // expects file_name to be "kept.apk".
    transfer.origin_name = "orig";
    transfer.filename = "kept.apk";
    transfer.task_id = "task-9";
    QorStreamVideoInfo video{};
    video.video_size.width = 640;
    video.video_size.height = 480;
    video.codec_id = 1;
    video.fps = 25;
    // A second struct rather than a changed first one: the rows hold references and run later, so
    // altering `video` would change both camera rows.
    QorStreamVideoInfo video_unknown = video;
    video_unknown.codec_id = 9;  // not a video type: H264
    QorStreamAudioInfo audio{};
    audio.channels = 2;
    audio.sample_rate = 48000;
    audio.samples = 960;
    // The two fallbacks have different numbers on the wire: the unknown video codec is expected as
    // type 0, the unknown audio codec as type 1.
    audio.codec_id = 99;  // not an audio type: PCM
    audio.bit_per_sample = 16;

    struct Row {
        const char* sub_type;
        std::function<int32_t()> call;
        // Only the listed keys are compared, so a row can name just the fields it is about, as the
        // second camera row does.
        std::map<std::string, std::string> fields;  // texts unhexed
    };
    // The lambdas capture by reference and run in the loop below, so the structs above must stay
    // alive and unchanged until then. Two rows share 40007; this works because each row waits for
    // its request before the next call, and WaitEvent takes the event it matches.
    const std::vector<Row> rows = {
        {"40006", [&] { return device->GetPreview(&preview, &Answers::Preview, &answers); },
         {{"format", "2"}, {"quality", "77"}, {"width", "1280"}, {"height", "720"}}},
        {"40001", [&] { return device->SendSensorData(&sensor); },
         {{"type", "1"}, {"x", "1.500000"}, {"y", "-2.250000"}, {"z", "9.750000"}, {"accuracy", "3.000000"}}},
        {"40002", [&] { return device->TransferFile(&transfer, &Answers::Common, &answers); },
         {{"type", "2"}, {"url", "http://files/a b"}, {"file_name", "kept.apk"}, {"task_id", "task-9"}}},
        {"40003", [&] { return device->AdbCommand("ls -l /sdcard", &Answers::Common, &answers); },
         {{"command", "ls -l /sdcard"}}},
        {"40005", [&] { return device->GetPackages(QOR_PACKAGE_TYPE_FRONT_PACKAGE, &Answers::Packages, &answers); },
         {{"type", "3"}}},
        {"40007", [&] { return device->SendCameraStreamInfo(&video); },
         {{"width", "640"}, {"height", "480"}, {"type", "1"}, {"fps", "25"}}},
        {"40007", [&] { return device->SendCameraStreamInfo(&video_unknown); }, {{"type", "0"}, {"fps", "25"}}},
        {"40008", [&] { return device->SendMicrophoneStreamInfo(&audio); },
         {{"channels", "2"}, {"sample_rate", "48000"}, {"samples", "960"}, {"type", "1"}, {"bits", "16"}}},
        {"40011", [&] { return device->ConfigTombstonesObservation(3); }, {{"level", "3"}}},
        {"40013", [&] { return device->SwitchSystemLocale("pt-BR"); }, {{"sys_locale", "pt-BR"}}},
        {"40021", [&] { return device->QueryTransFileTask("task-9", &Answers::Task, &answers); },
         {{"task_id", "task-9"}}},
    };
    const std::set<std::string> texts = {"url", "file_name", "task_id", "command", "sys_locale", "codec", "layout"};
    for (const auto& row : rows) {
        EXPECT_EQ(row.call(), 0) << row.sub_type;
        // "request" is the simulator's decoded view with the fields by name, while WaitRequest
        // looks at "msg", which gives the payload length.
        auto e = sim_->WaitEvent("request", 5s, [&](const auto& l) { return l.Text("sub_type") == row.sub_type; });
        ASSERT_TRUE(e) << row.sub_type;
        EXPECT_EQ(e->Text("link"), "bs") << row.sub_type;
        for (const auto& [key, value] : row.fields) {
            EXPECT_EQ(texts.count(key) ? Unhex(e->Text(key)) : e->Text(key), value) << row.sub_type << " " << key;
        }
    }
    // Those without a payload.
    const std::vector<std::pair<const char*, std::function<int32_t()>>> empty = {
        {"4", [&] { return device->KickOutOther(); }},
        {"40010", [&] { return device->GetResourceDetail(&Answers::Resource, &answers); }},
        {"40014", [&] { return device->Shake(); }},
        {"40015", [&] { return device->QueryScreen(&Answers::Screen, &answers); }},
        {"40012", [&] { return device->QueryDisk(&Answers::Disk, &answers); }},
        {"40017", [&] { return device->GetActivePackage(); }},
    };
    for (const auto& [sub_type, call] : empty) {
        EXPECT_EQ(call(), 0) << sub_type;
        EXPECT_EQ(WaitRequest(*sim_, sub_type), "0") << sub_type;
    }
    // The eight that answer, before `answers` goes out of scope.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(answers.Next()) << i;
    }
}

// Null structs and texts, and a package type outside the enum, are refused before anything leaves.
TEST_F(DeviceCommandTest, InvalidArgumentsReturn2AndSendNothing)
{
    auto device = Open();
    Answers answers;
    const uint8_t bytes[4] = {1, 2, 3, 4};
    QorVideoParam video{};
    EXPECT_EQ(device->GetPreview(nullptr, &Answers::Preview, &answers), 2);
    // The struct and the buffer are made null in turn, with the other one valid, so each check is
    // exercised on its own.
    EXPECT_EQ(device->SendCameraData(nullptr, bytes, 4), 2);
    EXPECT_EQ(device->SendCameraData(&video, nullptr, 4), 2);
    EXPECT_EQ(device->SendMicrophoneData(nullptr, bytes, 4), 2);
    EXPECT_EQ(device->TransferFile(nullptr, &Answers::Common, &answers), 2);
    EXPECT_EQ(device->AdbCommand(nullptr, &Answers::Common, &answers), 2);
    // 4 is one past the value 3 that QOR_PACKAGE_TYPE_FRONT_PACKAGE puts on the wire, and -1 tries
    // the negative side, which a check of the upper bound alone would let through.
    EXPECT_EQ(device->GetPackages(4, &Answers::Packages, &answers), 2);
    EXPECT_EQ(device->GetPackages(-1, &Answers::Packages, &answers), 2);
    EXPECT_EQ(device->SendCameraStreamInfo(nullptr), 2);
    EXPECT_EQ(device->SendMicrophoneStreamInfo(nullptr), 2);
    EXPECT_EQ(device->SendSensorData(nullptr), 2);
    EXPECT_EQ(device->SwitchSystemLocale(nullptr), 2);
    EXPECT_EQ(device->QueryTransFileTask(nullptr, &Answers::Task, &answers), 2);
    // An empty id is refused like a null one.
    EXPECT_EQ(device->QueryTransFileTask("", &Answers::Task, &answers), 2);
    Marker();
    for (const auto& e : sim_->TakeEvents("msg")) {
        EXPECT_LT(e.Number("sub_type"), 40000u) << e.Text("sub_type");
    }
    // A refused argument is reported by the return value alone; the callback must not also run.
    EXPECT_EQ(answers.Count(), 0u);
}

// A plain result: the server's CommonRes, its refusal, an empty answer, garbage and silence.
TEST_F(DeviceCommandTest, PlainResultOfEveryOutcome)
{
    // Starts before the device is opened, so it holds the log lines of each request made below,
    // from which the armed time-outs are read.
    testsupport::LogCapture log;
    auto device = Open();
    Answers answers;
    struct Row {
        std::string script;
        uint64_t code;
        std::string message;
    };
    // An empty body is success with the text "no error", while a body that cannot be parsed is
    // code 10. "code 9" makes the simulator refuse with its own text "refused". In every row
    // AdbCommand itself returns 0, and the outcome comes through the callback.
    const std::vector<Row> rows = {
        {"ok " + Hex(Common(0, "done here")), 0, "done here"},
        {"code 9", 9, "refused"},
        {"empty", 0, "no error"},
        {"garble", 10, "Parse CommonRes error"},
    };
    for (const auto& row : rows) {
        sim_->Command("answer 40003 " + row.script);
        EXPECT_EQ(device->AdbCommand("id", &Answers::Common, &answers), 0);
        auto a = answers.Next();
        ASSERT_TRUE(a) << row.script;
        EXPECT_EQ(a->code, row.code) << row.script;
        EXPECT_EQ(a->message, row.message) << row.script;
        EXPECT_EQ(a->message_length, static_cast<int32_t>(row.message.size())) << row.script;
    }
    // Silence: code 6 after the command's 1000 ms, armed as such on the link's loop (each of the
    // answered ones above was armed so too). Never before it: a load only makes the answer later.
    sim_->Command("answer 40003 silent");
    // Read before the call, so the measured wait cannot come out shorter than the real one because
    // of a delay between the two lines.
    const auto start = Clock::now();
    device->AdbCommand("id", &Answers::Common, &answers);
    auto a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 6u);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(a->at - start).count();
    EXPECT_GE(waited, 950);  // the loop's timers count from its cached time
    // Five requests were made, four answered and one silent, so five entries of 1000 are expected.
    // The exact armed value also catches a time-out that is too long, which the lower bound above
    // cannot.
    EXPECT_EQ(ArmedTimeoutsMs(log, "DEVICE_TYPE_ADB_COMMAND"), std::vector<int64_t>(rows.size() + 1, 1000));
    // One, for the silent request: the four answered ones must not have run into their timers as
    // well.
    EXPECT_EQ(TimedOut(log, "DEVICE_TYPE_ADB_COMMAND"), 1u);
}

// The typed queries: the server's struct, its refusal with its text, a code-0 answer that does not
// parse (code 10, no struct) and silence (6, no struct).
TEST_F(DeviceCommandTest, TypedQueriesOfEveryOutcome)
{
    auto device = Open();
    Answers answers;
    // Each query goes through success, refusal and garbage in turn. The success bodies leave out
    // the CommonRes in field 1, so they also show that a missing one counts as code 0.
    struct Query {
        const char* sub_type;
        std::function<int32_t()> call;
        std::string success_hex;
        std::string success_detail;
        std::string parse_error;
    };
    // The screen size sits in a nested message in field 2, while the disk and resource values are
    // fields of the answer itself. In the disk bytes 1d is field 3 with wire type 5, a 32-bit
    // value. The explicit length 5 is needed because the literal holds zero bytes, at which a
    // plain conversion to std::string would stop.
    const std::vector<Query> queries = {
        {"40015", [&] { return device->QueryScreen(&Answers::Screen, &answers); },
         Hex(Field(2, Int(1, 1080) + Int(2, 2400))), "1080x2400", "Parse QueryScreenRes error"},
        {"40012", [&] { return device->QueryDisk(&Answers::Disk, &answers); },
         // alarm true, available 2.5f (0x40200000, little endian)
         Hex(Int(2, 1) + std::string("\x1d\x00\x00\x20\x40", 5)), "alarm=1 available=2.500000",
         "Parse QueryDiskRes error"},
        {"40010", [&] { return device->GetResourceDetail(&Answers::Resource, &answers); },
         Hex(Int(2, 4096) + Int(3, 1024) + Int(4, 65536) + Int(5, 300)), "4096/1024/65536/300",
         "Parse ResourceDetailRes error"},
    };
    for (const auto& q : queries) {
        sim_->Command(std::string("answer ") + q.sub_type + " ok " + q.success_hex);
        EXPECT_EQ(q.call(), 0);
        auto a = answers.Next();
        ASSERT_TRUE(a) << q.sub_type;
        EXPECT_EQ(a->code, 0u) << q.sub_type;
        EXPECT_TRUE(a->has_result) << q.sub_type;
        EXPECT_EQ(a->detail, q.success_detail) << q.sub_type;

        // The script word is still "ok": the refusal lies in the body, in the answer's CommonRes
        // field. The query has to read its code and text from there.
        sim_->Command(std::string("answer ") + q.sub_type + " ok " + Hex(Field(1, Common(4, "no such device"))));
        q.call();
        a = answers.Next();
        ASSERT_TRUE(a) << q.sub_type;
        EXPECT_EQ(a->code, 4u) << q.sub_type;
        EXPECT_EQ(a->message, "no such device") << q.sub_type;
        EXPECT_EQ(a->message_length, 14) << q.sub_type;

        // The same bytes-to-struct step fails for each query, but the text names the message type,
        // so each row brings its own parse_error.
        sim_->Command(std::string("answer ") + q.sub_type + " garble");
        q.call();
        a = answers.Next();
        ASSERT_TRUE(a) << q.sub_type;
        EXPECT_EQ(a->code, 10u) << q.sub_type;
        EXPECT_EQ(a->message, q.parse_error) << q.sub_type;
        EXPECT_FALSE(a->has_result) << q.sub_type;
    }
}

// Each request's own time-out, scaled down through the seam: one that fired at twice its time
// (or at another row's) fails.
TEST_F(DeviceCommandTest, EachRequestTimesOutAfterItsOwnTime)
{
    testsupport::LogCapture log;
    auto device = Open();
    Answers answers;
    constexpr uint64_t kDivisor = 100;
    // Must come before the requests, as it changes the time each one is armed with. The install's
    // 240000 ms becomes 2400, which keeps the whole table down to a few seconds.
    Device::SetTimeoutDivisorForTest(kDivisor);
    QorPreviewParam preview{};
    preview.width = 1280;
    preview.height = 720;
    preview.format = 2;
    // With timeout_ms left at zero the type decides: 240000 ms for type 1 and 60000 ms for type 0.
    // The third struct is of type 1 as well but names 7500 ms, so it shows that a given time
    // replaces the default of its type.
    QorTransFileParam install{};
    install.type = 1;
    install.url = "u";
    QorTransFileParam fetch{};
    fetch.type = 0;
    fetch.url = "u";
    QorTransFileParam own{};
    own.type = 1;
    own.url = "u";
    own.timeout_ms = 7500;
    struct Row {
        const char* name;
        const char* sub_type;
        std::function<int32_t()> call;
        uint64_t timeout_ms;
        // The preview row expects the requested 1280x720 but format 0, though format 2 was asked
        // for: without an image the format is not echoed. The task row expects the id back with
        // all else zero.
        std::string detail;  // what the callback carries besides the code
    };
    const std::vector<Row> rows = {
        {"install", "40002", [&] { return device->TransferFile(&install, &Answers::Common, &answers); }, 240000, ""},
        {"fetch", "40002", [&] { return device->TransferFile(&fetch, &Answers::Common, &answers); }, 60000, ""},
        {"own", "40002", [&] { return device->TransferFile(&own, &Answers::Common, &answers); }, 7500, ""},
        {"preview", "40006", [&] { return device->GetPreview(&preview, &Answers::Preview, &answers); }, 15000,
         "format=0 1280x720 data=(null) size=0 rot=0/0"},
        {"screen", "40015", [&] { return device->QueryScreen(&Answers::Screen, &answers); }, 5000, ""},
        {"task", "40021", [&] { return device->QueryTransFileTask("t1", &Answers::Task, &answers); }, 5000,
         "task=t1 state=0 dl=0 pct=0.000000 inst=0"},
    };
    for (const auto& row : rows) {
        sim_->Command(std::string("answer ") + row.sub_type + " silent");
        const auto start = Clock::now();
        EXPECT_EQ(row.call(), 0) << row.name;
        auto a = answers.Next();
        ASSERT_TRUE(a) << row.name;
        EXPECT_EQ(a->code, 6u) << row.name;
        EXPECT_EQ(a->detail, row.detail) << row.name;
        // For the row "own" this is 7500 / 100 = 75.
        const auto expected = static_cast<int64_t>(row.timeout_ms / kDivisor);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(a->at - start).count();
        // Ten milliseconds of slack for a timer that counts from the loop's cached time. There is
        // no upper bound here, since load can delay an answer; a too long time-out is caught by
        // the armed values below.
        EXPECT_GE(waited, expected - 10) << row.name;
    }
    // When each was to be given up on, as its link armed it: the rows' own times, in their order.
    EXPECT_THAT(ArmedTimeoutsMs(log, "DEVICE_TYPE_TRANSFER_FILE"), ElementsAre(2400, 600, 75));
    // 15000 / 100 for the screenshot, then 5000 / 100 for the two queries.
    EXPECT_THAT(ArmedTimeoutsMs(log, "DEVICE_TYPE_SCREEN_CAP"), ElementsAre(150));
    EXPECT_THAT(ArmedTimeoutsMs(log, "DEVICE_TYPE_QUEUE_SCREEN"), ElementsAre(50));
    EXPECT_THAT(ArmedTimeoutsMs(log, "DEVICE_TYPE_QUERY_TRANSFILE"), ElementsAre(50));
}

// The answer carries no width or height, so the callback's size has to be kept from the request,
// through success, refusal and garbage alike.
TEST_F(DeviceCommandTest, ScreenshotKeepsTheRequestedSizeInEveryOutcome)
{
    auto device = Open();
    Answers answers;
    QorPreviewParam preview{};
    preview.quality = 1;  // out of range: 100
    preview.format = 7;   // not a format: jpeg
    preview.width = 1280;
    preview.height = 720;
    // format png, content "IMG\0x", rotation 1, pic_rotation 3
    const std::string image("IMG\0x", 5);
    sim_->Command("answer 40006 ok " +
                  Hex(Field(1, Common(0, "fine")) + Int(2, 2) + Field(3, image) + Int(4, 1) + Int(5, 3)));
    EXPECT_EQ(device->GetPreview(&preview, &Answers::Preview, &answers), 0);
    auto e = sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "40006"; });
    ASSERT_TRUE(e);
    // The bad format and quality are replaced before sending, not refused: the call above returned
    // 0.
    EXPECT_EQ(e->Text("format"), "0");
    EXPECT_EQ(e->Text("quality"), "100");
    auto a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 0u);
    EXPECT_EQ(a->message, "fine");
    // Format 2 comes from the answer, although the request went out with 0: on success the
    // callback reports what the server produced.
    EXPECT_EQ(a->detail, "format=2 1280x720 data=" + image + " size=5 rot=1/3");

    sim_->Command("answer 40006 ok " + Hex(Field(1, Common(5, "busy"))));
    device->GetPreview(&preview, &Answers::Preview, &answers);
    a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 5u);
    EXPECT_EQ(a->message, "busy");
    // With no image in the answer the format, size and rotations fall back to zero and the data is
    // null, but the requested 1280x720 stays.
    EXPECT_EQ(a->detail, "format=0 1280x720 data=(null) size=0 rot=0/0");

    sim_->Command("answer 40006 garble");
    device->GetPreview(&preview, &Answers::Preview, &answers);
    a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 10u);
    // Unlike the plain and typed queries, a screenshot that cannot be parsed gives code 10 with an
    // empty message.
    EXPECT_EQ(a->message, "");
    EXPECT_EQ(a->detail, "format=0 1280x720 data=(null) size=0 rot=0/0");
}

TEST_F(DeviceCommandTest, PackageListOfEveryOutcome)
{
    auto device = Open();
    Answers answers;
    const std::string list = "com.a.b;com.c.d";
    struct Row {
        std::string script;
        uint64_t code;
        std::string message;
        std::string detail;
    };
    // The first row has no CommonRes, so the message is empty, not "no error" as with an empty
    // plain answer. The second sends content together with a refusal: the callback must drop
    // "partial" and pass null with length 0.
    const std::vector<Row> rows = {
        {"ok " + Hex(Int(2, 1) + Field(3, list)), 0, "", list + " 15"},
        {"ok " + Hex(Field(1, Common(8, "denied")) + Field(3, "partial")), 8, "denied", "(null) 0"},
        {"garble", 10, "Parse GetInstalledPackageRes error", "(null) 0"},
    };
    for (const auto& row : rows) {
        sim_->Command("answer 40005 " + row.script);
        EXPECT_EQ(device->GetPackages(QOR_PACKAGE_TYPE_PACKAGE, &Answers::Packages, &answers), 0);
        auto a = answers.Next();
        ASSERT_TRUE(a) << row.script;
        EXPECT_EQ(a->code, row.code) << row.script;
        EXPECT_EQ(a->message, row.message) << row.script;
        EXPECT_EQ(a->detail, row.detail) << row.script;
    }
    // A transport failure: no content.
    sim_->Command("answer 40005 silent");
    // No answer arrives to be parsed here, yet the callback must give the same null content and
    // zero length as a refusal does.
    device->GetPackages(QOR_PACKAGE_TYPE_PACKAGE, &Answers::Packages, &answers);
    auto a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 6u);
    EXPECT_EQ(a->detail, "(null) 0");
}

TEST_F(DeviceCommandTest, TransferTaskStatusOfEveryOutcome)
{
    auto device = Open();
    Answers answers;
    // state 2, download_time 1234, download_percent 0.5 (double), install_time 7
    const std::string half("\x21\x00\x00\x00\x00\x00\x00\xe0\x3f", 9);
    sim_->Command("answer 40021 ok " + Hex(Int(2, 2) + Int(3, 1234) + half + Int(5, 7)));
    EXPECT_EQ(device->QueryTransFileTask("task-1", &Answers::Task, &answers), 0);
    auto a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 0u);
    EXPECT_EQ(a->detail, "task=task-1 state=2 dl=1234 pct=0.500000 inst=7");

    // The answer holds a refusal and a state at once. Unlike the package list, the values that
    // came with the refusal are passed on: state 5 is expected next to code 11.
    sim_->Command("answer 40021 ok " + Hex(Field(1, Common(11, "unknown task")) + Int(2, 5)));
    device->QueryTransFileTask("task-2", &Answers::Task, &answers);
    a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 11u);
    EXPECT_EQ(a->message, "unknown task");
    // None of the scripted bodies holds a task id, so the id in the callback has to come from the
    // request.
    EXPECT_EQ(a->detail, "task=task-2 state=5 dl=0 pct=0.000000 inst=0");

    sim_->Command("answer 40021 garble");
    device->QueryTransFileTask("task-3", &Answers::Task, &answers);
    a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 10u);
    EXPECT_EQ(a->message, "Parse QueryTransFileRes error");
    // The message could not be parsed, so every value is zero, but the caller can still tell which
    // task the failure belongs to.
    EXPECT_EQ(a->detail, "task=task-3 state=0 dl=0 pct=0.000000 inst=0");
}

// GetActivePackage takes no callback: its result comes as a notify of the device, recorded in
// `calls_`. An answer without a package name therefore has nowhere to be reported.
TEST_F(DeviceCommandTest, ActivePackageReachesTheNotifyAndAnEmptyAnswerNothing)
{
    auto device = Open();
    sim_->Command("answer 40017 ok " + Hex(Field(1, "com.game.x")));
    EXPECT_EQ(device->GetActivePackage(), 0);
    // The trailing number is the length passed with the name: "com.game.x" has ten characters.
    ASSERT_TRUE(calls_.WaitFor("package com.game.x 10"));
    // Empty, garbled and refused answers in turn. Each call still returns 0, since that only says
    // the request was taken.
    sim_->Command("answer 40017 empty");
    EXPECT_EQ(device->GetActivePackage(), 0);
    sim_->Command("answer 40017 garble");
    EXPECT_EQ(device->GetActivePackage(), 0);
    sim_->Command("answer 40017 code 3");
    EXPECT_EQ(device->GetActivePackage(), 0);
    EXPECT_EQ(WaitRequest(*sim_, "40017"), "0");
    Marker();
    // Still the one notify from the first answer; a notify with an empty name would not match this
    // prefix and is not what is counted here.
    EXPECT_EQ(calls_.Count("package com"), 1u);
}

// The rename as a shell runs it: "rename" and "am" as functions that print their arguments, one
// per line, so each quoted path must arrive as exactly one argument, unchanged.
std::string RunUnderShell(const std::string& command)
{
    // "$@" in quotes keeps each argument whole, so a path that the shell split or expanded would
    // print as extra or altered brackets. Defining both names as functions also means that no real
    // rename or am is run.
    const std::string script = "rename() { for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; }\n"
                               "am() { printf 'am'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; }\n" +
                               command + "\n";
    const std::string path = ::testing::TempDir() + "/rename_test.sh";
    {
        // The command goes into a file and not onto a `sh -c` line, which would need a second
        // layer of quoting and blur what is tested. The file is closed before the shell starts, so
        // its buffered text is on disk by then.
        FILE* f = std::fopen(path.c_str(), "w");
        std::fwrite(script.data(), 1, script.size(), f);
        std::fclose(f);
    }
    FILE* pipe = ::popen(("/bin/sh " + path).c_str(), "r");
    std::string out;
    char buffer[512];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        // Appended by count, since fread does not terminate the buffer and output can be longer
        // than one 512-byte block.
        out.append(buffer, n);
    }
    ::pclose(pipe);
    return out;
}

TEST(GenerateRenameCmdTest, NamesArriveIntactUnderAShell)
{
    const std::string dir = "/storage/emulated/0/Download/";
    // From harmless to hostile: spaces and a single quote, then command substitution, a separator,
    // a newline and both kinds of quotes. The newline must come out inside its brackets as part of
    // the one argument.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"plain.apk", "kept.apk"},
        {"it's a file.apk", "with space.apk"},
        {"$(touch /tmp/x)`id`;rm -rf x", "new\nline'';\"q\".apk"},
    };
    for (const auto& [origin, file] : names) {
        const std::string cmd = GenerateRenameCmd(origin.c_str(), file.c_str());
        ASSERT_EQ(cmd.rfind("rename ", 0), 0u);
        const std::string scan = "am [broadcast] [-a] [android.intent.action.MEDIA_SCANNER_SCAN_FILE] [-d] ";
        // The rename gets the old and the new path as two arguments, then each path gets its own
        // media scan, old one first. Comparing the full output also rules out any further command.
        EXPECT_EQ(RunUnderShell(cmd), "[" + dir + origin + "]\n[" + dir + file + "]\n" + scan + "[file:" + dir +
                                          origin + "]\n" + scan + "[file:" + dir + file + "]\n")
            << cmd;
    }
    // Pins the exact text, as the device's own shell gets it. A single quote cannot be escaped
    // inside single quotes, so it's written as '\'': close the quoting, add an escaped quote, open
    // it again.
    EXPECT_EQ(GenerateRenameCmd("it's", "b"),
              "rename '/storage/emulated/0/Download/it'\\''s' '/storage/emulated/0/Download/b'"
              ";am broadcast -a android.intent.action.MEDIA_SCANNER_SCAN_FILE -d "
              "'file:/storage/emulated/0/Download/it'\\''s'"
              ";am broadcast -a android.intent.action.MEDIA_SCANNER_SCAN_FILE -d 'file:/storage/emulated/0/Download/b'");
    // With either name null or empty there is nothing to rename, and the result is an empty
    // string, not a command with half its arguments.
    EXPECT_EQ(GenerateRenameCmd(nullptr, "b"), "");
    EXPECT_EQ(GenerateRenameCmd("a", nullptr), "");
    EXPECT_EQ(GenerateRenameCmd("", "b"), "");
    EXPECT_EQ(GenerateRenameCmd("a", ""), "");
}

// On a server older than 1.0.0.18 a successful transfer is followed by the rename, and the
// caller hears the rename's result, once, in place of the transfer's.
TEST_F(DeviceCommandTest, OldServerRenamesAfterTransferAndReportsTheRenamesResult)
{
    // Set before Open, so the device meets this version from the start of its link.
    sim_->Command("version 1.0.0.17");
    auto device = Open();
    Answers answers;
    QorTransFileParam param{};
    param.type = 0;
    param.url = "http://f";
    // The quote in the name carries the shell quoting through the whole path, from the parameters
    // to the command the simulator receives.
    param.origin_name = "o'ne";
    param.filename = "two";
    struct Row {
        std::string rename_answer;
        uint64_t code;
        // Empty means that just a non-zero code is required. The 0 in the silent row is then a
        // filler and is not compared.
        std::optional<std::string> message;
    };
    const std::vector<Row> rows = {
        {"ok " + Hex(Common(0, "renamed")), 0, "renamed"},
        {"ok " + Hex(Common(5, "no such file")), 5, "no such file"},
        {"garble", 10, "Parse CommonRes error"},
        {"silent", 0, std::nullopt},  // the rename's own time-out
    };
    // This text must not reach the caller in the four rounds below; hearing "fetched" there would
    // mean the transfer's result was reported instead of the rename's.
    sim_->Command("answer 40002 ok " + Hex(Common(0, "fetched")));
    for (const auto& row : rows) {
        // Scripted before the transfer starts, because the device sends the rename by itself as
        // soon as the transfer's answer is in.
        sim_->Command("answer 40003 " + row.rename_answer);
        EXPECT_EQ(device->TransferFile(&param, &Answers::Common, &answers), 0);
        auto e = sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "40003"; });
        ASSERT_TRUE(e) << row.rename_answer;
        // The command is built from the same two names as the parameters hold, so the wire must
        // carry exactly what GenerateRenameCmd gives.
        EXPECT_EQ(Unhex(e->Text("command")), GenerateRenameCmd("o'ne", "two"));
        auto a = answers.Next();
        ASSERT_TRUE(a) << row.rename_answer;
        if (row.message) {
            EXPECT_EQ(a->code, row.code) << row.rename_answer;
            EXPECT_EQ(a->message, *row.message) << row.rename_answer;
        } else {
            EXPECT_NE(a->code, 0u) << row.rename_answer;
        }
    }
    // A failed transfer: no rename, its failure reported.
    sim_->Command("answer 40002 code 6");
    device->TransferFile(&param, &Answers::Common, &answers);
    auto a = answers.Next();
    ASSERT_TRUE(a);
    // This 6 is the server's refusal code from the script, not the time-out code 6 the device
    // gives for silence.
    EXPECT_EQ(a->code, 6u);
    // No rename for an install or a missing name.
    sim_->Command("answer 40002 ok " + Hex(Common(0, "fetched")));
    // Each copy changes one thing from the parameters that did cause a rename above, so each shows
    // that one condition alone is enough to stop it.
    QorTransFileParam install = param;
    install.type = 1;
    QorTransFileParam unnamed = param;
    unnamed.filename = nullptr;
    device->TransferFile(&install, &Answers::Common, &answers);
    device->TransferFile(&unnamed, &Answers::Common, &answers);
    ASSERT_TRUE(answers.Next());
    ASSERT_TRUE(answers.Next());
    Marker();
    // The wait is zero, so this looks just at what has already been logged. The four earlier
    // renames do not count, since the loop took their events.
    EXPECT_FALSE(sim_->WaitEvent("request", 0ms, [](const auto& l) { return l.Text("sub_type") == "40003"; }));
    std::this_thread::sleep_for(100ms);
    // Four from the rename rounds, one from the failed transfer and two without a rename. A
    // transfer whose own result was reported besides the rename's would raise this.
    EXPECT_EQ(answers.Count(), 7u);

    // The task query is not known to this server: reported once, through the callback.
    EXPECT_EQ(device->QueryTransFileTask("t", &Answers::Task, &answers), 0);
    a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 10009u);
    EXPECT_EQ(a->message, "protocol not support");
    EXPECT_EQ(a->message_length, 20);
    EXPECT_FALSE(a->has_result);
}

// The version is left at the simulator's default. The type is 0 and both names are set, which on
// the older server leads to a rename, so the version is what makes the difference.
TEST_F(DeviceCommandTest, NewServerSendsNoRename)
{
    auto device = Open();
    Answers answers;
    QorTransFileParam param{};
    param.url = "http://f";
    param.origin_name = "one";
    param.filename = "two";
    sim_->Command("answer 40002 ok " + Hex(Common(0, "fetched")));
    EXPECT_EQ(device->TransferFile(&param, &Answers::Common, &answers), 0);
    auto a = answers.Next();
    ASSERT_TRUE(a);
    // The transfer's own text, since no rename follows to replace it.
    EXPECT_EQ(a->message, "fetched");
    Marker();
    EXPECT_FALSE(sim_->WaitEvent("request", 0ms, [](const auto& l) { return l.Text("sub_type") == "40003"; }));
}

TEST_F(DeviceCommandTest, CameraAndMicrophoneFramesFollowTheirHeadsByteExact)
{
    auto device = Open();
    sim_->Command("trace on");
    QorVideoParam video{};
    video.timestamp = 123456;
    QorAudioParam audio{};
    audio.timestamp = 654321;
    // The bytes include zeros, ff and a start-code-like run, so text handling or a sign extension
    // on the way would change the hex. The two buffers differ in length, 8 and 3, which is how the
    // waits below tell the frames apart.
    const uint8_t v[] = {0, 0, 0, 1, 0x65, 0xff, 0x00, 0x7f};
    const uint8_t m[] = {0xf8, 0x01, 0x02};
    EXPECT_EQ(device->SendCameraData(&video, v, sizeof(v)), 0);
    EXPECT_EQ(device->SendMicrophoneData(&audio, m, sizeof(m)), 0);
    // Head and content arrive separately: the head is logged as a "msg" with its sub type, the
    // bytes as a "frame" of their own.
    const auto head_v = sim_->WaitEvent("msg", 5s, [](const auto& l) { return l.Text("sub_type") == "20002"; });
    ASSERT_TRUE(head_v);
    EXPECT_EQ(head_v->Text("type"), "2");
    auto f = sim_->WaitEvent("frame", 5s, [](const auto& l) { return l.Has("hex") && l.Text("len") == "8"; });
    ASSERT_TRUE(f);
    // Two adjacent literals that the compiler joins into one.
    EXPECT_EQ(f->Text("hex"), "00000001" "65ff007f");
    const auto head_a = sim_->WaitEvent("msg", 5s, [](const auto& l) { return l.Text("sub_type") == "20003"; });
    ASSERT_TRUE(head_a);
    f = sim_->WaitEvent("frame", 5s, [](const auto& l) { return l.Has("hex") && l.Text("len") == "3"; });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Text("hex"), "f80102");
}

// The failure table through these calls: no ready link (7 for the answerless commands, the
// others wait and time out), and after Close 10009 with nothing sent and no callback.
TEST_F(DeviceCommandTest, NoReadyLinkAndClosedDevice)
{
    testsupport::LogCapture log;
    auto device = Open();
    Answers answers;
    QorStreamVideoInfo video{};
    QorStreamAudioInfo audio{};
    // Keeps the link from coming back, so the calls below find none ready.
    sim_->Command("kcp off");
    // Moves the device's clock forward 8100 ms, past the session's dead time, without really
    // waiting for it.
    offset_->fetch_add(8100);
    // The loss must have been noticed before the calls are made; until then the link would still
    // count as ready and they would not return 7.
    ASSERT_TRUE(calls_.WaitFor("exception 9001"));
    EXPECT_EQ(device->KickOutOther(), 7);
    EXPECT_EQ(device->Shake(), 7);
    EXPECT_EQ(device->SwitchSystemLocale("en"), 7);
    EXPECT_EQ(device->ConfigTombstonesObservation(1), 7);
    EXPECT_EQ(device->SendCameraStreamInfo(&video), 7);
    EXPECT_EQ(device->SendMicrophoneStreamInfo(&audio), 7);
    // A command with a callback is accepted without a ready link and returns 0. Its time-out runs
    // meanwhile, so the caller gets 6 after 1000 ms and not 7.
    EXPECT_EQ(device->AdbCommand("id", &Answers::Common, &answers), 0);
    auto a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 6u);
    EXPECT_THAT(ArmedTimeoutsMs(log, "DEVICE_TYPE_ADB_COMMAND"), ElementsAre(1000));

    device->Close(false);
    // Non-null structs, so that 10009 cannot be confused with the 2 that null arguments give.
    QorPreviewParam preview{};
    QorTransFileParam transfer{};
    QorSensorData sensor{};
    const std::vector<std::function<int32_t()>> calls = {
        [&] { return device->KickOutOther(); },
        [&] { return device->GetPreview(&preview, &Answers::Preview, &answers); },
        [&] { return device->TransferFile(&transfer, &Answers::Common, &answers); },
        [&] { return device->AdbCommand("id", &Answers::Common, &answers); },
        [&] { return device->GetPackages(1, &Answers::Packages, &answers); },
        [&] { return device->SendCameraStreamInfo(&video); },
        [&] { return device->SendMicrophoneStreamInfo(&audio); },
        [&] { return device->SendSensorData(&sensor); },
        [&] { return device->GetResourceDetail(&Answers::Resource, &answers); },
        [&] { return device->ConfigTombstonesObservation(1); },
        [&] { return device->SwitchSystemLocale("en"); },
        [&] { return device->Shake(); },
        [&] { return device->QueryScreen(&Answers::Screen, &answers); },
        [&] { return device->QueryDisk(&Answers::Disk, &answers); },
        [&] { return device->QueryTransFileTask("t", &Answers::Task, &answers); },
        [&] { return device->GetActivePackage(); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i](), 10009) << i;
    }
    std::this_thread::sleep_for(200ms);
    // The one answer is the AdbCommand made before Close. The calls made afterwards report through
    // their return value and must leave their callbacks alone.
    EXPECT_EQ(answers.Count(), 1u);
}

// Past the link's limit of pending requests a query is refused at once with 10011; closing the
// device cancels those still waiting with 10014, each callback called once.
TEST_F(DeviceCommandTest, FullQueueRefusesAndCloseCancels)
{
    auto device = Open();
    Answers answers;
    // No answer frees a place in the queue, so the calls pile up until the limit is met.
    sim_->Command("answer 40015 silent");
    // Must be larger than kPendingLimit, or no call would be refused and the first loop of waits
    // would not run.
    constexpr int kCalls = 14;
    for (int i = 0; i < kCalls; ++i) {
        // The refused calls return 0 as well; 10011 comes through the callback.
        EXPECT_EQ(device->QueryScreen(&Answers::Screen, &answers), 0);
    }
    std::map<uint64_t, int> codes;
    std::vector<uint64_t> order;
    // The refusals are collected before Close, which shows that they come at once. The two-second
    // wait is well under the 5000 ms time-out of QueryScreen, so a waiting query cannot end by its
    // timer here instead.
    for (int i = 0; i < kCalls - kPendingLimit; ++i) {
        auto a = answers.Next(2s);
        ASSERT_TRUE(a);
        order.push_back(a->code);
    }
    device->Close(true);
    for (int i = 0; i < kPendingLimit; ++i) {
        auto a = answers.Next(2s);
        ASSERT_TRUE(a);
        order.push_back(a->code);
    }
    for (const auto code : order) {
        // Counted by code, so the order of the callbacks is not part of the check; `order` is kept
        // for the failure message.
        ++codes[code];
    }
    EXPECT_EQ(codes[10011], kCalls - kPendingLimit) << ::testing::PrintToString(order);
    EXPECT_EQ(codes[10014], kPendingLimit) << ::testing::PrintToString(order);
    std::this_thread::sleep_for(100ms);
    // 14 calls and 14 callbacks: with the two counts above this rules out a second callback for
    // any of them.
    EXPECT_EQ(answers.Count(), static_cast<size_t>(kCalls));
}

// A link that no factory could make: every answered call hears 10009 "not find select
// transport" once, with what its callback keeps in every outcome; the answerless commands return
// 7 and input stays fire-and-forget.
TEST_F(DeviceCommandTest, NoLinkToCarryARequestIs10009)
{
    auto device = Make();
    // Make instead of Open, because the empty factory has to be in place before Init, which starts
    // the device.
    device->SetTransportFactory(TransportFactory{});
    device->Init();
    Answers answers;
    QorPreviewParam preview{};
    preview.width = 1280;
    preview.height = 720;
    QorTransFileParam transfer{};
    transfer.url = "u";
    struct Row {
        const char* name;
        std::function<int32_t()> call;
        std::string detail;
    };
    // One row for each shape of callback detail: those with no struct on failure, the null
    // content, and the size kept from the request.
    const std::vector<Row> rows = {
        {"screen", [&] { return device->QueryScreen(&Answers::Screen, &answers); }, ""},
        {"adb", [&] { return device->AdbCommand("id", &Answers::Common, &answers); }, ""},
        {"transfer", [&] { return device->TransferFile(&transfer, &Answers::Common, &answers); }, ""},
        {"packages", [&] { return device->GetPackages(1, &Answers::Packages, &answers); }, "(null) 0"},
        {"preview", [&] { return device->GetPreview(&preview, &Answers::Preview, &answers); },
         "format=0 1280x720 data=(null) size=0 rot=0/0"},
        {"ime", [&] { return device->QueryIme(&Answers::Ime, &answers); }, "show=0 package=(null) active=0"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.call(), 0) << row.name;
        auto a = answers.Next(2s);
        ASSERT_TRUE(a) << row.name;
        EXPECT_EQ(a->code, 10009u) << row.name;
        EXPECT_EQ(a->message, "not find select transport") << row.name;
        // 25 is the length of "not find select transport".
        EXPECT_EQ(a->message_length, 25) << row.name;
        EXPECT_EQ(a->detail, row.detail) << row.name;
    }
    EXPECT_EQ(device->KickOutOther(), 7);
    EXPECT_EQ(device->Shake(), 7);
    QorTouchEvent touch{};
    // Input has no callback and returns 0 even though it goes nowhere, unlike KickOutOther and
    // Shake. GetActivePackage below does the same.
    EXPECT_EQ(device->SendTouchEvent(&touch), 0);
    EXPECT_EQ(device->GetActivePackage(), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(answers.Count(), rows.size());
    EXPECT_TRUE(sim_->TakeEvents("msg").empty());
}

// The parameter is the kind of link the device is opened with: 2 is KCP, 1 is WebSocket.
class DeviceLinkLoss : public DeviceTest, public ::testing::WithParamInterface<int32_t> {};

// The device takes the request and loses the link that carried it: 7 "network error!" at the
// loss (not at the request's time-out), once, with what each callback keeps; a request made
// after the loss waits for the link that comes back and is answered there.
TEST_P(DeviceLinkLoss, ARequestThatLeftBeforeTheLinkWasLostGets7)
{
    testsupport::LogCapture log;
    const int32_t transport = GetParam();
    auto device = Open(transport);
    Answers answers;
    QorPreviewParam preview{};
    preview.width = 1280;
    preview.height = 720;
    struct Row {
        const char* sub_type;
        std::function<int32_t()> call;
        std::string detail;
    };
    // Each row loses the link once, so from the second row on the request may be made while the
    // link is still coming back and has to wait for it.
    const std::vector<Row> rows = {
        {"40015", [&] { return device->QueryScreen(&Answers::Screen, &answers); }, ""},
        {"40003", [&] { return device->AdbCommand("id", &Answers::Common, &answers); }, ""},
        {"40006", [&] { return device->GetPreview(&preview, &Answers::Preview, &answers); },
         "format=0 1280x720 data=(null) size=0 rot=0/0"},
        {"40021", [&] { return device->QueryTransFileTask("t7", &Answers::Task, &answers); },
         "task=t7 state=0 dl=0 pct=0.000000 inst=0"},
        {"10008", [&] { return device->QueryIme(&Answers::Ime, &answers); }, "show=0 package=(null) active=0"},
    };
    for (const auto& row : rows) {
        // The simulator takes the request and then drops the link in place of answering.
        sim_->Command(std::string("answer ") + row.sub_type + " dropped");
        EXPECT_EQ(row.call(), 0) << row.sub_type;
        // The request must have arrived before the clock is moved below. Otherwise the link could
        // die with the request still unsent, which is the case that waits for the next link and
        // not the one that gets 7.
        ASSERT_TRUE(sim_->WaitEvent("dropped", 5s, [&](const auto& l) { return l.Text("sub_type") == row.sub_type; }))
            << row.sub_type;
        // A KCP session ends when it has been quiet for its dead time, so the clock is moved on;
        // the WebSocket case needs no such step.
        if (transport == kKcp) {
            offset_->fetch_add(8100);  // the session's dead time passes
        }
        auto a = answers.Next();
        ASSERT_TRUE(a) << row.sub_type;
        EXPECT_EQ(a->code, 7u) << row.sub_type;
        EXPECT_EQ(a->message, "network error!") << row.sub_type;
        EXPECT_EQ(a->message_length, 14) << row.sub_type;
        EXPECT_EQ(a->detail, row.detail) << row.sub_type;
        sim_->Command(std::string("answer ") + row.sub_type + " default");
    }
    sim_->Command("answer 40015 ok " + Hex(Field(2, Int(1, 720) + Int(2, 1280))));
    // Returns 0 whether or not the link is back yet; the code 0 below shows that the request
    // reached the new one.
    EXPECT_EQ(device->QueryScreen(&Answers::Screen, &answers), 0);
    auto a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 0u);
    EXPECT_EQ(a->detail, "720x1280");
    Marker();
    // Five lost requests and the one that was answered.
    EXPECT_EQ(answers.Count(), rows.size() + 1);
    // The loss, not a timer, ended each: no link gave a request up at its time-out.
    EXPECT_THAT(log.Matching({" timeout ("}), IsEmpty());
}

// The lambda turns the number into the test's name, so a failure reads Kcp or WebSocket.
INSTANTIATE_TEST_SUITE_P(Kinds, DeviceLinkLoss, ::testing::Values(2, 1),
                         [](const auto& info) { return info.param == 1 ? "WebSocket" : "Kcp"; });

// An answer the device holds back: released inside the time-out it is the answer; released after
// the time-out, or to a link lost meanwhile, the caller has had its one outcome and hears nothing
// more.
TEST_F(DeviceCommandTest, HeldAnswersCountOnlyWhileTheirRequestWaits)
{
    testsupport::LogCapture log;
    auto device = Open();
    Answers answers;
    // The simulator keeps this answer back until "release", which lets the test choose the moment
    // relative to the time-out.
    sim_->Command("answer 40015 held " + Hex(Field(2, Int(1, 1080) + Int(2, 2400))));
    EXPECT_EQ(device->QueryScreen(&Answers::Screen, &answers), 0);
    ASSERT_EQ(WaitRequest(*sim_, "40015"), "0");
    // No outcome yet: the request has arrived but its 5000 ms are not over, so it must still be
    // waiting.
    EXPECT_FALSE(answers.Next(300ms));
    EXPECT_EQ(sim_->Command("release 40015").text, "ok release sent=1 gone=0");
    auto a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 0u);
    EXPECT_EQ(a->detail, "1080x2400");

    // Past the time-out (500 ms through the seam).
    Device::SetTimeoutDivisorForTest(10);
    const auto start = Clock::now();
    device->QueryScreen(&Answers::Screen, &answers);
    // The request has to be with the simulator before its time-out passes, or there would be no
    // held answer to release afterwards.
    ASSERT_EQ(WaitRequest(*sim_, "40015"), "0");
    a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 6u);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(a->at - start).count();
    EXPECT_GE(waited, 490);
    // The link is still up, so the late answer really is sent. The device must drop it, which the
    // final count of three proves.
    EXPECT_EQ(sim_->Command("release 40015").text, "ok release sent=1 gone=0");
    Marker();
    // Back to the full 5000 ms for the next request; with 500 ms it could time out with 6 before
    // the lost link gives it 7.
    Device::SetTimeoutDivisorForTest(1);

    // A link lost while the answer is held: 7; the answer has no connection left to go to.
    device->QueryScreen(&Answers::Screen, &answers);
    ASSERT_EQ(WaitRequest(*sim_, "40015"), "0");
    KillLink(kKcp);
    a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 7u);
    EXPECT_EQ(a->message, "network error!");
    // Waits for the second "ready", the link's return, before releasing. The answer belongs to the
    // old connection and must not go out on the new one, hence sent=0 gone=1.
    ASSERT_TRUE(calls_.WaitFor("ready", 2, 15s));
    EXPECT_EQ(sim_->Command("release 40015").text, "ok release sent=0 gone=1");
    Marker();
    // One outcome for each of the three requests; either released late answer, if passed on, would
    // make a fourth.
    EXPECT_EQ(answers.Count(), 3u);
    EXPECT_THAT(ArmedTimeoutsMs(log, "DEVICE_TYPE_QUEUE_SCREEN"), ElementsAre(5000, 500, 5000));
}

}  // namespace
}  // namespace orrin::core::devtest
