// The WebSocket device link against the device simulator's WebSocket port (a libwebsockets
// server) on loopback, with a login step standing in for the device session's.
#include <atomic>
#include <set>

#include "common/sdk/protocol/pb_lite/qor_media.pb.h"
#include "log_capture.h"
#include "pattern.h"
#include "ws_link_fixture.h"

namespace orrin::core::kcptest {
namespace {

using State = TransportState::State;

bool IsSub(const devsim::SimLine& line, const char* sub_type) { return line.Text("sub_type") == sub_type; }

TEST_F(WsLinkTest, LoginAnswersNotificationsAndTheHandshakeTheDeviceSaw)
{
    StartSim({"--answer", "40001", "code", "0", "0a02aaaa", "--answer", "40002", "code", "0", "0a02bbbb"});
    testsupport::LogCapture log;
    auto link = OpenWsReady(sim_->Port());
    EXPECT_EQ(link->type(), 2);

    const auto open = sim_->WaitEvent("ws-open", 2s);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->Text("path"), "/");
    EXPECT_EQ(open->Text("host"), "127.0.0.1:" + std::to_string(sim_->Port()));
    EXPECT_EQ(open->Text("protocol"), "dumb-increment-protocol");
    EXPECT_EQ(open->Text("origin"), "-");
    const auto login = sim_->WaitEvent("msg", 2s, [](const devsim::SimLine& l) { return IsSub(l, "1"); });
    ASSERT_TRUE(login);
    EXPECT_EQ(login->Text("link"), "ws");

    ExpectAnswersMatchBySeq(link);

    sim_->Command("notify bs 40005 0801");
    ASSERT_TRUE(notes_.WaitCount(1));
    EXPECT_EQ(notes_.Values()[0].sub_type(), 40005u);
    EXPECT_EQ(notes_.Values()[0].payload(), std::string("\x08\x01"));
    // A silent device writes nothing on its connection either: the next note to arrive is the
    // one sent after it speaks again.
    sim_->Command("silence on");
    sim_->Command("notify bs 40006");
    sim_->Command("silence off");
    sim_->Command("notify bs 40007");
    ASSERT_TRUE(notes_.WaitCount(2));
    EXPECT_EQ(notes_.Values()[1].sub_type(), 40007u);

