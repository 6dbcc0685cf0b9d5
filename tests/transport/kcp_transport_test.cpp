// The KCP device link against the device simulator on loopback (its own reading and writing of
// the link's frames), with a login step standing in for the device session's.
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "common/sdk/protocol/pb_lite/qor_media.pb.h"
#include "common/uvw2/source_location.h"
#include "kcp_link_fixture.h"
#include "log_capture.h"

namespace orrin::core::kcptest {
namespace {

using State = TransportState::State;

TEST_F(KcpLinkTest, LoginReachesReadyAndHeartbeatsFollowTheDeviceVersion)
{
    for (const auto& [version, hearts] : {std::pair{"3.0.870.30109", true}, std::pair{"3.0.870.30108", false}}) {
        SCOPED_TRACE(version);
        StartSim({"--version", version});
        auto link = OpenReady(false);
        const auto login = sim_->WaitEvent("msg", 2s, [](const devsim::SimLine& l) { return l.Text("sub_type") == "1"; });
        ASSERT_TRUE(login);
        EXPECT_EQ(login->Text("link"), "bs");
        EXPECT_EQ(login->Text("type"), "0");
        // Keepalive periods pass on the session's clock; the device says whether a heart arrived.
        for (int i = 0; i < 3; ++i) {
            Advance(3100);
            std::this_thread::sleep_for(60ms);
        }
        const auto heart = sim_->WaitEvent("heart", 500ms);
        EXPECT_EQ(heart.has_value(), hearts);
        ASSERT_TRUE(CloseAndWait(link));
        // The quit request of a Ready link, then the session's close segment.
        EXPECT_TRUE(sim_->WaitEvent("msg", 2s, [](const devsim::SimLine& l) { return l.Text("sub_type") == "2"; }));
        EXPECT_TRUE(sim_->WaitEvent("close", 2s));
        transports_.clear();
    }
}

TEST_F(KcpLinkTest, RefusalEndsTheLinkGarbageAndSilenceRetry)
{
    struct Case {
        const char* script;
        int64_t first_code;
        bool retries;
    };
    for (const Case& c : {Case{"refuse 3", 3, false}, Case{"garble", 10, true}, Case{"silent", 6, true}}) {
        SCOPED_TRACE(c.script);
        StartSim({"--login", c.script});
        states_.Clear();
        auth_codes_.Clear();
        auto link = Make(false);
        const auto started = std::chrono::steady_clock::now();
        link->Open("127.0.0.1", static_cast<uint16_t>(sim_->Port() + 1), LoginStep(link, 1));
        ASSERT_TRUE(auth_codes_.WaitCount(1, 5s));
        EXPECT_EQ(auth_codes_.Values()[0], c.first_code);
        if (!c.retries) {
            ASSERT_TRUE(WaitState(State::Finish));
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(sim_->TakeEvents("msg").size(), 1u);  // one login, never another
            const auto states = states_.Values();
            EXPECT_EQ(states, (std::vector<State>{State::NetworkConnecting, State::Authing, State::Finish}));
        } else {
            // Lost, then a new attempt after the back-off with a new login on a new session.
            ASSERT_TRUE(WaitState(State::Lost));
            const auto first =
                sim_->WaitEvent("msg", 5s, [](const devsim::SimLine& l) { return l.Text("sub_type") == "1"; });
            const auto second =
                sim_->WaitEvent("msg", 5s, [](const devsim::SimLine& l) { return l.Text("sub_type") == "1"; });
            ASSERT_TRUE(first && second);
            EXPECT_NE(first->Text("conv"), second->Text("conv"));  // each attempt is a new session
            if (c.first_code == 6) {
                // Unanswered: the attempt ends at the login's 3000 ms time-out, not earlier.
                EXPECT_GE(std::chrono::steady_clock::now() - started, 2950ms);
            }
        }
        TearDown();
        SetUp();
    }
}

TEST_F(KcpLinkTest, AnswersMatchBySeqAndNotificationsReachTheCallback)
{
    StartSim({"--answer", "40001", "code", "0", "0a02aaaa", "--answer", "40002", "code", "0", "0a02bbbb",
              "--delay", "0"});
    auto link = OpenReady(false);
    ExpectAnswersMatchBySeq(link);

    sim_->Command("notify bs 40005 0801");
    sim_->Command("kickout 2");
    ASSERT_TRUE(notes_.WaitCount(2));
    const auto notes = notes_.Values();
    EXPECT_EQ(notes[0].type(), 2u);
    EXPECT_EQ(notes[0].sub_type(), 40005u);
    EXPECT_EQ(notes[0].payload(), std::string("\x08\x01"));
    qor_protobuf::KickOut kick;
    ASSERT_TRUE(kick.ParseFromString(notes[1].payload()));
    EXPECT_EQ(notes[1].sub_type(), 1u);
    EXPECT_EQ(kick.type(), 2);
}

TEST_F(KcpLinkTest, HeadThenFrameOnTheWire)
{
    StartSim({"--trace", "on"});
    auto link = OpenReady(false);
    // The login's own frame first: its event line may still be on its way from the simulator.
    ASSERT_TRUE(sim_->WaitEvent("frame", 2s));
    for (const auto& [sub_type, frame_type] : {std::pair{20002u, 1046}, std::pair{20003u, 1047}, std::pair{20009u, 1047}}) {
        SCOPED_TRACE(sub_type);
        link->SendNotify(sub_type, std::make_shared<std::string>("head"), std::make_shared<std::string>("raw media"));
        const auto head = sim_->WaitEvent("frame", 2s);
        const auto raw = sim_->WaitEvent("frame", 2s);
        ASSERT_TRUE(head && raw);
        EXPECT_EQ(head->Number("type"), 0xFFFFu);
        EXPECT_EQ(raw->Number("type"), static_cast<uint64_t>(frame_type));
        EXPECT_EQ(raw->Number("len"), 9u);
    }
    const auto notes = sim_->TakeEvents("msg");
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back().Text("type"), "2");
}

TEST_F(KcpLinkTest, SessionFramesNeverReachTheLinkUnknownOnesAreDropped)
{
    StartSim();
    auto link = OpenReady(false);
    auto stream_record = std::make_shared<Recorder<int>>();
    auto& stream = *stream_record;
    link->SetStreamNotify([stream_record](bool, const uint8_t*, size_t) { stream_record->Add(0); });
    // The lookup's thread ends first: the log's files must not share descriptors with it.
    ASSERT_TRUE(net::DnsSession::JoinReapers(5s));
    testsupport::LogCapture log;
    sim_->Command("send 3 0102");
    sim_->Command("send 65533 00");  // not a heart the session can read: logged by the session only
    sim_->Command("send 5 010203");
    auto answer = Request(link, 40001);  // the link still carries requests after all three
    ASSERT_TRUE(answer->WaitCount(1));
    EXPECT_EQ(answer->Values()[0].code, 0);
    EXPECT_EQ(link->GetState(), State::Ready);
    const auto unknown = log.Matching({",unknown tlv type:"});
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_NE(unknown[0].find(",unknown tlv type:5"), std::string::npos);
    EXPECT_TRUE(stream.Values().empty());
    EXPECT_TRUE(notes_.Values().empty());
}

TEST(KcpLossPercent, TruncatesAndClamps)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& [in, out] : {std::pair{0.257f, 25.0f}, std::pair{1.7f, 100.0f}, std::pair{-0.2f, 0.0f},
                                  std::pair{0.0f, 0.0f}, std::pair{0.999f, 99.0f}, std::pair{1.0f, 100.0f},
                                  std::pair{nan, 0.0f}, std::pair{std::numeric_limits<float>::infinity(), 100.0f}}) {
        EXPECT_EQ(LossPercent(in), out) << in;
        EXPECT_EQ(LossPercent(static_cast<double>(in)), out) << in;
    }
}

