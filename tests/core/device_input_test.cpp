// Input to a device against the device simulator: what each event carries, in order, and the
// input-method query's every outcome.
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_fixture.h"
#include "log_capture.h"

namespace orrin::core::devtest {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;

// The status is flattened into one string so that a single comparison covers its six fields.
// has_status keeps a null struct apart from a zeroed one.
struct ImeAnswer {
    uint64_t code = 0;
    std::string message;
    bool has_status = false;
    std::string status;
    Clock::time_point at;
};

class ImeAnswers : public Queue<ImeAnswer> {
public:
    // Formats the struct while the callback runs and keeps only the copy. A null status leaves the
    // string empty, which differs from kZeroStatus, so a missing struct can't pass for a zeroed
    // one.
    static void Record(uint64_t code, const char* msg, int32_t len, const QorIMEStatus* s, void* user)
    {
        ImeAnswer a;
        a.code = code;
        a.message = msg ? std::string(msg, static_cast<size_t>(len)) : "(null)";
        a.has_status = s != nullptr;
        if (s) {
            a.status = "show=" + std::to_string(s->show_soft_input) + " input_type=" + std::to_string(s->input_type) +
                       " action=" + std::to_string(s->action) + " package=" + Text(s->package) +
                       " content=" + Text(s->content) + " active=" + std::to_string(s->ime_active);
        }
        a.at = Clock::now();
        static_cast<ImeAnswers*>(user)->Push(a);
    }
};

// What Record prints for a status with zero numbers and null texts. It has to match Record's
// format character for character, so change the two together.
constexpr const char* kZeroStatus = "show=0 input_type=0 action=0 package=(null) content=(null) active=0";

// Gives one field of the next request of a kind, or "(none)" when none comes within 5 s, so a
// missing request shows as a plain mismatch. The burst test relies on each call moving on to the
// following request.
std::string Next(devsim::DeviceSimProcess& sim, const std::string& sub_type, const std::string& key)
{
    auto e = sim.WaitEvent("request", 5s, [&](const auto& l) { return l.Text("sub_type") == sub_type; });
    return e ? e->Text(key) : "(none)";
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class DeviceInputTest : public DeviceTest {};

TEST_F(DeviceInputTest, TouchesAndMovesArriveInOrderWithSteadyTimestamps)
{
    auto device = Open();
    // Key state to touch operation: 2 up (0), 1 down (1), anything else all (2).
    const std::vector<std::pair<QorKeyState, std::string>> touches = {{2, "0"}, {1, "1"}, {0, "2"}, {7, "2"}};
    // State 7 stands for the values outside the known ones and has to land on the same operation
    // as 0.
    for (const auto& [state, operation] : touches) {
        QorTouchEvent touch{};
        touch.action = state;
        // The device's stamp has to fall between two readings of the same clock around the call.
        // It is therefore taken while sending, not later when a loop thread gets to the message.
        const auto before = uvw2::Time::Now(false);
        EXPECT_EQ(device->SendTouchEvent(&touch), 0);
        const auto after = uvw2::Time::Now(false);
        auto e = sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "10001"; });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->Text("operation"), operation) << state;
        EXPECT_GE(e->Number("timestamp"), before);
        EXPECT_LE(e->Number("timestamp"), after);
    }
    // Moves of 0, 1 and 10 points, each point in order with its own fields.
    for (const uint32_t count : {0u, 1u, 10u}) {
        // With a count of 0 the vector's data() may be null, and the call still has to succeed and
        // send an empty move.
        std::vector<QorMoveEvent> moves(count);
        std::string expected;
        for (uint32_t i = 0; i < count; ++i) {
            moves[i].index = static_cast<uint8_t>(i);
            // Quarters and halves are exact in binary, so the printed floats can be compared as
            // text. Point 5 has x = 0.25 * (5 % 4) = 0.25 and reads "5:0.250000:0.500000:1005:1".
            moves[i].x = 0.25f * static_cast<float>(i % 4);
            moves[i].y = 0.5f;
            moves[i].timestamp = 1000 + i;
            moves[i].sync = i % 2 == 1;
            expected += (expected.empty() ? "" : ",") + std::to_string(i) + ":" + std::to_string(moves[i].x) + ":" +
                        std::to_string(moves[i].y) + ":" + std::to_string(1000 + i) + ":" + (i % 2 ? "1" : "0");
        }
        const auto before = uvw2::Time::Now(false);
        EXPECT_EQ(device->SendMoveEvent(moves.data(), count), 0);
        auto e = sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "10002"; });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->Text("count"), std::to_string(count));
        // The simulator writes "-" for an empty list of points.
        EXPECT_EQ(e->Text("moves"), count ? expected : "-");
        EXPECT_GE(e->Number("timestamp"), before);
        EXPECT_LE(e->Number("timestamp"), uvw2::Time::Now(false));
    }
    // Sent back to back, a burst keeps its order.
    for (int i = 0; i < 50; ++i) {
        QorMoveEvent move{};
        // The timestamp serves as a sequence number from 5000 to 5049; the other fields stay zero,
        // so it alone shows the order.
        move.timestamp = 5000 + i;
        device->SendMoveEvent(&move, 1);
    }
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(Next(*sim_, "10002", "moves"), "0:0.000000:0.000000:" + std::to_string(5000 + i) + ":0");
    }
    // A null pointer is fine as long as the count is 0; with a count of 3 it is refused with 2, as
    // a later test checks.
    EXPECT_EQ(device->SendMoveEvent(nullptr, 0), 0);
    EXPECT_EQ(Next(*sim_, "10002", "count"), "0");
}