    // The quit request of a close leaves while the connection is still up, then it closes.
    CloseAndWait(link);
    EXPECT_TRUE(sim_->WaitEvent("msg", 2s, [](const devsim::SimLine& l) { return IsSub(l, "2"); }));
    EXPECT_TRUE(sim_->WaitEvent("ws-close", 2s));
    ws_.clear();
    EXPECT_EQ(log.Matching({"|dev-1|ws| connected!"}).size(), 1u);
    EXPECT_EQ(log.Matching({"|dev-1|ws| begin connect 127.0.0.1:" + std::to_string(sim_->Port())}).size(), 1u);
}

TEST_F(WsLinkTest, FailedAttemptsEndWithTheirCode)
{
    struct Case {
        const char* name;
        bool listening;  // a listener that never answers, else a closed port
        bool refuse_context;
        const char* expected;
        std::chrono::milliseconds at_least;
    };
    // The refusals end the attempt with their own error (7), not the timer's (6); every attempt is
    // armed for the link's connect limit.
    const Case cases[] = {
        {"closed port", false, false, "code:7,msg:", 0ms},
        {"context refused", false, true, "code:7,msg:lws context create fail", 0ms},
        {"never answers", true, false, "code:6,msg:connect timeout", 4950ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPort port(c.listening);
        testsupport::LogCapture log;
        states_.Clear();
        auto link = MakeWs();
        if (c.refuse_context) {
            link->SetRefuseContext(true);
        }
        const auto started = std::chrono::steady_clock::now();
        link->Open("127.0.0.1", port.port(), {});
        ASSERT_TRUE(WaitState(State::Lost, 15s));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, c.at_least);
        // A late event of the ended attempt (its context is gone) must not end another attempt.
        std::this_thread::sleep_for(300ms);
        CloseAndWait(link);
        ws_.clear();
        const auto errors = log.Matching({"|dev-1|ws| network connect error, "});
        ASSERT_FALSE(errors.empty());
        EXPECT_NE(errors[0].find(c.expected), std::string::npos) << errors[0];
        if (!c.refuse_context && !c.listening) {
            // The library's own text, not the fallback.
            EXPECT_EQ(errors[0].find("Unknown error"), std::string::npos) << errors[0];
            EXPECT_GT(errors[0].size(), errors[0].find("msg:") + 4) << errors[0];
        }
        if (c.listening) {
            EXPECT_EQ(errors.size(), 1u);  // the retry's attempt was still running at the close
        }
        EXPECT_TRUE(log.Matching({"connect completion ignored"}).empty());
        // Armed on the loop for the link's 5000 ms limit, whatever a busy machine made of when it fired: a
        // limit at twice its time, or none, fails.
        const auto armed = log.Matching({"|dev-1|ws| connect timer due in "});
        ASSERT_FALSE(armed.empty());
        for (const auto& line : armed) {
            EXPECT_NE(line.find("due in 5000 ms"), std::string::npos) << line;
        }
    }
}

TEST_F(WsLinkTest, TheSimulatorsMediaArriveByteExactAfterTheirHeads)
{
    StartSim({"--media-trace", "on", "--frames", "12", "--audio", "20"});
    auto link = OpenWsReady(sim_->Port());
    struct Frame {
        bool video;
        std::string bytes;
    };
    auto frames_record = std::make_shared<Recorder<Frame>>();
    auto& frames = *frames_record;
    link->SetStreamNotify([frames_record](bool video, const uint8_t* data, size_t length) {
        frames_record->Add(Frame{video, std::string(reinterpret_cast<const char*>(data), length)});
    });
    auto answer = Request(link, 20004);  // media connect: the stream follows on the same link
    ASSERT_TRUE(answer->WaitCount(1));
    ASSERT_TRUE(frames.WaitFor(
        [](const std::vector<Frame>& v) { return std::count_if(v.begin(), v.end(), [](const Frame& f) { return f.video; }) >= 12; },
        10s));
    sim_->Command("stop-stream");
    std::this_thread::sleep_for(100ms);
    const auto received = frames.Values();
    const auto video_events = sim_->TakeEvents("video");
    const auto audio_events = sim_->TakeEvents("audio");
    std::vector<uint64_t> video_digests;
    std::vector<uint64_t> audio_digests;
    for (const Frame& f : received) {
        const uint16_t type = f.video ? 1046 : 1047;
        (f.video ? video_digests : audio_digests)
            .push_back(devsim::DigestFrame(0, type, reinterpret_cast<const uint8_t*>(f.bytes.data()),
                                           static_cast<uint32_t>(f.bytes.size())));
    }
    ASSERT_GE(video_events.size(), 12u);
    ASSERT_FALSE(audio_events.empty());
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(video_digests.at(i), video_events[i].Number("digest")) << i;
    }
    for (size_t i = 0; i < std::min(audio_events.size(), audio_digests.size()); ++i) {
        EXPECT_EQ(audio_digests[i], audio_events[i].Number("digest")) << i;
    }
    // Every head reached the notification callback, and none of the frames did.
    size_t heads = 0;
    for (const auto& note : notes_.Values()) {
        heads += note.sub_type() == 20002 || note.sub_type() == 20003;
        EXPECT_TRUE(note.sub_type() == 20001 || note.sub_type() == 20002 || note.sub_type() == 20003) << note.sub_type();
    }
    EXPECT_GE(heads, received.size());
}

TEST_F(WsLinkTest, FragmentedMessagesReachTheLinkOnceWhole)
{
    StartSim();
    auto link = OpenWsReady(sim_->Port());
    const std::string big(70000, 'p');
    for (const auto& [fragments, payload] : {std::pair<int, std::string>{3, "\x08\x01"}, std::pair{57, big}}) {
        SCOPED_TRACE(fragments);
        notes_.Clear();
        sim_->Command("ws fragments " + std::to_string(fragments));
        sim_->Command("notify bs 40007 " + Hex(payload));
        sim_->Command("ws fragments 1");
        sim_->Command("notify bs 40008");
        ASSERT_TRUE(notes_.WaitCount(2));
        std::this_thread::sleep_for(50ms);
        const auto notes = notes_.Values();
        ASSERT_EQ(notes.size(), 2u);
        EXPECT_EQ(notes[0].sub_type(), 40007u);
        EXPECT_EQ(notes[0].payload(), payload);
        EXPECT_EQ(notes[1].sub_type(), 40008u);
    }
}