// The statistics are spaced on the link's own clock, which the test holds and counts the readings
// of (one per network report): each step below is what the link decided, however late a busy
// machine delivered the reports.
TEST_F(KcpLinkTest, StatisticsAtMostOncePerSecondAndPlausibleUnderLoss)
{
    StartSim({"--seed", "7"});
    auto link = OpenReady(false);
    struct Stat {
        int32_t rtt;
        float peer_loss;
        float local_loss;
    };
    auto stats_record = std::make_shared<Recorder<Stat>>();
    auto& stats = *stats_record;
    // The callback is in place before the clock (both on the loop, in this order): a report read
    // between the two would take the held clock's first statistics with no one to hear them, and
    // the next would come only once the test moves the clock.
    link->SetOnNetStat([stats_record](int32_t rtt, float peer, float local) {
        stats_record->Add(Stat{rtt, peer, local});
    });
    struct Clock {
        std::atomic<uint64_t> now{7'000'000};
        std::atomic<uint64_t> reads{0};
    };
    auto clock = std::make_shared<Clock>();
    loop_->AddTask(
        UV_FROM_HERE,
        [&] {
            link->SetNetStatClock([clock] {
                clock->reads.fetch_add(1);
                return clock->now.load();
            });
        },
        true);
    sim_->Command("loss 20");
    sim_->Command("answer 40001 code 0 " + Hex(std::string(3000, 'x')));
    // Traffic both ways (the sessions report on every datagram) until `done`.
    const auto traffic = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 3000 && !done(); ++i) {
            Request(link, 40001, std::string(2000, 'y'), true, 0);
            std::this_thread::sleep_for(20ms);
        }
        return done();
    };
    // Reports read at `at`, counted from the set on (a reading counted later began later), for
    // at least 1.5 s of traffic: the losses measured need that much.
    const auto reports_at = [&](uint64_t at) {
        clock->now = at;
        const uint64_t from = clock->reads.load();
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        return traffic([&] { return clock->reads.load() >= from + 5 && std::chrono::steady_clock::now() >= until; });
    };
    ASSERT_TRUE(traffic([&] { return stats.Values().size() >= 1; }));
    for (const uint64_t last : {7'000'000u, 7'001'000u}) {
        ASSERT_TRUE(reports_at(last + 999));
        EXPECT_EQ(stats.Values().size(), last == 7'000'000u ? 1u : 2u) << "a second after " << last;
        clock->now = last + 1000;
        ASSERT_TRUE(traffic([&] { return stats.Values().size() >= (last == 7'000'000u ? 2u : 3u); }));
    }
    const auto values = stats.Values();
    EXPECT_EQ(values.size(), 3u);
    const Stat& last = values.back();
    EXPECT_GT(last.rtt, 0);
    EXPECT_LT(last.rtt, 2000);
    // 20 % each way, injected by the device: both sides see it, well away from 0 and 100.
    EXPECT_GE(last.peer_loss, 5.0f);
    EXPECT_LE(last.peer_loss, 40.0f);
    EXPECT_GE(last.local_loss, 5.0f);
    EXPECT_LE(last.local_loss, 40.0f);
}

