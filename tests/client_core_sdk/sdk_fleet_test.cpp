// Several devices at once through the C interface, each against its own simulator on loopback,
// over KCP, WebSocket and the automatic choice, through loss, delay, silence, a restarted device,
// a refused KCP and a clean-up with everything running. Every run checks that each request with
// a callback is answered exactly once, that frames arrive in order and byte for byte, that the
// stream's 9001/9002/ready come in their order and that nothing is called back after a device is
// deleted or the library cleaned up.
//
// VELMO_SOAK_SECONDS=<n> makes the soak case run restarts and loss for that long (scripts/soak).
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>

#include "fleet.h"
#include "sdk_fixture.h"

namespace sdktest {
namespace {

constexpr uint64_t kAdbSubType = 40003;

class SdkFleet : public SdkTest {
protected:
    // Lines of the library's log holding `text`.
    size_t LoggedLines(const std::string& text) const
    {
        const auto lines = LibraryLogLines();
        return std::count_if(lines.begin(), lines.end(),
                             [&text](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    void TearDown() override
    {
        SdkTest::TearDown();
        for (auto& rig : rigs_) {
            rig->MarkGone();
        }
        std::this_thread::sleep_for(200ms);
        for (auto& rig : rigs_) {
            EXPECT_EQ(rig->LateCalls(), 0) << rig->Name() << ": a callback after its delete or the clean-up";
        }
        rigs_.clear();
    }

    Rig& AddRig(const char* name, QorTransportType transport, std::vector<std::string> options = {})
    {
        rigs_.push_back(std::make_unique<Rig>(name, transport, std::move(options)));
        return *rigs_.back();
    }

    // Adds every rig's device to a started library and waits until each is ready and playing
    // `frames` frames.
    void StartAll(size_t frames = 10, std::chrono::milliseconds limit = 20s)
    {
        sdk_ = StartWithClient();
        for (auto& rig : rigs_) {
            ASSERT_EQ(rig->Add(sdk_), 0) << rig->Name();
            ASSERT_EQ(rig->Play(), 0) << rig->Name();
        }
        for (auto& rig : rigs_) {
            ASSERT_TRUE(Eventually([&] { return rig->VideoCount() >= frames; }, limit))
                << rig->Name() << ": " << rig->VideoCount() << " frames";
        }
    }

    // Makes `n` requests on every device and waits until each is answered.
    void RequestAll(size_t n, std::chrono::milliseconds limit = 10s)
    {
        for (size_t i = 0; i < n; ++i) {
            for (auto& rig : rigs_) {
                EXPECT_EQ(rig->Request(ledger_), 0) << rig->Name();
            }
        }
        EXPECT_TRUE(Eventually([&] { return ledger_.Answered() == ledger_.Size(); }, limit))
            << ledger_.Answered() << " of " << ledger_.Size() << " answered";
    }

    // Every request answered exactly once (refused ones never); when `good` is set, each with
    // 0 or 6 (an ADB command has 1 s: loss, or a loaded sanitizer build, can hold its answer
    // past that) and at least one with 0. While none has 0, the first device is asked again, one
    // request at a time and up to ten times, so that a machine that held every answer of a
    // round past its second does not pass for a device that never answers.
    void ExpectLedgerClosed(bool good)
    {
        for (int again = 0; good && again < 10 && !rigs_.empty() && !AnyAnsweredWithZero(); ++again) {
            const size_t before = ledger_.Size();
            ASSERT_EQ(rigs_.front()->Request(ledger_), 0);
            ASSERT_TRUE(Eventually([&] { return ledger_.Answered() == before + 1; }, 10s));
        }
        size_t ok = 0;
        for (size_t id = 0; id < ledger_.Size(); ++id) {
            SCOPED_TRACE("request " + std::to_string(id));
            const auto answers = ledger_.Answers(id);
            if (ledger_.WasRefused(id)) {
                EXPECT_TRUE(answers.empty());
                continue;
            }
            ASSERT_EQ(answers.size(), 1u);
            if (good) {
                EXPECT_THAT(answers[0], ::testing::AnyOf(0u, 6u));
                ok += answers[0] == 0 ? 1 : 0;
            }
        }
        if (good && ledger_.Size() != 0) {
            EXPECT_GT(ok, 0u) << "no request answered with 0";
        }
    }

    bool AnyAnsweredWithZero()
    {
        for (size_t id = 0; id < ledger_.Size(); ++id) {
            const auto answers = ledger_.Answers(id);
            if (!answers.empty() && answers[0] == 0) {
                return true;
            }
        }
        return false;
    }

    // The stream's own events of a rig, the no-video alarm left out.
    static std::vector<std::string> StreamEvents(Rig& rig)
    {
        std::vector<std::string> out;
        for (const auto& t : rig.Texts()) {
            if (t == "play-ready" || (t.rfind("exception ", 0) == 0 && t != "exception 10010")) {
                out.push_back(t);
            }
        }
        return out;
    }

    // Ready first; then losses and returns in turn, a loss said once or (WebSocket, one per
    // failed attempt) several times in a row, and a second ready after the first return only.
    static ::testing::AssertionResult InStreamOrder(const std::vector<std::string>& events)
    {
        std::vector<std::string> want{"play-ready"};
        size_t at = 1;
        size_t returns = 0;
        while (at < events.size()) {
            if (events[at] != "exception 9001") {
                break;
            }
            while (at < events.size() && events[at] == "exception 9001") {
                ++at;
            }
            want.insert(want.end(), {"exception 9001", "exception 9002"});
            if (at < events.size() && events[at] == "exception 9002") {
                ++at;
                if (++returns == 1) {
                    want.push_back("play-ready");
                    at += at < events.size() && events[at] == "play-ready" ? 1 : 0;
                }
            } else {
                want.pop_back();  // still away
            }
        }
        if (events.empty() || events[0] != "play-ready" || at != events.size()) {
            return ::testing::AssertionFailure() << ::testing::PrintToString(events) << " is not in the order "
                                                 << ::testing::PrintToString(want);
        }
        // The second ready must be there once the first return is.
        size_t readies = 0;
        for (const auto& e : events) {
            readies += e == "play-ready" ? 1 : 0;
        }
        if (readies != (returns > 0 ? 2u : 1u)) {
            return ::testing::AssertionFailure() << ::testing::PrintToString(events) << ": " << readies << " readies";
        }
        return ::testing::AssertionSuccess();
    }

    void* sdk_ = nullptr;
    Ledger ledger_;
    std::vector<std::unique_ptr<Rig>> rigs_;
};

// Five devices play at once: KCP clean and through 10 % and 30 % loss, WebSocket, and the
// automatic choice with every answer delayed. Each gets its own stream whole and in order, its
// requests answered once; a kick-out reaches only its device; deletes while playing end every
// callback.
TEST_F(SdkFleet, DevicesOverEveryLinkKindPlayAtOnceThroughLossAndDelay)
{
    for (const auto& entry : std::filesystem::directory_iterator(log_dir_)) {
        std::filesystem::remove_all(entry.path());
    }
    AddRig("kcp", QOR_TRANSPORT_KCP);
    AddRig("kcp-loss10", QOR_TRANSPORT_KCP, {"--loss", "10", "10", "--seed", "3"});
    AddRig("kcp-loss30", QOR_TRANSPORT_KCP, {"--loss", "30", "30", "--seed", "5"});
    AddRig("ws", QOR_TRANSPORT_WEBSOCKET);
    AddRig("auto-delay", QOR_TRANSPORT_AUTO, {"--delay", "150"});
    StartAll(20, 30s);
    RequestAll(4, 20s);
    ExpectLedgerClosed(true);

    for (auto& rig : rigs_) {
        SCOPED_TRACE(rig->Name());
        const auto is_connect = [](const auto& l) { return l.Text("sub_type") == "20004"; };
        auto connect = rig->Sim().WaitEvent("request", 1s, is_connect);
        ASSERT_TRUE(connect);
        EXPECT_EQ(connect->Text("link"), rig->Transport() == QOR_TRANSPORT_WEBSOCKET ? "ws" : "media");
        // One media connect, and one more for each the library gave up on: its time-out runs from
        // the request, so a link that a busy machine took seconds to open can use it up.
        size_t connects = 1;
        while (rig->Sim().WaitEvent("request", 0ms, is_connect)) {
            ++connects;
        }
        EXPECT_EQ(connects, 1 + LoggedLines("|" + rig->Name() + "| stream connect error, code:6,")) << "media connects";
        // The device's ready comes from its business link and may follow the stream's (the
        // automatic device's answers are delayed): waited for, then counted.
        Eventually([&] { return rig->Count("ready") >= 1; }, 10s);
        EXPECT_EQ(rig->Count("ready"), 1u);
        EXPECT_EQ(StreamEvents(*rig), (std::vector<std::string>{"play-ready"}));
        EXPECT_EQ(rig->BadLengths(), 0);
        EXPECT_TRUE(rig->StreamAsSent(20));
    }

    // A kick-out from one device reaches that device's callback only.
    rigs_[1]->Sim().Command("kickout 2");
    ASSERT_TRUE(Eventually([&] { return rigs_[1]->Count("kick 2") == 1; }));
    std::this_thread::sleep_for(200ms);
    for (auto& rig : rigs_) {
        EXPECT_EQ(rig->Count("kick 2"), rig.get() == rigs_[1].get() ? 1u : 0u) << rig->Name();
    }

    // Deleted while frames flow: nothing afterwards (checked in TearDown, after a pause).
    for (auto& rig : rigs_) {
        rig->Delete();
        EXPECT_EQ(QOR_SDK_Device_IDR(rig->Device()), 10002);
    }
    std::this_thread::sleep_for(500ms);
}

// Every device's simulator dies and comes back on the same ports, as a restarted device does:
// the link is lost (9001), comes back with a new connection (9002) and one new media connect,
// ready follows the first 9002, the new stream arrives whole after the old one, and requests
// made meanwhile are answered once.
TEST_F(SdkFleet, RestartedDevicesComeBackWithANewConnectionAndOneMediaConnect)
{
    AddRig("kcp", QOR_TRANSPORT_KCP);
    AddRig("ws", QOR_TRANSPORT_WEBSOCKET);
    AddRig("auto", QOR_TRANSPORT_AUTO);
    StartAll(10);
    const auto media_connect = [](const devsim::SimLine& l) { return l.Text("sub_type") == "20004"; };
    std::vector<std::string> first_conv;
    for (auto& rig : rigs_) {
        auto connect = rig->Sim().WaitEvent("msg", 1s, media_connect);
        ASSERT_TRUE(connect);
        first_conv.push_back(connect->Text("conv"));
        rig->KillSim();
    }
    // Requests while the device is away: each answered once.
    for (auto& rig : rigs_) {
        EXPECT_EQ(rig->Request(ledger_), 0);
    }
    std::this_thread::sleep_for(300ms);
    for (auto& rig : rigs_) {
        rig->StartSim();
    }
    for (size_t i = 0; i < rigs_.size(); ++i) {
        auto& rig = *rigs_[i];
        SCOPED_TRACE(rig.Name());
        // The WebSocket link may be in its longer back-off by then (up to 8 s).
        ASSERT_TRUE(Eventually([&] { return rig.Count("exception 9002") == 1; }, 40s)) << testing::PrintToString(rig.Texts());
        const size_t before = rig.VideoCount();
        ASSERT_TRUE(Eventually([&] { return rig.VideoCount() >= before + 10; }, 10s));
        auto connect = rig.Sim().WaitEvent("msg", 1s, media_connect);
        ASSERT_TRUE(connect);
        if (rig.Transport() != QOR_TRANSPORT_WEBSOCKET) {
            EXPECT_NE(connect->Text("conv"), first_conv[i]) << "a new conversation";
        }
        EXPECT_FALSE(rig.Sim().WaitEvent("msg", 0ms, media_connect)) << "one media connect after the restart";
        // Each attempt that fails while the device is away says 9001 again: a WebSocket connect
        // refused, or a KCP login timed out when the device is slow to come back.
        auto events = StreamEvents(rig);
        events.erase(std::unique(events.begin(), events.end(),
                                 [](const auto& a, const auto& b) { return a == b && a == "exception 9001"; }),
                     events.end());
        EXPECT_EQ(events, (std::vector<std::string>{"play-ready", "exception 9001", "exception 9002", "play-ready"}));
        EXPECT_TRUE(rig.StreamAsSent(10));
    }
    EXPECT_TRUE(Eventually([&] { return ledger_.Answered() == ledger_.Size(); }, 10s));
    // Sent before the loss was noticed they fail; unsent they wait for the new connection.
    ExpectLedgerClosed(false);
    // The devices answer again.
    RequestAll(1);
    for (size_t id = rigs_.size(); id < ledger_.Size(); ++id) {
        EXPECT_THAT(ledger_.Answers(id), ::testing::ElementsAre(::testing::AnyOf(0u, 6u)));
    }
}

// A device that falls silent: the stream reports 9001 eight seconds after the last sign of life,
// not earlier and not much later, and 9002 once the device speaks again; the stream goes on
// whole. A neighbour playing beside it sees nothing of this. The quiet device reports a version
// from before heartbeats, so every datagram of stream data is a sign of life and the eight
// seconds start when the silence does (with heartbeats they start at the last echo, up to three
// seconds earlier).
TEST_F(SdkFleet, SilenceRaises9001AfterEightSecondsAnd9002WhenTheDeviceSpeaksAgain)
{
    auto& quiet = AddRig("quiet", QOR_TRANSPORT_KCP, {"--version", "3.0.800.1"});
    auto& other = AddRig("other", QOR_TRANSPORT_KCP);
    StartAll(10);
    const auto silent_from = Clock::now();
    quiet.Sim().Command("silence on");
    ASSERT_TRUE(Eventually([&] { return quiet.Count("exception 9001") == 1; }, 12s));
    const auto lost = *quiet.At("exception 9001") - silent_from;
    // Never before the eight seconds; the eight seconds themselves are pinned on a test clock in
    // the session's own tests, so this bound only has to fail a limit twice as long, not judge
    // how late a busy machine ran the session's timer.
    EXPECT_GE(lost, 7950ms);
    EXPECT_LT(lost, 15s);
    // Network changes while the link is down change nothing of the order.
    QOR_SDK_NetworkChanged(false);
    QOR_SDK_NetworkChanged(true);
    const size_t before = quiet.VideoCount();
    quiet.Sim().Command("silence off");
    ASSERT_TRUE(Eventually([&] { return quiet.Count("exception 9002") == 1; }, 10s));
    ASSERT_TRUE(Eventually([&] { return quiet.VideoCount() >= before + 10; }, 10s));
    EXPECT_EQ(StreamEvents(quiet), (std::vector<std::string>{"play-ready", "exception 9001", "exception 9002", "play-ready"}));
    EXPECT_EQ(StreamEvents(other), (std::vector<std::string>{"play-ready"}));
    EXPECT_TRUE(other.StreamAsSent(10));
    RequestAll(2);
    ExpectLedgerClosed(true);
}

// KCP refused (its datagrams dropped unread): the automatic device moves to WebSocket and plays
// there, with one ready; a KCP-only device beside it keeps trying and never plays.
TEST_F(SdkFleet, KcpRefusedMovesTheAutomaticDeviceToWebSocketAndItsStreamGoesOnThere)
{
    auto& automatic = AddRig("auto", QOR_TRANSPORT_AUTO, {"--kcp", "off"});
    auto& kcp = AddRig("kcp", QOR_TRANSPORT_KCP, {"--kcp", "off"});
    sdk_ = StartWithClient();
    const auto start = Clock::now();
    for (auto& rig : rigs_) {
        ASSERT_EQ(rig->Add(sdk_), 0);
        ASSERT_EQ(rig->Play(), 0);
    }
    ASSERT_TRUE(Eventually([&] { return automatic.VideoCount() >= 10; }, 20s));
    const auto switched = *automatic.At("ready") - start;
    EXPECT_GE(switched, 3s) << "KCP is given its login time first";
    // A hang bound: the login time itself is pinned where the device arms it.
    EXPECT_LE(switched, 20s);
    auto connect = automatic.Sim().WaitEvent("request", 1s, [](const auto& l) { return l.Text("sub_type") == "20004"; });
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->Text("link"), "ws");
    EXPECT_EQ(automatic.Count("ready"), 1u);
    // The KCP media link's failed login counts as a lost link; its replacement's connect brings
    // the stream back, and ready with it.
    EXPECT_EQ(StreamEvents(automatic), (std::vector<std::string>{"exception 9001", "exception 9002", "play-ready"}));
    EXPECT_TRUE(automatic.StreamAsSent(10));
    EXPECT_EQ(kcp.VideoCount(), 0u);
    EXPECT_EQ(kcp.Count("ready"), 0u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(automatic.Request(ledger_), 0);
    }
    ASSERT_TRUE(Eventually([&] { return ledger_.Answered() == 3; }));
    ExpectLedgerClosed(true);
}

// Clean-up with everything live: devices playing, one whose device is gone (reconnecting), one
// with requests the device holds unanswered, a WebSocket device mid-stream. It returns in bounded
// time, having answered every open request once; afterwards nothing is called back.
TEST_F(SdkFleet, CleanupWithEverythingLiveIsBoundedAndNothingFollowsIt)
{
    AddRig("kcp", QOR_TRANSPORT_KCP);
    auto& held = AddRig("held", QOR_TRANSPORT_KCP);
    AddRig("ws", QOR_TRANSPORT_WEBSOCKET);
    auto& gone = AddRig("gone", QOR_TRANSPORT_AUTO);
    StartAll(5);
    held.Sim().Command("hold " + std::to_string(kAdbSubType));
    gone.KillSim();
    for (int i = 0; i < 3; ++i) {
        for (auto& rig : rigs_) {
            rig->Request(ledger_);
        }
    }
    std::this_thread::sleep_for(300ms);
    const auto start = Clock::now();
    QOR_SDK_Cleanup();
    // A hang bound, short of the dead link's eight seconds: the waits inside clean-up are
    // pinned by the limits they log (deferred closes).
    EXPECT_LT(Clock::now() - start, 7s);
    for (auto& rig : rigs_) {
        rig->MarkGone();
    }
    // Those still open end inside the clean-up, each with its code.
    ExpectLedgerClosed(false);
    std::this_thread::sleep_for(1500ms);
    ExpectLedgerClosed(false);
    for (auto& rig : rigs_) {
        EXPECT_EQ(QOR_SDK_Device_IDR(rig->Device()), 2) << "the handle ended with the library";
    }
}

// The soak: rounds of restarts, loss and requests on four devices for VELMO_SOAK_SECONDS.
TEST_F(SdkFleet, Soak)
{
    const char* seconds = std::getenv("VELMO_SOAK_SECONDS");
    if (seconds == nullptr || std::atoi(seconds) <= 0) {
        GTEST_SKIP() << "VELMO_SOAK_SECONDS not set";
    }
    const auto end = Clock::now() + std::chrono::seconds(std::atoi(seconds));
    AddRig("kcp", QOR_TRANSPORT_KCP, {"--loss", "10", "10"});
    AddRig("ws", QOR_TRANSPORT_WEBSOCKET);
    AddRig("auto", QOR_TRANSPORT_AUTO, {"--loss", "5"});
    AddRig("kcp-delay", QOR_TRANSPORT_KCP, {"--delay", "80"});
    StartAll(10);
    size_t round = 0;
    while (Clock::now() < end && !HasFailure()) {
        ++round;
        SCOPED_TRACE("round " + std::to_string(round));
        RequestAll(5, 20s);
        auto& victim = *rigs_[round % rigs_.size()];
        const size_t back = victim.Count("exception 9002");
        victim.KillSim();
        std::this_thread::sleep_for(200ms);
        victim.StartSim();
        ASSERT_TRUE(Eventually([&] { return victim.Count("exception 9002") == back + 1; }, 30s)) << victim.Name();
        const size_t before = victim.VideoCount();
        ASSERT_TRUE(Eventually([&] { return victim.VideoCount() >= before + 10; }, 15s));
        for (auto& rig : rigs_) {
            EXPECT_TRUE(rig->StreamAsSent(1)) << rig->Name();
            EXPECT_TRUE(InStreamOrder(StreamEvents(*rig))) << rig->Name();
        }
    }
    ExpectLedgerClosed(false);
    std::printf("soak: %zu rounds, %zu requests\n", round, ledger_.Size());
}

}  // namespace
}  // namespace sdktest
