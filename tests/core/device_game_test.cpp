// Game commands against the device simulator: what reaches the device, and every way a save or
// load can end.
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_fixture.h"

namespace orrin::core::devtest {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;

// One callback of a save or load, with when it came.
struct Answer {
    uint64_t code = 0;
    std::string message;
    // Keeps the callback's own length argument even when msg is null. The starting -1 can't be
    // mistaken for an empty message, whose length is 0.
    int32_t message_length = -1;
    bool has_result = false;
    std::string str_error;
    std::string str_result;
    Clock::time_point at;
};

// Carries callback results over to the test thread. Its address travels as the untyped user
// pointer, so the object has to outlive any callback still to come.
class Answers : public Queue<Answer> {
public:
    // The save and load result structs both have str_error and str_result, so one body serves both
    // callback types. The texts are copied into strings here, and nothing later reads through the
    // callback's pointers.
    template <typename Result>
    static void Record(uint64_t code, const char* msg, int32_t len, const Result* result, void* user)
    {
        Answer a;
        a.code = code;
        // Builds the text from the length rather than up to a terminator, so a length that
        // disagrees with the text shows up in the comparison. The length is not used when msg is
        // null.
        a.message = msg ? std::string(msg, static_cast<size_t>(len)) : "(null)";
        a.message_length = len;
        a.has_result = result != nullptr;
        // With no struct both texts stay empty, while a struct holding a null text gives "(null)",
        // so a test can tell the two apart.
        if (result) {
            a.str_error = Text(result->str_error);
            a.str_result = Text(result->str_result);
        }
        // Stamped inside the callback, so a test thread that is slow to call Next doesn't lengthen
        // the measured wait.
        a.at = Clock::now();
        static_cast<Answers*>(user)->Push(a);
    }
};

// A save or load answer as the device server writes it: 1 common {1 code, 2 result}, 2 str_error,
// 3 str_result.
std::string GameAnswerHex(int32_t code, const std::string& result, const std::string& error, const std::string& text)
{
    // Each tag byte is the protobuf field number times 8 plus the wire type: 0x08 is field 1 as a
    // varint, 0x12 field 2 with a length. Code 31 with "no room" gives 08 1f 12 07 and the seven
    // letters, 11 bytes, so the outer message starts 0a 0b.
    std::string common;
    // A zero code is left out, and a protobuf reader then takes the field as 0.
    if (code != 0) {
        common += '\x08';
        common += static_cast<char>(code);  // codes below 128 only
    }
    // Lengths are written as one byte, which holds only below 128. That limits each text and also
    // the whole of common.
    common += '\x12' + std::string(1, static_cast<char>(result.size())) + result;
    std::string out = '\x0a' + std::string(1, static_cast<char>(common.size())) + common;
    out += '\x12' + std::string(1, static_cast<char>(error.size())) + error;
    out += '\x1a' + std::string(1, static_cast<char>(text.size())) + text;
    return Hex(out);
}

TEST_F(DeviceTest, GameInfoCommandsReachTheDeviceWithTheirFields)
{
    auto device = Open();
    QorGameInfo info{};
    info.game_id = -77;
    info.expiry_time = 1700000000123;
    info.game_name = "Space Run";
    // Above the largest signed 64-bit value (about 9.22e18), so the field survives only if it
    // stays unsigned all the way.
    info.end_time = 18000000000000000000ull;
    info.game_load.obs_name = "bucket-a";
    info.game_load.path = "saves/1";
    // The same struct goes out through all three calls, so the loop below can expect one set of
    // fields under each sub_type.
    EXPECT_EQ(device->ConfigGame(&info), 0);
    EXPECT_EQ(device->RestartGame(&info), 0);
    EXPECT_EQ(device->StartGame(&info), 0);
    for (const char* sub_type : {"50001", "50002", "50003"}) {
        auto e = sim_->WaitEvent("request", 5s, [&](const auto& l) { return l.Text("sub_type") == sub_type; });
        ASSERT_TRUE(e) << sub_type;
        EXPECT_EQ(e->Text("game_id"), "-77");
        EXPECT_EQ(e->Text("expiry_time"), "1700000000123");
        EXPECT_EQ(Unhex(e->Text("game_name")), "Space Run");
        EXPECT_EQ(e->Text("end_time"), "18000000000000000000");
        EXPECT_EQ(Unhex(e->Text("obs_name")), "bucket-a");
        EXPECT_EQ(Unhex(e->Text("path")), "saves/1");
    }
    EXPECT_EQ(device->StartGame(nullptr), 2);
}

// A command without an answer that no ready link could carry is refused instead of dropped.
TEST_F(DeviceTest, GameInfoCommandsWithoutAReadyLinkReturn7)
{
    auto device = Open();
    // KCP goes off first so that the link can't simply come back. Moving the session's clock on by
    // 8100 ms then takes it past its dead time without a real wait.
    sim_->Command("kcp off");
    offset_->fetch_add(8100);
    // Until this exception arrives the link may still count as ready, and the calls below could
    // return 0.
    ASSERT_TRUE(calls_.WaitFor("exception 9001"));
    QorGameInfo info{};
    info.game_name = "g";
    EXPECT_EQ(device->ConfigGame(&info), 7);
    EXPECT_EQ(device->StartGame(&info), 7);
    EXPECT_EQ(device->RestartGame(&info), 7);
    device->Close(false);
    // A closed device has no ready link either, yet the answer is 10009 and not 7: being closed
    // takes precedence.
    EXPECT_EQ(device->StartGame(&info), 10009);
}

TEST_F(DeviceTest, SaveAndLoadAnsweredRefusedAndGarbled)
{
    auto device = Open();
    Answers answers;
    QorGameSave save{};
    save.save_type = 1;
    save.name = "slot one";
    save.obs_name = "bucket-b";
    save.path = "p/2";
    save.cover_save_id = 9;
    save.token = "obs-token";
    QorGameSaveLoad load{};
    load.obs_name = "bucket-c";
    load.path = "p/3";

    EXPECT_EQ(device->SaveGameSave(&save, &Answers::Record<QorGameSaveRes>, &answers), 0);
    auto e = sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "50005"; });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Text("save_type"), "1");
    EXPECT_EQ(Unhex(e->Text("name")), "slot one");
    EXPECT_EQ(Unhex(e->Text("obs_name")), "bucket-b");
    EXPECT_EQ(Unhex(e->Text("path")), "p/2");
    EXPECT_EQ(e->Text("cover_save_id"), "9");
    EXPECT_EQ(Unhex(e->Text("token")), "obs-token");
    auto a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 0u);
    EXPECT_TRUE(a->has_result);
    // The simulator builds this text from the name it was sent, which ties the answer to this
    // request.
    EXPECT_EQ(a->str_result, "saved slot one");

    EXPECT_EQ(device->LoadGameSave(&load, &Answers::Record<QorGameSaveLoadRes>, &answers), 0);
    e = sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "50006"; });
    ASSERT_TRUE(e);
    EXPECT_EQ(Unhex(e->Text("obs_name")), "bucket-c");
    EXPECT_EQ(Unhex(e->Text("path")), "p/3");
    a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 0u);
    EXPECT_EQ(a->str_result, "loaded p/3");

    // The server's refusal reaches the caller as that, with the device's texts.
    sim_->Command("answer 50005 ok " + GameAnswerHex(31, "no room", "quota", ""));
    sim_->Command("answer 50006 ok " + GameAnswerHex(32, "missing", "gone", "x"));
    device->SaveGameSave(&save, &Answers::Record<QorGameSaveRes>, &answers);
    a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 31u);
    EXPECT_EQ(a->message, "no room");
    EXPECT_EQ(a->message_length, 7);
    // A refusal still comes with its struct, so only the non-zero code tells it from a success.
    EXPECT_TRUE(a->has_result);
    EXPECT_EQ(a->str_error, "quota");
    device->LoadGameSave(&load, &Answers::Record<QorGameSaveLoadRes>, &answers);
    a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 32u);
    EXPECT_EQ(a->message, "missing");
    EXPECT_EQ(a->str_error, "gone");
    EXPECT_EQ(a->str_result, "x");

    // An answer that does not parse is a parse error without a struct.
    sim_->Command("answer 50005 garble");
    sim_->Command("answer 50006 garble");
    device->SaveGameSave(&save, &Answers::Record<QorGameSaveRes>, &answers);
    device->LoadGameSave(&load, &Answers::Record<QorGameSaveLoadRes>, &answers);
    // Both requests share one queue, so this also expects the save's answer before the load's.
    for (const char* text : {"Parse GameSaveRes error", "Parse GameSaveLoadRes error"}) {
        a = answers.Next();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->code, 10u);
        EXPECT_EQ(a->message, text);
        EXPECT_FALSE(a->has_result);
    }

    EXPECT_EQ(device->SaveGameSave(nullptr, &Answers::Record<QorGameSaveRes>, &answers), 2);
    EXPECT_EQ(device->LoadGameSave(nullptr, &Answers::Record<QorGameSaveLoadRes>, &answers), 2);
}