TEST_F(KcpLinkTest, SilenceLosesTheLinkAndANewConversationTakesOver)
{
    StartSim({"--answer", "40003", "silent"});
    auto link = OpenReady(false);
    const auto first_peer = sim_->WaitEvent("peer", 1s);
    ASSERT_TRUE(first_peer);
    auto sent = Request(link, 40003, {}, true, 0);  // sent, never answered
    ASSERT_TRUE(sim_->WaitEvent("msg", 2s, [](const devsim::SimLine& l) { return l.Text("sub_type") == "40003"; }));

    // Queued the moment the link is lost, before the next attempt's login: it waits unsent and
    // leaves on the next connection with the seq it got now.
    std::shared_ptr<Recorder<Answer>> unsent;
    std::atomic<bool> queued{false};
    link->AddStateChangeCallback(2, [&](State, State s) {
        if (s == State::Lost && !queued.exchange(true)) {
            unsent = Request(link, 40004, {}, true, 0);
        }
    });
    sim_->Command("silence on");
    std::this_thread::sleep_for(100ms);
    states_.Clear();
    Advance(8100);  // the session's clock: more than 8000 ms without a word from the device
    ASSERT_TRUE(sent->WaitCount(1));
    EXPECT_EQ(sent->Values()[0].code, 7);
    EXPECT_EQ(sent->Values()[0].message, "network error!");
    ASSERT_TRUE(WaitState(State::Lost));
    // The dead session is torn down: its close segment reaches the (silent) device.
    EXPECT_TRUE(sim_->WaitEvent("close", 2s, [&](const devsim::SimLine& l) {
        return l.Text("conv") == first_peer->Text("conv");
    }));
    sim_->Command("silence off");
    ASSERT_TRUE(WaitState(State::Ready, 5s));
    const auto second_peer = sim_->WaitEvent("peer", 1s);
    ASSERT_TRUE(second_peer);
    EXPECT_NE(second_peer->Text("conv"), first_peer->Text("conv"));
    EXPECT_NE(second_peer->Text("from"), first_peer->Text("from"));
    ASSERT_TRUE(queued.load());
    ASSERT_TRUE(unsent->WaitCount(1));
    link->RemoveStateChangeCallback(2);
    // The device's event lines may trail its answers: wait for both lines of the new conversation.
    const std::string conv = second_peer->Text("conv");
    const auto on_new = [&conv](const char* sub_type) {
        return [&conv, sub_type](const devsim::SimLine& l) { return l.Text("conv") == conv && l.Text("sub_type") == sub_type; };
    };
    const auto login = sim_->WaitEvent("msg", 2s, on_new("1"));
    const auto queued_msg = sim_->WaitEvent("msg", 2s, on_new("40004"));
    ASSERT_TRUE(login && queued_msg);
    const uint64_t login_seq = login->Number("seq");
    const uint64_t queued_seq = queued_msg->Number("seq");
    EXPECT_GT(login_seq, 0u);
    EXPECT_LT(queued_seq, login_seq);  // numbered when queued, before the new login
}