// Touches and moves come at pointer rate: they leave no line in the log, while a key does.
TEST_F(DeviceInputTest, TouchesAndMovesWriteNoLogLine)
{
    testsupport::LogCapture log;
    auto device = Open();
    QorTouchEvent touch{};
    QorMoveEvent move{};
    QorFunctionKey key{};
    for (int i = 0; i < 5; ++i) {
        device->SendTouchEvent(&touch);
        device->SendMoveEvent(&move, 1);
    }
    // The key is the control: its line in the log proves that the capture sees outgoing requests,
    // which gives the zero counts below their meaning.
    device->SendFunctionKey(&key);
    EXPECT_NE(Next(*sim_, "10003", "sub_type"), "(none)");
    Marker();
    device->Close(true);
    size_t touches = 0;
    for (const auto& r : sim_->TakeEvents("request")) {
        touches += r.Text("sub_type") == "10001" || r.Text("sub_type") == "10002" ? 1 : 0;
    }
    // Five touches and five moves did reach the simulator, so their absence from the log isn't
    // because nothing was sent. The wait for the key has to leave these requests in the list for
    // this count.
    EXPECT_EQ(touches, 10u);
    EXPECT_GE(log.Matching({"--> seq:", "INPUT_TYPE_FUNCTION_KEY"}).size(), 1u);
    EXPECT_EQ(log.Matching({"INPUT_TYPE_TOUCH"}).size(), 0u);
    // Looks for the numbers too, in case a line gives the type as a number instead of a name.
    EXPECT_EQ(log.Matching({"10001"}).size(), 0u);
    EXPECT_EQ(log.Matching({"10002"}).size(), 0u);
}

TEST_F(DeviceInputTest, KeysTextClipboardImeAndGamepadsCarryTheirFields)
{
    auto device = Open();
    QorFunctionKey key{};
    key.state = 1;
    key.code = 4;
    key.sys_code = -9;
    EXPECT_EQ(device->SendFunctionKey(&key), 0);
    auto e = sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "10003"; });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Text("operation"), "1");
    EXPECT_EQ(e->Text("code"), "4");
    EXPECT_EQ(e->Text("sys_code"), "-9");

    // One reading serves as the lower bound for both the text and the clipboard stamp, since both
    // are sent after it.
    const auto before = uvw2::Time::Now(false);
    // The accented letter takes more than one byte in UTF-8 and the quotes could upset a text
    // format; the simulator reports the content in hex, so the comparison is byte for byte.
    EXPECT_EQ(device->SendText("héllo \"x\""), 0);
    e = sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "10004"; });
    ASSERT_TRUE(e);
    EXPECT_EQ(Unhex(e->Text("content")), "héllo \"x\"");
    EXPECT_GE(e->Number("timestamp"), before);
    EXPECT_EQ(device->ClipData("copied"), 0);
    e = sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "10005"; });
    ASSERT_TRUE(e);
    EXPECT_EQ(Unhex(e->Text("content")), "copied");
    EXPECT_GE(e->Number("timestamp"), before);
    EXPECT_LE(e->Number("timestamp"), uvw2::Time::Now(false));

    // Input-method type to wire type: 0 and 1 unchanged, 2 is 3.
    for (const auto& [type, wire] : std::vector<std::pair<QorIMEType, std::string>>{{0, "0"}, {1, "1"}, {2, "3"}}) {
        EXPECT_EQ(device->SwitchIME(type, "com.ime"), 0);
        e = sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "10007"; });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->Text("type"), wire) << type;
        EXPECT_EQ(Unhex(e->Text("name")), "com.ime");
    }
    // Only 0 to 2 are valid types, so the values just outside either end are refused. Note that 3
    // is a wire value but not a type a caller may pass.
    EXPECT_EQ(device->SwitchIME(3, "x"), 2);
    EXPECT_EQ(device->SwitchIME(-1, "x"), 2);

    QorGamepadButton button{};
    button.button = 5;
    button.pressed = true;
    button.player_id = 2;
    EXPECT_EQ(device->SendGamepadButton(&button), 0);
    e = sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "10009"; });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Text("button"), "5");
    EXPECT_EQ(e->Text("pressed"), "1");
    EXPECT_EQ(e->Text("player_id"), "2");
    QorJoystickAxis axis{};
    axis.axis = 3;
    axis.value = -0.5f;
    axis.player_id = 1;
    EXPECT_EQ(device->SendJoystickAxis(&axis), 0);
    e = sim_->WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "10010"; });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Text("axis"), "3");
    EXPECT_EQ(e->Text("value"), "-0.500000");
    EXPECT_EQ(e->Text("player_id"), "1");
    EXPECT_EQ(device->GamepadConnect(3), 0);
    EXPECT_EQ(Next(*sim_, "10011", "player_id"), "3");
    EXPECT_EQ(device->GamepadDisconnect(4), 0);
    EXPECT_EQ(Next(*sim_, "10012", "player_id"), "4");

    // Null structs and texts are refused, nothing sent.
    EXPECT_EQ(device->SendTouchEvent(nullptr), 2);
    EXPECT_EQ(device->SendMoveEvent(nullptr, 3), 2);
    EXPECT_EQ(device->SendFunctionKey(nullptr), 2);
    EXPECT_EQ(device->SendText(nullptr), 2);
    EXPECT_EQ(device->ClipData(nullptr), 2);
    EXPECT_EQ(device->SendGamepadButton(nullptr), 2);
    EXPECT_EQ(device->SendJoystickAxis(nullptr), 2);
    // Gives a request that was sent in spite of its refusal time to show up before the list is
    // read.
    Marker();
    for (const auto& r : sim_->TakeEvents("request")) {
        // The waits above have already taken every input request sent on purpose, so one left at
        // 10000 or above would come from a call that was refused.
        EXPECT_LT(r.Number("sub_type"), 10000u) << r.Text("sub_type");
    }
}

