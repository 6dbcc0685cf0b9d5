// The session's lifecycle, liveness and heartbeats against the device simulator. The session's
// clock is moved forward by the test, so seconds of silence take milliseconds.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "log_capture.h"
#include "kcp_session_fixture.h"
#include "pattern.h"

namespace kcptest {
namespace {

constexpr const char* kGate = "3.0.870.30109";
constexpr const char* kBelowGate = "3.0.870.30108";

size_t CountLines(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

std::string HeartHex(uint32_t seq, uint64_t send_time)
{
    return Hex32(seq) + Hex32(static_cast<uint32_t>(send_time)) + Hex32(static_cast<uint32_t>(send_time >> 32));
}

struct GateCase {
    const char* name;
    const char* session_version;  // empty: no version object at all
    bool heartbeats;
};

class KcpSessionGateTest : public KcpSessionTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(KcpSessionGateTest, KeepalivesAfterStreamDataAndHeartbeatsOnlyAtTheGate)
{
    StartSim({"--sys", "none", "--keepalive", "0", "--version", kGate});
    MakeSession(4000, GetParam().session_version);
    Advance(3001);
    EXPECT_FALSE(sim_->WaitEvent("sys", 100ms)) << "no keepalive before stream data";
    EXPECT_TRUE(sim_->TakeEvents("heart").empty()) << "no heartbeat before stream data";

    FeedStreamData();
    for (uint32_t round = 0; round < 2; ++round) {
        Advance(3001);
        const auto keepalive = sim_->WaitEvent("sys", 2s);
        ASSERT_TRUE(keepalive);
        EXPECT_EQ(keepalive->Number("type"), 3u);
        const auto heart = sim_->WaitEvent("heart", GetParam().heartbeats ? 2s : 100ms);
        ASSERT_EQ(heart.has_value(), GetParam().heartbeats);
        if (heart) {
            EXPECT_EQ(heart->Number("seq"), round);
            EXPECT_EQ(heart->Number("len"), 12u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, KcpSessionGateTest,
                         ::testing::Values(GateCase{"at_gate", kGate, true}, GateCase{"newer", "3.1", true},
                                           GateCase{"below_gate", kBelowGate, false},
                                           GateCase{"no_version", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KcpSessionTest, SilenceMakesTheLinkUnstableThenDead)
{
    StartSim({"--version", kGate});
    MakeSession(4001, kGate);
    FeedStreamData();
    Advance(3001);  // a heartbeat, echoed: the link is alive from here
    ASSERT_TRUE(sim_->WaitEvent("heart", 2s));
    ASSERT_TRUE(WaitStatus(KcpSession::kAlive));
    sim_->Command("silence on");
    Barrier();

    Advance(4001);
    EXPECT_TRUE(WaitStatus(KcpSession::kUnstable));
    EXPECT_EQ(recorder_.Snapshot().disconnects, 0);
    Advance(4000);
    EXPECT_TRUE(WaitStatus(KcpSession::kDead));
    // Told on every tick until the owner disconnects.
    EXPECT_TRUE(recorder_.WaitFor([](const Recorder::State& s) { return s.disconnects >= 3; }));
}

TEST_F(KcpSessionTest, TowardsAPeerAtTheGateOnlyHeartbeatEchoesKeepTheLinkAlive)
{
    testsupport::LogCapture log;
    StartSim({"--version", "2.0", "--keepalive", "0"});  // a device that never echoes
    MakeSession(4002, kGate);
    FeedStreamData();
    Advance(4001);  // heartbeat 0 goes out, unanswered
    ASSERT_TRUE(WaitStatus(KcpSession::kUnstable));
    sim_->Command("sysmsg 3");
    sim_->Command("send 4660 00");
    Advance(0);
    EXPECT_EQ(session_->GetStatus(), KcpSession::kUnstable) << "keepalives and stream data do not count";

    sim_->Command("send 65533 " + HeartHex(0, 1));
    EXPECT_TRUE(WaitStatus(KcpSession::kAlive));

    // Heartbeats 1 and 2 go out; an echo of 1, the one before the last, is late but alive.
    Advance(3001);
    Advance(3001);
    ASSERT_TRUE(WaitStatus(KcpSession::kUnstable));
    sim_->Command("send 65533 " + HeartHex(1, 1));
    EXPECT_TRUE(WaitStatus(KcpSession::kAlive));
    std::vector<uint64_t> seqs;
    for (const auto& heart : sim_->TakeEvents("heart")) {
        seqs.push_back(heart.Number("seq"));
    }
    EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 1, 2}));
    const auto lines = log.Lines("kcp_session.cpp");
    EXPECT_EQ(CountLines(lines, "conv:4002, heart delay, diff:2,consume time:"), 1u);
}

// Times the thread with this id has gone to sleep and been woken, as the kernel counts them.
uint64_t ThreadWakeUps(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::stoull(line.substr(line.find(':') + 1));
        }
    }
    ADD_FAILURE() << "no wake-up count for thread " << tid;
    return 0;
}

// On the steady clock an idle session's loop sleeps until something is due (a tick at least
// every second): not a wake-up every 10 ms. A busy engine, holding a frame the peer does not
// acknowledge, is ticked every 10 ms for its retransmissions.
TEST_F(KcpSessionTest, AnIdleSessionSleepsWhileABusyOneTicksEvery10Ms)
{
    StartSim({"--sys", "none", "--keepalive", "0"});
    session_ = std::make_shared<KcpSession>(4010, loop_, "127.0.0.1", sim_->Port());
    recorder_.Attach(*session_);
    session_->Connect();
    FeedStreamData();
    std::promise<pid_t> id;
    loop_->AddTask(UV_FROM_HERE, [&id] { id.set_value(static_cast<pid_t>(::syscall(SYS_gettid))); }, false);
    const pid_t loop_thread = id.get_future().get();
    std::this_thread::sleep_for(300ms);  // the MTU probes are answered

    // Per second of however long the window really lasted: a busy machine stretches the window
    // and delays ticks, and neither adds a wake-up.
    const uint64_t before = ThreadWakeUps(loop_thread);
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const uint64_t idle = ThreadWakeUps(loop_thread) - before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    EXPECT_LE(static_cast<double>(idle) / seconds, 10.0) << idle << " in " << seconds << " s";

    // The busy engine's ticks as the session armed them, each 10 ms, however late they ran.
    sim_->Command("silence on");
    Barrier();
    SendFrame(4660, "ping");
    Barrier();
    for (int i = 0; i < 20; ++i) {
        Barrier();
        EXPECT_EQ(session_->LastTickArmedMs(), 10u) << "sample " << i;
        std::this_thread::sleep_for(50ms);
    }
}

// A frame sent on an idle session whose first transmission is lost goes again at the engine's
// time-out, tens of milliseconds later, not at the idle session's next tick: sent right after a
// keepalive, that tick is a second away.
TEST_F(KcpSessionTest, AFrameLostOnAnIdleSessionIsResentAtTheEngineTimeOut)
{
    StartSim({"--sys", "none", "--keepalive", "0", "--trace", "on"});
    session_ = std::make_shared<KcpSession>(4011, loop_, "127.0.0.1", sim_->Port());
    recorder_.Attach(*session_);
    session_->Connect();
    FeedStreamData();
    sim_->TakeEvents("datagram");
    // The session's keepalive: a system message of its header alone.
    ASSERT_TRUE(sim_->WaitEvent("datagram", 5s, [](const devsim::SimLine& line) {
        return line.Number("kind") == 0 && line.Number("len") == 11;
    }));

    // Idle again once the keepalive is acknowledged: the next tick is most of a second away.
    for (int i = 0; i < 500 && session_->LastTickArmedMs() <= 500; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(session_->LastTickArmedMs(), 500u);
    sim_->Command("kcp off");
    SendFrame(4660, "lost once");
    Barrier();  // sent at once, and dropped
    // What the session decided for the resend: a tick in 10 ms, not the idle one.
    EXPECT_EQ(session_->LastTickArmedMs(), 10u);
    sim_->Command("kcp on");
    const auto frame = sim_->WaitEvent("frame", 15s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Number("type"), 4660u);
}

TEST_F(KcpSessionTest, TowardsAnOlderPeerAnySignOfLifeKeepsTheLinkAlive)
{
    StartSim({"--keepalive", "0"});
    MakeSession(4003, kBelowGate);
    FeedStreamData();
    Advance(4001);
    ASSERT_TRUE(WaitStatus(KcpSession::kUnstable));
    sim_->Command("sysmsg 3");
    EXPECT_TRUE(WaitStatus(KcpSession::kAlive));
    Advance(4001);
    ASSERT_TRUE(WaitStatus(KcpSession::kUnstable));
    sim_->Command("send 4660 00");
    EXPECT_TRUE(WaitStatus(KcpSession::kAlive));
    EXPECT_TRUE(sim_->TakeEvents("heart").empty());
}

TEST_F(KcpSessionTest, DeadSessionTellsEveryTickWarnsRarelyAndFallsQuietWhenDisconnected)
{
    testsupport::LogCapture log;
    StartSim({"--keepalive", "0"});
    MakeSession(4004, kBelowGate);
    FeedStreamData();
    Advance(8001);
    ASSERT_TRUE(recorder_.WaitFor([](const Recorder::State& s) { return s.disconnects >= 20; }));

    session_->SetOnDisconnect(nullptr);
    session_->SetOnNotify(nullptr);
    session_->SetOnRead(nullptr);
    session_->Disconnect();
    EXPECT_EQ(session_->GetStatus(), KcpSession::kDead);
    Barrier();
    const int disconnects = recorder_.Snapshot().disconnects;
    const int reports = recorder_.Snapshot().reports;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder_.Snapshot().disconnects, disconnects);
    EXPECT_EQ(recorder_.Snapshot().reports, reports);
    EXPECT_EQ(recorder_.Snapshot().frames.size(), 1u);
    // Twenty ticks and more in well under a second of the session's clock: one warning.
    EXPECT_EQ(CountLines(log.Lines("kcp_session.cpp"), "conv:4004, session disconnect status dead"), 1u);
}

// Silence is measured on the session's clock, frozen here so that each step is exact: a peer
// never heard from makes the session unstable only past 4000 ms and dead only past 8000 ms.
TEST_F(KcpSessionTest, LivenessBoundariesHoldToTheMillisecond)
{
    StartSim();
    clock_->Freeze();
    MakeSession(4011);
    ASSERT_TRUE(sim_->WaitEvent("peer", 5s));
    ASSERT_TRUE(WaitStatus(KcpSession::kAlive));
    std::this_thread::sleep_for(50ms);  // the probe echoes are in: from here only ticks read the clock

    struct Step {
        uint64_t silence_ms;
        KcpSession::Status status;
    };
    const Step steps[] = {{3999, KcpSession::kAlive},    {4000, KcpSession::kAlive},
                          {4001, KcpSession::kUnstable}, {8000, KcpSession::kUnstable},
                          {8001, KcpSession::kDead}};
    uint64_t silence = 0;
    for (const auto& step : steps) {
        clock_->Advance(step.silence_ms - silence);
        silence = step.silence_ms;
        ASSERT_TRUE(WaitClockReads(4));
        EXPECT_EQ(session_->GetStatus(), step.status) << "silence " << step.silence_ms << " ms";
        if (step.status != KcpSession::kDead) {
            EXPECT_EQ(recorder_.Snapshot().disconnects, 0) << "silence " << step.silence_ms << " ms";
        }
    }
    EXPECT_TRUE(recorder_.WaitFor([](const Recorder::State& s) { return s.disconnects >= 1; }));
}

// The warning that stands for a run of dead ticks names exactly how many it left out, and comes
// back once 1000 ms of the session's clock have passed, not a millisecond sooner. The clock is
// frozen and moved from the disconnect callback, so every tick is accounted for.
TEST_F(KcpSessionTest, DeadWarningCountsExactlyTheTicksItLeftOut)
{
    testsupport::LogCapture log;
    StartSim();
    clock_->Freeze();
    MakeSession(4012);
    ASSERT_TRUE(WaitStatus(KcpSession::kAlive));
    std::promise<void> done;
    auto clock = clock_;
    session_->SetOnDisconnect([clock, &done, ticks = 0](DisconnectStatus) mutable {
        switch (++ticks) {
        case 7:
            clock->Advance(999);  // tick 8 is still within the second: counted, not logged
            break;
        case 9:
            clock->Advance(1);  // tick 10 logs ticks 2 to 9
            break;
        case 12:
            clock->Advance(1000);  // tick 13 logs ticks 11 and 12
            break;
        case 13:
            done.set_value();
            break;
        default:
            break;
        }
    });
    Barrier();
    clock_->Advance(8001);
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    session_->SetOnDisconnect(nullptr);
    session_->Disconnect();
    Barrier();

    std::vector<std::string> suffixes;
    const std::string warning = "conv:4012, session disconnect status dead";
    for (const auto& line : log.Lines("kcp_session.cpp")) {
        if (const auto at = line.find(warning); at != std::string::npos) {
            suffixes.push_back(line.substr(at + warning.size()));
        }
    }
    EXPECT_EQ(suffixes, (std::vector<std::string>{"", ", repeated:8", ", repeated:2"}));
}

// A KCP segment that reached its dead-link transmission count while the peer still talks: the
// link is unstable, not dead. The count is lowered so the engine gets there in a few hundred ms.
TEST_F(KcpSessionTest, EngineDeadLinkMakesTheSessionUnstableNotDead)
{
    StartSim({"--keepalive", "20", "--sys", "none"});
    MakeSession(4013, kBelowGate, false);
    session_->SetDeadLink(2);
    session_->Connect();
    FeedStreamData();  // from here the device's keepalives keep the link alive
    ASSERT_TRUE(WaitStatus(KcpSession::kAlive));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(session_->GetStatus(), KcpSession::kAlive) << "the device's keepalives keep it alive";

    sim_->Command("loss 100 0");  // the device hears nothing more, but keeps talking
    SendFrame(0xFFFF, "never acknowledged");
    ASSERT_TRUE(WaitStatus(KcpSession::kUnstable));
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(10ms);
        EXPECT_EQ(session_->GetStatus(), KcpSession::kUnstable);
    }
    EXPECT_EQ(recorder_.Snapshot().disconnects, 0);
}

// The status reads -1 from Disconnect to the end of the teardown, sampled on the loop at the two
// points where work already under way could store another value: a connect queued before the
// disconnect, and a tick in progress when the disconnect comes.
TEST_F(KcpSessionTest, StatusStaysDeadFromDisconnectThroughTheTeardown)
{
    StartSim();
    MakeSession(4014, "", false);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    loop_->AddTask(UV_FROM_HERE, [released] { released.wait(); }, false);
    std::atomic<int> after_connect{99};
    session_->Connect();
    loop_->AddTask(UV_FROM_HERE, [&] { after_connect = session_->GetStatus(); }, false);
    session_->Disconnect();
    release.set_value();
    Barrier();
    EXPECT_EQ(after_connect.load(), KcpSession::kDead) << "the queued connect ran between Disconnect and its teardown";

    // A second session, connected and ticking; Disconnect is called from inside its next tick.
    session_.reset();
    MakeSession(4015);
    ASSERT_TRUE(WaitStatus(KcpSession::kAlive));
    std::this_thread::sleep_for(50ms);
    std::atomic<int> after_tick{99};
    std::promise<void> disconnected;
    auto session = session_;
    clock_->RunOnNextRead([&, session] {
        loop_->AddTask(UV_FROM_HERE, [&, session] { after_tick = session->GetStatus(); }, false);
        session->Disconnect();
        disconnected.set_value();
    });
    ASSERT_EQ(disconnected.get_future().wait_for(3s), std::future_status::ready);
    Barrier();
    EXPECT_EQ(after_tick.load(), KcpSession::kDead) << "the tick under way when Disconnect came";
    EXPECT_EQ(session_->GetStatus(), KcpSession::kDead);
}

TEST_F(KcpSessionTest, DisconnectSendsExactlyOneCloseSegment)
{
    StartSim();
    MakeSession(4005);
    FeedStreamData();
    SendFrame(0xFFFF, "last words");
    Barrier();
    session_->Disconnect();
    EXPECT_EQ(session_->GetStatus(), KcpSession::kDead);
    const auto close = sim_->WaitEvent("close", 2s);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->Number("conv"), 4005u);
    EXPECT_EQ(close->Number("len"), 25u);  // the kind byte and one bare segment
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(sim_->TakeEvents("close").empty());
    EXPECT_TRUE(sim_->TakeEvents("after-close").empty());
    EXPECT_EQ(session_->GetStatus(), KcpSession::kDead);
}

TEST_F(KcpSessionTest, DisconnectStraightAfterConnectFromAnotherThreadTearsEverythingDown)
{
    StartSim();
    MakeSession(4006, "", false);
    // Hold the loop so that both calls are queued before either runs, as when another thread
    // makes them back to back.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    loop_->AddTask(UV_FROM_HERE, [released] { released.wait(); }, false);
    session_->Connect();
    session_->Disconnect();
    EXPECT_EQ(session_->GetStatus(), KcpSession::kDead);
    release.set_value();
    Barrier();
    EXPECT_EQ(session_->GetStatus(), KcpSession::kDead);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(session_->GetStatus(), KcpSession::kDead);
    EXPECT_TRUE(sim_->TakeEvents("probe").empty());
    EXPECT_LE(sim_->TakeEvents("close").size(), 1u);
    EXPECT_EQ(recorder_.Snapshot().disconnects, 0);
    EXPECT_EQ(recorder_.Snapshot().reports, 0);
}

TEST_F(KcpSessionTest, FailingEveryBindTellsTheOwnerOnce)
{
    testsupport::LogCapture log;
    StartSim();
    MakeSession(4007, "", false);
    session_->SetLocalAddress("192.0.2.1");  // not an address of this host
    session_->Connect();
    ASSERT_TRUE(recorder_.WaitFor([](const Recorder::State& s) { return s.disconnects >= 1; }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(recorder_.Snapshot().disconnects, 1);
    EXPECT_EQ(session_->GetStatus(), KcpSession::kDead);
    EXPECT_FALSE(sim_->WaitEvent("peer", 50ms));
    const auto lines = log.Lines("kcp_session.cpp");
    EXPECT_EQ(CountLines(lines, "conv:4007 udp bind fail, retry count:"), 10u);
    EXPECT_EQ(CountLines(lines, "conv:4007, udp bind fail!"), 1u);
}

TEST_F(KcpSessionTest, ModeZeroPutsTheBytesOnTheWireAsGiven)
{
    StartSim();
    MakeSession(4008);
    ASSERT_TRUE(sim_->WaitEvent("peer", 5s));
    session_->Send(std::make_shared<std::string>(), 0);  // ignored
    session_->Send(std::make_shared<std::string>("\x07hello"), 0);
    const auto kind = sim_->WaitEvent("kind", 2s);
    ASSERT_TRUE(kind);
    EXPECT_EQ(kind->Number("kind"), 7u);
    EXPECT_EQ(kind->Number("len"), 6u);
}

// The rates are the bytes of every datagram since connect over the whole seconds since connect.
// The session's clock stands still but for the test's steps, so the span is exactly 2.5 s however
// long a loaded machine takes over the exchange, and the bytes are the simulator's own count of
// what went each way.
TEST_F(KcpSessionTest, RatesAreAveragedSinceConnect)
{
    StartSim({"--keepalive", "0"});
    clock_->Freeze();
    MakeSession(4009, "", false);
    Advance(1000);  // made a second before it connects
    session_->Connect();
    ASSERT_TRUE(sim_->WaitEvent("peer", 5s));
    Barrier();  // connected
    Advance(2500);
    for (int i = 0; i < 10; ++i) {
        SendFrame(0xFFFF, std::string(10000, 'x'));
    }
    sim_->Command("gen 4660 10000 10");
    // Both ways delivered and acknowledged: nothing more is in flight.
    ASSERT_TRUE(recorder_.WaitFor(
        [](const Recorder::State& s) { return s.frames.size() >= 10 && s.report.wait_send == 0; }, 30s));
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        const devsim::SimLine stats = sim_->Stats();
        if (stats.Number("rx_frames") >= 10 && stats.Number("wait_send") == 0) {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the simulator still waits for acknowledgements";
        std::this_thread::sleep_for(10ms);
    }
    // One more datagram from the peer brings a report with everything sent so far.
    sim_->Command("send 4660 00");
    ASSERT_TRUE(recorder_.WaitFor([](const Recorder::State& s) { return s.frames.size() >= 11; }, 30s));
    Barrier();
    const NetworkReport report = recorder_.Snapshot().report;
    const devsim::SimLine stats = sim_->Stats();
    const uint64_t sent = stats.Number("rx_wire_bytes");
    const uint64_t received = stats.Number("tx_wire_bytes");
    ASSERT_GT(sent, 100000u);
    ASSERT_GT(received, 100000u);
    // (bytes / 128) / whole seconds, within 2% for a datagram the loopback may have lost or still
    // carries: over 2.5 s instead of 2, or since the session was made (3.5 s), is 20% off or more.
    const struct {
        const char* way;
        uint32_t kbps;
        uint64_t bytes;
    } ways[] = {{"sent", report.send_kbps, sent}, {"received", report.recv_kbps, received}};
    for (const auto& way : ways) {
        const uint64_t expected = way.bytes / 128 / 2;
        EXPECT_NEAR(way.kbps, expected, expected * 2 / 100) << way.way << " " << way.bytes << " bytes";
    }
}

// The default clock is the steady one: heartbeats carry steady milliseconds, never wall time,
// so a wall-clock step cannot look like a huge round trip.
TEST_F(KcpSessionTest, HeartbeatsCarrySteadyClockTime)
{
    StartSim({"--version", kGate});
    session_ = std::make_shared<KcpSession>(4010, loop_, "127.0.0.1", sim_->Port());
    auto peer = std::make_shared<orrin::core::BraskVersion>();
    peer->Update(kGate, orrin::core::Version());
    session_->SetBraskVersion(peer);
    recorder_.Attach(*session_);
    session_->Connect();
    FeedStreamData();
    const auto heart = sim_->WaitEvent("heart", 5s);
    ASSERT_TRUE(heart);
    const uint64_t steady_now = devsim::MonotonicNs() / 1000000;
    const uint64_t sent = heart->Number("send_time");
    EXPECT_LE(sent, steady_now);
    EXPECT_GT(sent + 5000, steady_now);
    EXPECT_TRUE(WaitStatus(KcpSession::kAlive));
}

}  // namespace
}  // namespace kcptest