TEST_F(WsLinkTest, AMessageAbove16MiBEndsTheLink)
{
    StartSim();
    auto link = MakeWs();
    // The link's pong queues behind the 16 MiB, whose passage a busy machine stretches past the
    // keepalive's six seconds; what ends the link here must be the message alone.
    link->SetKeepaliveForTest(3, 600);
    link->Open("127.0.0.1", sim_->Port(), LoginStep(link, 1));
    ASSERT_TRUE(WaitState(State::Ready));
    for (const int fragments : {1, 4}) {
        SCOPED_TRACE(fragments);
        sim_->Command("ws fragments " + std::to_string(fragments));
        testsupport::LogCapture log;
        states_.Clear();
        if (fragments == 1) {  // (the limit in fragments is pinned by the reassembly table)
            // Exactly the limit is read (and found to be no envelope); the link stays.
            sim_->Command("ws blob " + std::to_string(16u << 20));
            sim_->Command("notify bs 40009");
            // Generous: 16 MiB through a sanitizer build at load 40 took more than a minute.
            ASSERT_TRUE(
                notes_.WaitFor([](const auto& v) { return !v.empty() && v.back().sub_type() == 40009u; }, 180s));
            EXPECT_TRUE(states_.Values().empty());
        }
        // One byte more ends it, with an error line; the link then comes back.
        sim_->Command("ws blob " + std::to_string((16u << 20) + 1));
        // Generous: 16 MiB through a sanitizer build on a busy machine takes its time.
        ASSERT_TRUE(WaitState(State::Lost, 180s));
        ASSERT_TRUE(WaitState(State::Ready, 60s));
        EXPECT_EQ(log.Matching({"|dev-1|ws| ws message above 16777216 bytes"}).size(), 1u);
        EXPECT_EQ(log.Matching({"CommonMessage ParseFromArray error!"}).size(), fragments == 1 ? 1u : 0u);
    }
}