TEST_F(DeviceTest, SilentSaveAndLoadTimeOutAfter5000MsAndNothingAfterClose)
{
    // Created before the device so that it is already capturing when the requests arm their
    // timers.
    testsupport::LogCapture log;
    auto device = Open();
    Answers answers;
    QorGameSave save{};
    save.name = "s";
    QorGameSaveLoad load{};
    load.path = "p";
    sim_->Command("answer 50005 silent");
    sim_->Command("answer 50006 silent");
    // Taken before either request is sent, so neither wait can be measured shorter than its timer
    // ran.
    const auto start = Clock::now();
    device->SaveGameSave(&save, &Answers::Record<QorGameSaveRes>, &answers);
    device->LoadGameSave(&load, &Answers::Record<QorGameSaveLoadRes>, &answers);
    for (int i = 0; i < 2; ++i) {
        auto a = answers.Next(8s);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->code, 6u);
        EXPECT_FALSE(a->has_result);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(a->at - start).count();
        EXPECT_GE(waited, 4950);  // the loop's timers count from its cached time
    }

    device->Close(false);
    EXPECT_EQ(device->SaveGameSave(&save, &Answers::Record<QorGameSaveRes>, &answers), 10009);
    EXPECT_EQ(device->LoadGameSave(&load, &Answers::Record<QorGameSaveLoadRes>, &answers), 10009);
    // Gives a late or second callback time to arrive. The count then has to stay at the two
    // time-outs, so the calls refused with 10009 must not call back as well.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(answers.Count(), 2u);
    // Each given up on at the 5000 ms its link armed, whatever the load made of the answers' arrival.
    EXPECT_THAT(ArmedTimeoutsMs(log, "GAME_TYPE_SAVE_GAME_SAVE"), ElementsAre(5000));
    // Exactly one element, so the load refused after Close armed no timer.
    EXPECT_THAT(ArmedTimeoutsMs(log, "GAME_TYPE_LOAD_GAME_SAVE"), ElementsAre(5000));
    EXPECT_EQ(TimedOut(log, "GAME_TYPE_SAVE_GAME_SAVE") + TimedOut(log, "GAME_TYPE_LOAD_GAME_SAVE"), 2u);
}

}  // namespace
}  // namespace orrin::core::devtest