TEST_F(DeviceInputTest, ImeQueryOfEveryOutcome)
{
    testsupport::LogCapture log;
    auto device = Open();
    ImeAnswers answers;
    // status: 1 content, 2 show_soft_input, 3 input_type, 4 action, 5 package, 6 ime_active
    const std::string status = std::string("\x0a\x02hi\x10\x01\x18\x02\x20\x03\x2a\x03pkg\x30\x01", 17);
    const std::string expected = "show=1 input_type=2 action=3 package=pkg content=hi active=1";
    // Puts the 17-byte status into field 2 and leaves out field 1, so the absent code reads as 0
    // and the query counts as answered.
    sim_->Command("answer 10008 ok " + Hex("\x12" + std::string(1, static_cast<char>(status.size())) + status));
    EXPECT_EQ(device->QueryIme(&ImeAnswers::Record, &answers), 0);
    auto a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 0u);
    EXPECT_EQ(a->status, expected);

    // A refusal still carries the status.
    const std::string common = "\x08\x05\x12\x04" "busy";
    // Field 1 is the 8-byte common: 08 05 for code 5, 12 04 and "busy". That literal is written in
    // two pieces because the b is a hex digit and would otherwise become part of the \x04 escape.
    sim_->Command("answer 10008 ok " + Hex("\x0a" + std::string(1, static_cast<char>(common.size())) + common +
                                           "\x12" + std::string(1, static_cast<char>(status.size())) + status));
    device->QueryIme(&ImeAnswers::Record, &answers);
    a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 5u);
    EXPECT_EQ(a->message, "busy");
    EXPECT_EQ(a->status, expected);

    sim_->Command("answer 10008 garble");
    device->QueryIme(&ImeAnswers::Record, &answers);
    a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 10u);
    // Unlike a save or load, a query whose answer doesn't parse still gets a struct, with every
    // field zero.
    EXPECT_TRUE(a->has_status);
    EXPECT_EQ(a->status, kZeroStatus);

    // The link down: 6 after the query's 3000 ms (a tenth of it through the seam), zeroed status.
    Device::SetTimeoutDivisorForTest(10);
    // The divisor belongs to the Device class and not to this device, so it stays in force until
    // TearDown sets it back to 1.
    sim_->Command("kcp off");
    offset_->fetch_add(8100);
    ASSERT_TRUE(calls_.WaitFor("exception 9001"));
    const auto start = Clock::now();
    // With no ready link the query is still accepted with 0 and ends through its callback, whereas
    // a game command without an answer returns 7 at once.
    EXPECT_EQ(device->QueryIme(&ImeAnswers::Record, &answers), 0);
    a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 6u);
    EXPECT_EQ(a->status, kZeroStatus);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(a->at - start).count();
    // 3000 ms over the divisor of 10 is 300, less 10 ms because the loop counts from its cached
    // time.
    EXPECT_GE(waited, 290);
    // Armed on the link's loop at the query's own time (through the seam at the last), whatever
    // the machine's load made of when the answer came.
    const auto armed = ArmedTimeoutsMs(log, "INPUT_TYPE_QUERY_IME");
    // Needed before the next line: on an empty list size() - 1 would wrap round to a huge count.
    ASSERT_FALSE(armed.empty());
    // Expects 3000 for every timer but the last and 300 for that one, so four queries that each
    // armed one give 3000, 3000, 3000, 300. The length follows the log; only the values and their
    // order are judged.
    std::vector<int64_t> armed_as(armed.size() - 1, 3000);
    armed_as.push_back(300);
    EXPECT_EQ(armed, armed_as);
}