// The link measures each report against its own clock, which the test holds: every sample and
// every spacing below is what the link decided, whatever the machine's delivery took.
TEST_F(WsLinkTest, StreamReportsGiveTheRoundTripTimeAtMostOncePerSecond)
{
    StartSim();
    auto link = OpenWsReady(sim_->Port());
    constexpr int64_t kBase = 5'000'000;
    auto now = std::make_shared<std::atomic<int64_t>>(kBase);
    OnLoop([&] { link->SetClock([now] { return static_cast<uint64_t>(now->load()); }); });
    struct Stat {
        int32_t rtt;
        float a;
        float b;
    };
    auto stats_record = std::make_shared<Recorder<Stat>>();
    auto& stats = *stats_record;
    link->SetOnNetStat([stats_record](int32_t rtt, float a, float b) { stats_record->Add(Stat{rtt, a, b}); });
    auto report = [this, now](int64_t age_ms) {
        qor_protobuf::StreamVideoReportNotify notify;
        notify.mutable_report()->set_timestamp(now->load() - age_ms);
        sim_->Command("notify bs 20006 " + Hex(notify.SerializeAsString()));
    };
    // Reports travel in order on the one link, so a smoothed value reached says that every
    // report sent before it has been taken too.
    auto wait_rtt = [&](uint32_t want) {
        for (int i = 0; i < 6000; ++i) {
            uint32_t rtt = 0;
            OnLoop([&] { rtt = link->RttMs(); });
            if (rtt == want) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    report(80);
    ASSERT_TRUE(stats.WaitCount(1));
    const Stat first = stats.Values()[0];
    EXPECT_EQ(first.rtt, 80);
    EXPECT_EQ(first.a, 0.0f);
    EXPECT_EQ(first.b, 0.0f);
    // An echo from the future is no sample; a garbled report neither.
    report(-100000);
    sim_->Command("notify bs 20006 ffffffff0f");
    *now = kBase + 400;
    report(30);
    ASSERT_TRUE(wait_rtt(70));  // 80 * 0.8 + 30 * 0.2
    // A whole second after the first statistics is not yet more than a second.
    *now = kBase + 1000;
    report(30);
    ASSERT_TRUE(wait_rtt(62));
    EXPECT_EQ(stats.Values().size(), 1u);
    *now = kBase + 1001;
    report(30);
    ASSERT_TRUE(stats.WaitCount(2));
    EXPECT_EQ(stats.Values()[1].rtt, 55);  // 62 * 0.8 + 30 * 0.2, whole milliseconds
    EXPECT_EQ(stats.Values().size(), 2u);
}

TEST_F(WsLinkTest, PeerClosesKickOutFirstThenTheLoss)
{
    struct Case {
        const char* command;
        bool kicked;
    };
    StartSim();
    auto link = OpenWsReady(sim_->Port());
    auto order_record = std::make_shared<Recorder<std::string>>();
    auto& order = *order_record;
    link->SetOnNotify([order_record](const qor_protobuf::CommonMessage& m) {
        order_record->Add("note " + std::to_string(m.sub_type()) + " " + Hex(m.payload()));
    });
    link->AddStateChangeCallback(2, [order_record](State, State s) {
        if (s == State::Lost) {
            order_record->Add("lost");
        }
    });
    for (const Case& c : {Case{"ws kickout 2", true}, Case{"ws close 1001", false}, Case{"ws close 1000", false},
                          Case{"ws close 1000 0803", true}}) {
        SCOPED_TRACE(c.command);
        order.Clear();
        states_.Clear();
        sim_->Command(c.command);
        ASSERT_TRUE(WaitState(State::Lost));
        ASSERT_TRUE(WaitState(State::Ready));
        const auto seen = order.Values();
        const std::string kick = std::string(c.command).find("0803") != std::string::npos ? "0803" : "0802";
        EXPECT_EQ(seen, c.kicked ? (std::vector<std::string>{"note 1 " + kick, "lost"}) : std::vector<std::string>{"lost"});
    }
}

TEST_F(WsLinkTest, APeerWithoutPongsIsDroppedAfterAboutSixSecondsThenReconnected)
{
    StartSim();
    auto link = OpenWsReady(sim_->Port());
    ASSERT_TRUE(sim_->WaitEvent("ws-open", 2s));
    states_.Clear();
    const auto deaf = std::chrono::steady_clock::now();
    sim_->Command("ws pongs off");
    ASSERT_TRUE(WaitState(State::Lost, 15s));
    const auto took = std::chrono::steady_clock::now() - deaf;
    EXPECT_GE(took, 5s);
    // The library times the hang-up (6 s) and gives nothing to read back: a bound that fails a
    // hang-up twice as late, with room for a busy machine.
    EXPECT_LT(took, 11s);
    ASSERT_TRUE(WaitState(State::Ready, 5s));
    EXPECT_TRUE(sim_->WaitEvent("ws-open", 2s));
}

TEST_F(WsLinkTest, HeadsAndFramesLeaveInPairsUnderABurst)
{
    StartSim();
    auto link = OpenWsReady(sim_->Port());
    constexpr int kPairs = 40;
    std::vector<uint64_t> sent;
    for (int i = 0; i < kPairs; ++i) {
        auto frame = std::make_shared<std::string>(200000 + i * 1000, '\0');
        devsim::FillPattern(9, i, reinterpret_cast<uint8_t*>(frame->data()), frame->size());
        const uint16_t type = i % 2 ? 1047 : 1046;
        sent.push_back(devsim::DigestFrame(0, type, reinterpret_cast<const uint8_t*>(frame->data()),
                                           static_cast<uint32_t>(frame->size())));
        link->SendNotify(i % 2 ? 20003 : 20002, std::make_shared<std::string>("head"), frame);
    }
    for (int i = 0; i < kPairs; ++i) {
        const auto frame = sim_->WaitEvent("ws-frame", 5s);
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(frame->Number("digest"), sent[i]) << i;
    }
    EXPECT_TRUE(sim_->TakeEvents("msg-garbled").empty());
}

TEST_F(WsLinkTest, RequestsFailedByALossNeverReachTheNextConnection)
{
    StartSim();
    auto link = OpenWsReady(sim_->Port());
    ASSERT_TRUE(sim_->WaitEvent("ws-open", 2s));
    // Requests pour in while the device closes the connection under them; request i carries
    // i + 1 bytes, so the device's report says which one it saw.
    std::atomic<bool> stop{false};
    std::vector<std::shared_ptr<Recorder<Answer>>> answers;
    std::thread sender([&] {
        for (size_t i = 0; !stop && i < 4000; ++i) {
            answers.push_back(Request(link, 40001, std::string(i + 1, 'r'), true, 0));
            std::this_thread::sleep_for(100us);
        }
    });
    std::this_thread::sleep_for(50ms);
    states_.Clear();
    sim_->Command("ws close 1001");
    ASSERT_TRUE(WaitState(State::Lost));
    std::this_thread::sleep_for(20ms);
    stop = true;
    sender.join();
    ASSERT_TRUE(WaitState(State::Ready));
    for (const auto& a : answers) {
        EXPECT_TRUE(a->WaitCount(1));
    }
    std::this_thread::sleep_for(100ms);
    const auto opens = sim_->TakeEvents("ws-open");  // the first one was taken above
    ASSERT_EQ(opens.size(), 1u);
    const std::string conv = opens[0].Text("conv");
    std::set<uint64_t> failed;
    for (size_t i = 0; i < answers.size(); ++i) {
        if (answers[i]->Values()[0].code == 7) {
            failed.insert(i + 1);
        }
    }
    // On the new connection the login comes first, and no request failed with 7 follows.
    std::vector<devsim::SimLine> on_new;
    for (auto& line : sim_->TakeEvents("msg")) {
        if (line.Text("conv") == conv) {
            on_new.push_back(line);
        }
    }
    ASSERT_FALSE(on_new.empty());
    EXPECT_EQ(on_new[0].Text("sub_type"), "1");
    for (const auto& line : on_new) {
        if (line.Text("sub_type") == "40001") {
            EXPECT_EQ(failed.count(line.Number("len")), 0u) << line.text;
        }
    }
}

TEST(WsReading, ReassemblyLimitsAndPairing)
{
    struct Chunk {
        std::string bytes;
        bool first;
        bool final;
        size_t remaining;
        WsReassembler::Result result;
    };
    const size_t max = WsReassembler::kMaxMessage;
    struct Case {
        const char* name;
        std::vector<Chunk> chunks;
        std::string message;  // of the last chunk when it completes
    };
    const Case cases[] = {
        {"whole", {{"abc", true, true, 0, WsReassembler::Result::kWhole}}, "abc"},
        {"three fragments",
         {{"ab", true, false, 0, WsReassembler::Result::kPartial},
          {"cd", false, false, 0, WsReassembler::Result::kPartial},
          {"e", false, true, 0, WsReassembler::Result::kComplete}},
         "abcde"},
        {"a new message drops an unfinished one",
         {{"zz", true, false, 0, WsReassembler::Result::kPartial},
          {"x", true, false, 0, WsReassembler::Result::kPartial},
          {"y", false, true, 0, WsReassembler::Result::kComplete}},
         "xy"},
        {"a frame announced at the limit", {{"a", true, false, max - 1, WsReassembler::Result::kPartial}}, ""},
        {"a frame announced one above", {{"a", true, false, max, WsReassembler::Result::kTooLarge}}, ""},
        {"fragments up to the limit",
         {{std::string(max / 2, 'a'), true, false, 0, WsReassembler::Result::kPartial},
          {std::string(max / 2 - 1, 'b'), false, false, 0, WsReassembler::Result::kPartial},
          {"c", false, true, 0, WsReassembler::Result::kComplete}},
         std::string(max / 2, 'a') + std::string(max / 2 - 1, 'b') + "c"},
        {"fragments one above",
         {{std::string(max / 2, 'a'), true, false, 0, WsReassembler::Result::kPartial},
          {std::string(max / 2, 'b'), false, false, 0, WsReassembler::Result::kPartial},
          {"c", false, true, 0, WsReassembler::Result::kTooLarge}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsReassembler reassembler;
        WsReassembler::Result last = WsReassembler::Result::kPartial;
        for (const Chunk& chunk : c.chunks) {
            last = reassembler.Add(chunk.bytes.data(), chunk.bytes.size(), chunk.first, chunk.final, chunk.remaining);
            EXPECT_EQ(last, chunk.result);
        }
        if (last == WsReassembler::Result::kComplete) {
            EXPECT_EQ(reassembler.Take(), c.message);
        }
    }

    MediaPairing pairing;
    EXPECT_EQ(pairing.Next(), MediaPairing::Route::kMessage);
    pairing.OnNotify(20002);
    pairing.OnNotify(40005);  // other notifications leave it armed
    EXPECT_EQ(pairing.Next(), MediaPairing::Route::kVideo);
    EXPECT_EQ(pairing.Next(), MediaPairing::Route::kMessage);
    pairing.OnNotify(20003);
    EXPECT_EQ(pairing.Next(), MediaPairing::Route::kAudio);
    EXPECT_EQ(pairing.Next(), MediaPairing::Route::kMessage);

    RttSmoother rtt;
    EXPECT_TRUE(rtt.Add(1080, 1000));
    EXPECT_EQ(rtt.value(), 80u);
    EXPECT_TRUE(rtt.Add(2030, 2000));
    EXPECT_EQ(rtt.value(), 70u);
    EXPECT_FALSE(rtt.Add(3000, 3001));  // from the future: no sample
    EXPECT_EQ(rtt.value(), 70u);
    EXPECT_TRUE(rtt.Add(4000, 4000));
    EXPECT_EQ(rtt.value(), 56u);
}

}  // namespace
}  // namespace orrin::core::kcptest