// The wire operations seen from a subclass, as the base calls them.
class WireProbe : public KCPTransport {
public:
    using KCPTransport::KCPTransport;
    using KCPTransport::NetworkSend;
    using KCPTransport::NetworkSendMedia;
};

TEST_F(KcpLinkTest, SendWithoutSessionFails)
{
    StartSim();
    auto link = std::make_shared<WireProbe>(false, "dev-1", false, loop_);
    transports_.push_back(link);
    auto sends = [&] {
        std::vector<std::pair<int64_t, std::string>> out;
        loop_->AddTask(UV_FROM_HERE, [&] {
            for (const auto& e : {link->NetworkSend("x"), link->NetworkSendMedia(20002, "v"), link->NetworkSendMedia(20003, "a")}) {
                out.emplace_back(e->code(), e->message());
            }
        }, true);
        return out;
    };
    using Sends = std::vector<std::pair<int64_t, std::string>>;
    const Sends none = {{7, "kcp was error"}, {7, "kcp was error"}, {7, "kcp was error"}};
    EXPECT_EQ(sends(), none);
    link->AddStateChangeCallback(1, [this](State, State s) { states_.Add(s); });
    link->Open("127.0.0.1", static_cast<uint16_t>(sim_->Port() + 1), {});
    ASSERT_TRUE(WaitState(State::Ready));
    EXPECT_EQ(sends(), (Sends{{0, "send kcp success"}, {0, "send media success"}, {0, "send media success"}}));
    ASSERT_TRUE(CloseAndWait(link));
    EXPECT_EQ(sends(), none);
    transports_.clear();
}

TEST_F(KcpLinkTest, DeviceIgnoringKcpTimesTheLoginOut)
{
    StartSim({"--kcp", "off"});
    auto link = Make(false);
    link->Open("127.0.0.1", static_cast<uint16_t>(sim_->Port() + 1), LoginStep(link, 1));
    ASSERT_TRUE(auth_codes_.WaitCount(1, 4s));
    EXPECT_EQ(auth_codes_.Values()[0], 6);
    EXPECT_FALSE(sim_->WaitEvent("msg", 10ms));
}

}  // namespace
}  // namespace orrin::core::kcptest