// The same at the query's own 3000 ms, without the seam: one that fired at the 5000 ms of other
// queries, or at once, fails.
TEST_F(DeviceInputTest, ImeQueryTimesOutAfter3000MsWhileTheLinkIsDown)
{
    testsupport::LogCapture log;
    auto device = Open();
    ImeAnswers answers;
    sim_->Command("kcp off");
    offset_->fetch_add(8100);
    ASSERT_TRUE(calls_.WaitFor("exception 9001"));
    const auto start = Clock::now();
    EXPECT_EQ(device->QueryIme(&ImeAnswers::Record, &answers), 0);
    auto a = answers.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, 6u);
    EXPECT_TRUE(a->has_status);
    EXPECT_EQ(a->status, kZeroStatus);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(a->at - start).count();
    EXPECT_GE(waited, 2990);
    // Leaves time for a second callback, which the count of 1 below rules out.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(answers.Count(), 1u);
    EXPECT_THAT(ArmedTimeoutsMs(log, "INPUT_TYPE_QUERY_IME"), ElementsAre(3000));
    EXPECT_EQ(TimedOut(log, "INPUT_TYPE_QUERY_IME"), 1u);
}

TEST_F(DeviceInputTest, NothingAfterTheDeviceIsDeleted)
{
    auto device = Open();
    ImeAnswers answers;
    sim_->Command("answer 10008 silent");
    EXPECT_EQ(device->QueryIme(&ImeAnswers::Record, &answers), 0);
    // Waits until the simulator has the request, so the device is deleted with the query truly
    // outstanding.
    ASSERT_TRUE(sim_->WaitEvent("msg", 5s, [](const auto& l) { return l.Text("sub_type") == "10008"; }));
    // The fixture's list and the local pointer both own the device; it is destroyed only once both
    // have let go.
    devices_.clear();
    device.reset();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(answers.Count(), 0u);
}

TEST_F(DeviceInputTest, StreamControlsNeedARealPlayAndInputAfterCloseIs10009)
{
    auto device = Open();
    const QorSize size{1280, 720};
    // The device is connected but no play has been started, so the four stream controls return
    // 10006 although the link is ready.
    EXPECT_EQ(device->SwitchVideoQuality(4000), 10006);
    EXPECT_EQ(device->IDR(), 10006);
    EXPECT_EQ(device->Mute(true), 10006);
    EXPECT_EQ(device->SwitchVideoSize(&size), 10006);

    device->Close(false);
    QorTouchEvent touch{};
    QorMoveEvent move{};
    QorFunctionKey key{};
    QorGamepadButton button{};
    QorJoystickAxis axis{};
    ImeAnswers answers;
    // One entry for each input call, each with valid arguments, so that 10009 can only come from
    // the closed device and not from a refused argument. The index in the failure message tells
    // which call it was.
    const std::vector<std::function<int32_t()>> calls = {
        [&] { return device->SendTouchEvent(&touch); },
        [&] { return device->SendMoveEvent(&move, 1); },
        [&] { return device->SendFunctionKey(&key); },
        [&] { return device->SendText("t"); },
        [&] { return device->ClipData("c"); },
        [&] { return device->SwitchIME(1, "n"); },
        [&] { return device->QueryIme(&ImeAnswers::Record, &answers); },
        [&] { return device->SendGamepadButton(&button); },
        [&] { return device->SendJoystickAxis(&axis); },
        [&] { return device->GamepadConnect(1); },
        [&] { return device->GamepadDisconnect(1); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i](), 10009) << i;
    }
    // A refused query must not call back as well, so a stray callback gets a moment to arrive.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(answers.Count(), 0u);
    for (const auto& e : sim_->TakeEvents("msg")) {
        // Other messages, such as the login, may be in the list, so only the input range 10001 to
        // 10012 is ruled out.
        EXPECT_FALSE(e.Number("sub_type") >= 10001 && e.Number("sub_type") <= 10012) << e.Text("sub_type");
    }
}

}  // namespace
}  // namespace orrin::core::devtest
