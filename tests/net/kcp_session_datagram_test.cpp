// The session's datagram layer against the device simulator: the stream of frames, MTU probing,
// system messages and their loss figures, and what it does with datagrams it does not know.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <future>
#include <random>

#include "kcp_fixture.h"
#include "kcp_session_fixture.h"
#include "log_capture.h"
#include "pattern.h"
#include "udp_test_support.h"

namespace kcptest {
namespace {

std::string Pattern(uint64_t seed, uint64_t index, size_t size)
{
    std::string bytes(size, '\0');
    devsim::FillPattern(seed, index, reinterpret_cast<uint8_t*>(bytes.data()), size);
    return bytes;
}

// The owners read the report as 36 raw bytes and switch on the numbers.
TEST(KcpSessionWireTest, ReportLayoutAndNumbers)
{
    EXPECT_EQ(offsetof(NetworkReport, loss_rate), 0u);
    EXPECT_EQ(offsetof(NetworkReport, peer_loss_rate), 4u);
    EXPECT_EQ(offsetof(NetworkReport, srtt), 8u);
    EXPECT_EQ(offsetof(NetworkReport, rttval), 12u);
    EXPECT_EQ(offsetof(NetworkReport, wait_send), 16u);
    EXPECT_EQ(offsetof(NetworkReport, reserved), 20u);
    EXPECT_EQ(offsetof(NetworkReport, send_kbps), 24u);
    EXPECT_EQ(offsetof(NetworkReport, recv_kbps), 28u);
    EXPECT_EQ(offsetof(NetworkReport, send_estimate), 32u);
    const NetworkReport fresh;
    const uint8_t zeros[sizeof fresh] = {};
    EXPECT_EQ(std::memcmp(&fresh, zeros, sizeof fresh), 0);
    EXPECT_EQ(static_cast<uint32_t>(NotifyID::kWaitSend), 0u);
    EXPECT_EQ(static_cast<uint32_t>(NotifyID::kNetworkReport), 1u);
    EXPECT_EQ(static_cast<int32_t>(DisconnectStatus::kDead), -1);
    EXPECT_EQ(KcpSession::kDead, -1);
    EXPECT_EQ(KcpSession::kAlive, 0);
    EXPECT_EQ(KcpSession::kUnstable, 1);
}

// The sn of every acknowledgement in the next KCP datagram that carries any (read byte by byte
// after the session's kind byte), or nothing in time.
std::optional<std::vector<uint32_t>> NextAcks(const nettest::RawPeer& peer)
{
    for (;;) {
        const auto datagram = peer.Recv(3s);
        if (!datagram) {
            return std::nullopt;
        }
        if (datagram->empty() || (*datagram)[0] != 1) {
            continue;  // MTU probes and system messages
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(datagram->data());
        auto get32 = [&](size_t at) {
            return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
                   uint32_t(bytes[at + 3]) << 24;
        };
        std::vector<uint32_t> acks;
        for (size_t at = 1; at + 24 <= datagram->size(); at += 24 + get32(at + 20)) {
            if (bytes[at + 4] == 82) {  // ACK
                acks.push_back(get32(at + 12));
            }
        }
        if (!acks.empty()) {
            return acks;
        }
    }
}

// Datagrams that wait in the socket together are one read: while none is missing, their
// acknowledgements leave together at its end, in one datagram. Past a missing one they leave per
// datagram (with those held before), so the device still counts enough of them to resend it early.
TEST(KcpSessionAckTest, AcknowledgesAReadInOneDatagramUntilASegmentIsMissing)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> sns;
        std::vector<std::vector<uint32_t>> acks;  // per datagram, in order
    };
    const std::vector<Case> cases = {
        {"in order", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}},
        {"2 lost", {1, 3, 4, 5, 6, 7, 8, 9, 10}, {{1, 3}, {4}, {5}, {6}, {7}, {8}, {9}, {10}}},
    };
    std::string stream;
    orrin::net::make_tlv_packet(4660, std::string(1100 - orrin::net::head_len, 'f').data(),
                                static_cast<int>(1100 - orrin::net::head_len), stream);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loop = std::make_shared<orrin::uvw2::UVThread>("avthread");
        loop->Start();
        nettest::RawPeer peer;
        auto session = std::make_shared<KcpSession>(77, loop, "127.0.0.1", peer.port());
        std::atomic<int> frames{0};
        session->SetOnRead([&](const tlv& header, const uint8_t*) {
            if (header.type == 4660) {
                frames.fetch_add(1);
            }
        });
        session->Connect();
        // The first segment alone: its acknowledgement proves the engine is running.
        uint16_t session_port = 0;
        ASSERT_TRUE(peer.Recv(3s, &session_port).has_value());  // its MTU probes
        // One PUSH segment of conv 77 in a datagram of its own, after the session's kind byte.
        auto push = [&](uint32_t sn) {
            const std::string bytes = stream.substr(sn * 100, 100);
            EXPECT_TRUE(peer.SendTo(session_port, "\x01" + kcpsim::Segment(77, 81, 0, 128, 0, sn, 0, bytes)));
        };
        push(0);
        auto first = NextAcks(peer);
        ASSERT_TRUE(first.has_value());
        ASSERT_EQ(*first, std::vector<uint32_t>{0});

        // The rest arrives while the loop is busy, so the session reads it as one.
        nettest::LoopBlock block(*loop);
        for (const uint32_t sn : c.sns) {
            push(sn);
        }
        block.Release();
        std::vector<std::vector<uint32_t>> got;
        size_t acked = 0;
        while (acked < c.sns.size()) {
            auto acks = NextAcks(peer);
            ASSERT_TRUE(acks.has_value()) << acked << " acknowledged";
            acked += acks->size();
            got.push_back(std::move(*acks));
        }
        EXPECT_EQ(got, c.acks);
        EXPECT_EQ(frames.load(), c.sns.size() == 10 ? 1 : 0);
        session->Disconnect();
        session.reset();
        loop->AddTask(UV_FROM_HERE, [] {}, true);
        loop->Stop();
    }
}

TEST_F(KcpSessionTest, MovesAMegabyteEachWayUnderTenPercentLoss)
{
    StartSim({"--loss", "10", "--seed", "7"});
    MakeSession(1001);
    // Client to device: frames of many sizes, several larger than a datagram.
    uint64_t digest = devsim::kDigestSeed;
    size_t sent = 0;
    for (uint32_t i = 0; sent < (1u << 20); ++i) {
        const std::string payload = Pattern(3, i, (i * 7919) % 30000 + 1);
        SendFrame(0xFFFF, payload);
        digest = devsim::DigestFrame(digest, 0xFFFF, reinterpret_cast<const uint8_t*>(payload.data()),
                                     static_cast<uint32_t>(payload.size()));
        sent += payload.size();
    }
    // Device to client: 1 MiB of patterned frames.
    ASSERT_TRUE(sim_->WaitEvent("peer", 5s));
    sim_->Command("gen 1046 8192 128 9");
    ASSERT_TRUE(recorder_.WaitFor([](const Recorder::State& s) { return s.frames.size() >= 128; }, 25s));
    const auto frames = recorder_.Snapshot().frames;
    ASSERT_EQ(frames.size(), 128u);
    for (uint32_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].type, 1046);
        ASSERT_TRUE(frames[i].payload == Pattern(9, i, 8192)) << "frame " << i;
    }
    devsim::SimLine stats;
    for (int i = 0; i < 500; ++i) {
        stats = sim_->Stats();
        if (stats.Number("rx_bytes") >= sent) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(stats.Number("rx_bytes"), sent);
    char expected[17];
    std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(digest));
    EXPECT_EQ(stats.Text("rx_digest"), expected);
    EXPECT_GT(stats.Number("dropped_in"), 0u);
    EXPECT_GT(stats.Number("dropped_out"), 0u);
    EXPECT_EQ(recorder_.Snapshot().disconnects, 0);
    EXPECT_EQ(session_->GetStatus(), KcpSession::kAlive);
    // Every frame handed to the stream was followed by its wait-send figure.
    EXPECT_GE(recorder_.Snapshot().wait_sends, 1);
}

TEST_F(KcpSessionTest, CutsTheStreamIntoWholeFramesAndKeepsItsOwn)
{
    StartSim();
    MakeSession(1002);
    ASSERT_TRUE(sim_->WaitEvent("peer", 5s));
    sim_->Command("gen 4660 10 5 1");  // five small frames sharing one datagram
    sim_->Command("send 3 abcd");      // consumed by the session
    sim_->Command("gen 4661 5000 1 2");  // one frame over several datagrams
    // A frame split by hand across two sends: header and half, then the rest.
    sim_->Command("stream 5612" + Hex32(4) + "6162");
    sim_->Command("stream 6364");
    ASSERT_TRUE(recorder_.WaitFor([](const Recorder::State& s) { return s.frames.size() >= 7; }));
    std::this_thread::sleep_for(50ms);
    const auto frames = recorder_.Snapshot().frames;
    ASSERT_EQ(frames.size(), 7u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(frames[i].type, 4660);
        EXPECT_EQ(frames[i].payload, Pattern(1, i, 10));
    }
    EXPECT_EQ(frames[5].type, 4661);
    EXPECT_EQ(frames[5].payload, Pattern(2, 0, 5000));
    EXPECT_EQ(frames[6].type, 0x1256);
    EXPECT_EQ(frames[6].payload, "abcd");
}

TEST_F(KcpSessionTest, FrameDeclaringMoreThanSixteenMebibytesEndsTheSession)
{
    testsupport::LogCapture log;
    StartSim();
    MakeSession(1003);
    ASSERT_TRUE(sim_->WaitEvent("peer", 5s));
    // Exactly the limit only waits for the rest.
    sim_->Command("stream 3412" + Hex32(16u << 20));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder_.Snapshot().disconnects, 0);
    EXPECT_NE(session_->GetStatus(), KcpSession::kDead);
    TearDown();  // a fresh session: the stream above is still waiting for its 16 MiB
    SetUp();
    MakeSession(1004);
    ASSERT_TRUE(sim_->WaitEvent("peer", 5s, [](const devsim::SimLine& l) { return l.Number("conv") == 1004; }));
    sim_->Command("stream 3412" + Hex32((16u << 20) + 1));
    ASSERT_TRUE(recorder_.WaitFor([](const Recorder::State& s) { return s.disconnects >= 1; }));
    EXPECT_EQ(session_->GetStatus(), KcpSession::kDead);
    EXPECT_TRUE(sim_->WaitEvent("close", 2s, [](const devsim::SimLine& l) { return l.Number("conv") == 1004; }));
    const auto lines = log.Lines("kcp_session.cpp");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("error conv:1004, tlv frame too long", 0) == 0;
    }));
}

TEST_F(KcpSessionTest, StreamAfterAFrameTooLongIsNotReadAnyMore)
{
    StartSim();
    MakeSession(1005);
    ASSERT_TRUE(sim_->WaitEvent("peer", 5s));
    // Hold the loop so that both datagrams below wait in the socket and are read in one go,
    // before the teardown the first one asks for has run.
    std::promise<void> holding;
    loop_->AddTask(UV_FROM_HERE, [&holding] {
        holding.set_value();
        std::this_thread::sleep_for(300ms);
    }, false);
    holding.get_future().wait();
    sim_->Command("stream 3412" + Hex32((16u << 20) + 1) + "aabb");
    sim_->Command("send 4660 00");
    ASSERT_TRUE(recorder_.WaitFor([](const Recorder::State& s) { return s.disconnects >= 1; }));
    Barrier();
    // The framing of the stream is lost with the frame dropped: nothing after it is a frame.
    EXPECT_TRUE(recorder_.Snapshot().frames.empty());
    EXPECT_EQ(session_->GetStatus(), KcpSession::kDead);
}

struct MtuCase {
    const char* name;
    std::vector<std::string> sim_options;
    std::vector<uint32_t> injected_echoes;  // extra kind-3 datagrams from the device, by length
    std::vector<uint64_t> announced;
};

class KcpSessionMtuTest : public KcpSessionTest, public ::testing::WithParamInterface<MtuCase> {};

TEST_P(KcpSessionMtuTest, AnnouncesEachMtuTheEchoesProve)
{
    StartSim(GetParam().sim_options);
    MakeSession(2000);
    ASSERT_TRUE(sim_->WaitEvent("peer", 5s));
    ASSERT_TRUE(sim_->WaitEvent("probe", 2s));
    for (uint32_t length : GetParam().injected_echoes) {
        sim_->Command("probe " + std::to_string(length));
        std::this_thread::sleep_for(20ms);  // in this order
    }
    std::this_thread::sleep_for(300ms);
    std::vector<uint64_t> announced;
    for (const auto& event : sim_->TakeEvents("mtu")) {
        EXPECT_EQ(event.Number("applied"), 1u);
        announced.push_back(event.Number("value"));
    }
    EXPECT_EQ(announced, GetParam().announced);
    EXPECT_EQ(sim_->TakeEvents("probe").size() + 1, 3u) << "one probe per candidate";
}

INSTANTIATE_TEST_SUITE_P(
    Echoes, KcpSessionMtuTest,
    ::testing::Values(MtuCase{"all", {"--mtu", "echo"}, {}, {768, 1024, 1400}},
                      MtuCase{"path_limit", {"--mtu", "limit", "1024"}, {}, {768, 1024}},
                      MtuCase{"largest_first", {"--mtu", "reverse"}, {}, {1400}},
                      MtuCase{"none", {"--mtu", "ignore"}, {}, {}},
                      // Echoes that are not the length of a probe prove nothing.
                      MtuCase{"truncated", {"--mtu", "truncate", "5"}, {}, {}},
                      MtuCase{"padded", {"--mtu", "ignore"}, {1402, 9000}, {}},
                      MtuCase{"shorter_after_longer", {"--mtu", "ignore"}, {1025, 769}, {1024}}),
    [](const auto& info) { return std::string(info.param.name); });

// The exact datagram counts below need a quiet device: no probe answers, no reports of its own.
const std::vector<std::string> kQuietDevice = {"--mtu", "ignore", "--sys", "none", "--keepalive", "0"};

TEST_F(KcpSessionTest, ReportsSentCountsUntilThePeerSendsPeriodReports)
{
    StartSim(kQuietDevice);
    MakeSession(3000);
    ASSERT_TRUE(sim_->WaitEvent("peer", 5s));
    // Three probes went out; kind-2 datagrams bring the count to 1000.
    auto filler = std::make_shared<std::string>("\x02");
    for (int i = 3; i < 1000; ++i) {
        session_->Send(filler, 0);
    }
    ASSERT_TRUE(sim_->WaitEvent("sys", 5s, [](const devsim::SimLine& l) { return l.Number("type") == 4; }));
    auto sys = sim_->TakeEvents("sys");
    ASSERT_EQ(sys.size(), 10u);  // at 100, 200 ... 1000; the 1000th also brought the period report
    for (size_t i = 0; i < sys.size(); ++i) {
        EXPECT_EQ(sys[i].Number("type"), 1u);
        // Counts itself: it is the datagram after the hundredth. (It leaves behind the fillers
        // already queued, so the device may have seen more by then.)
        EXPECT_EQ(sys[i].Number("value"), 101 + 100 * i);
        EXPECT_GE(sys[i].Number("received"), 101 + 100 * i);
    }
    EXPECT_EQ(sys[9].Number("value"), 1001u);

    // Once the peer sends period reports, no more counts.
    sim_->Command("sysmsg 4 " + Hex32(10) + Hex32(10));
    for (int i = 0; i < 200; ++i) {
        session_->Send(filler, 0);
    }
    Barrier();
    std::this_thread::sleep_for(100ms);
    for (const auto& event : sim_->TakeEvents("sys")) {
        EXPECT_NE(event.Number("type"), 1u) << event.text;
    }
}

TEST_F(KcpSessionTest, PeriodReportFollowsTheThousandthDatagram)
{
    StartSim(kQuietDevice);
    MakeSession(3001);
    ASSERT_TRUE(sim_->WaitEvent("peer", 5s));
    sim_->Command("sysmsg 4 " + Hex32(0) + Hex32(0));  // the peer reports periods: no counts
    auto filler = std::make_shared<std::string>("\x02");
    for (int i = 3; i < 1000; ++i) {
        session_->Send(filler, 0);
    }
    const auto period = sim_->WaitEvent("sys", 5s, [](const devsim::SimLine& l) { return l.Number("type") == 4; });
    ASSERT_TRUE(period);
    EXPECT_EQ(period->Number("value"), 1000u);
    EXPECT_EQ(period->Number("period"), 1000u);
}

// The session's answer to a loss-measuring message from the device: the type-2 value, or none.
std::optional<double> LossAnswer(devsim::DeviceSimProcess& sim)
{
    const auto answer =
        sim.WaitEvent("sys", 500ms, [](const devsim::SimLine& l) { return l.Number("type") == 2; });
    return answer ? std::optional<double>(answer->Real("value")) : std::nullopt;
}

TEST_F(KcpSessionTest, MeasuresDownstreamLossFromCountsAndPeriods)
{
    StartSim(kQuietDevice);
    MakeSession(3002);
    ASSERT_TRUE(sim_->WaitEvent("peer", 5s));
    auto keepalive = [&](int n) {
        for (int i = 0; i < n; ++i) {
            sim_->Command("sysmsg 3");
        }
    };
    // Sent counts: so far the session received 3 keepalives and this message (4 datagrams).
    keepalive(3);
    sim_->Command("sysmsg 1 " + Hex32(16));
    ASSERT_EQ(LossAnswer(*sim_), std::optional<double>(0.75));
    // A count below what arrived would give a negative ratio: clamped to 0.
    sim_->Command("sysmsg 1 " + Hex32(1));
    ASSERT_EQ(LossAnswer(*sim_), std::optional<double>(0.0));
    sim_->Command("sysmsg 1 " + Hex32(0));
    EXPECT_EQ(LossAnswer(*sim_), std::nullopt);

    struct Step {
        uint32_t count;
        uint32_t period;
        int keepalives_before;
        std::optional<double> loss;
    };
    // Received since the last period report counts the report itself.
    const Step steps[] = {
        {100, 10, 0, std::nullopt},  // 100 - 10 is not the last count (0): a report was missed
        {110, 10, 4, 0.5},           // 5 of 10 arrived
        {130, 10, 2, std::nullopt},  // skipped a period: no figure, but the count restarts
        {140, 10, 9, 0.0},           // all 10 arrived
        {150, 0, 3, std::nullopt},   // period 0
        {160, 10, 0, 0.9},           // restarted by the period-0 report: 1 of 10
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.count);
        keepalive(step.keepalives_before);
        sim_->Command("sysmsg 4 " + Hex32(step.count) + Hex32(step.period));
        const auto loss = LossAnswer(*sim_);
        ASSERT_EQ(loss.has_value(), step.loss.has_value());
        if (loss) {
            EXPECT_NEAR(*loss, *step.loss, 1e-6);
        }
    }
}

TEST_F(KcpSessionTest, StoresThePeersLossReportClampedAndReportsTheLink)
{
    StartSim();
    MakeSession(3003);
    ASSERT_TRUE(sim_->WaitEvent("peer", 5s));
    struct Case {
        std::string payload;
        float stored;
    };
    const Case cases[] = {{HexFloat(0.25f), 0.25f},
                          {HexFloat(1.5f), 1.0f},
                          {HexFloat(-0.5f), 0.0f},
                          {"0000c07f", 0.0f},  // NaN
                          {"0000", 0.0f}};  // too short: changes nothing
    float last = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        sim_->Command("sysmsg 2 " + c.payload);
        // A KCP datagram publishes the report, just before its frame reaches the read callback.
        const size_t before = recorder_.Snapshot().frames.size();
        sim_->Command("send 4660 00");
        ASSERT_TRUE(recorder_.WaitFor([before](const Recorder::State& s) { return s.frames.size() > before; }));
        // A payload too short for its type changes nothing.
        const float expected = c.payload.size() < 8 ? last : c.stored;
        EXPECT_EQ(recorder_.Snapshot().report.loss_rate, expected);
        last = expected;
    }
    const NetworkReport report = recorder_.Snapshot().report;
    EXPECT_EQ(report.reserved, 0u);
    // The send window (512) is the smaller one; loopback round trips may well measure 0 ms,
    // which leaves the estimate alone.
    EXPECT_EQ(report.send_estimate, report.srtt == 0 ? 0u : 512u / report.srtt);
}

TEST_F(KcpSessionTest, HandsUnknownSystemMessagesOnAndDropsUnknownDatagrams)
{
    testsupport::LogCapture log;
    StartSim();
    MakeSession(3004);
    ASSERT_TRUE(sim_->WaitEvent("peer", 5s));
    sim_->Command("sysmsg 7 abcd");                               // to the read callback
    sim_->Command("raw 00" + Hex32(3004) + "0700" + Hex32(20) + std::string(38, 'e'));  // 19 of 20: dropped
    sim_->Command("raw 00" + Hex32(3004) + "0700140000");         // 10 bytes: unknown kind 0
    sim_->Command("raw 09ff");                                   // unknown kind 9
    sim_->Command("raw 02ffff");                                 // kind 2: counted, nothing else
    sim_->Command("send 4660 6f6b");                             // the session carries on
    ASSERT_TRUE(recorder_.WaitFor([](const Recorder::State& s) { return s.frames.size() >= 2; }));
    std::this_thread::sleep_for(50ms);
    const auto frames = recorder_.Snapshot().frames;
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, 7);
    EXPECT_EQ(frames[0].payload, "\xab\xcd");
    EXPECT_EQ(frames[1].payload, "ok");
    std::vector<std::string> unknown;
    for (const auto& line : log.Lines("kcp_session.cpp")) {
        if (line.find("unknow package type:") != std::string::npos) {
            unknown.push_back(line);
        }
    }
    ASSERT_EQ(unknown.size(), 2u);
    EXPECT_EQ(unknown[0], "error conv:3004, unknow package type:0");
    EXPECT_EQ(unknown[1], "error conv:3004, unknow package type:9");
}

// Whatever arrives from the device's address is outside input: random datagrams of every kind
// and length are dropped or handled without harm, and the link carries on.
TEST_F(KcpSessionTest, SurvivesRandomDatagrams)
{
    StartSim({"--mtu", "ignore"});
    MakeSession(3005);
    ASSERT_TRUE(sim_->WaitEvent("peer", 5s));
    std::mt19937 random(12345);
    static const char* digits = "0123456789abcdef";
    for (int i = 0; i < 400; ++i) {
        const size_t length = 1 + random() % (i % 4 == 0 ? 2000 : 40);
        std::string hex;
        for (size_t b = 0; b < length; ++b) {
            uint8_t byte = static_cast<uint8_t>(random());
            if (b == 0) {
                byte %= 5;  // mostly the kinds the session reads
            }
            hex += digits[byte >> 4];
            hex += digits[byte & 15];
        }
        sim_->Command("raw " + hex);
    }
    sim_->Command("send 4660 6f6b");
    ASSERT_TRUE(recorder_.WaitFor([](const Recorder::State& s) {
        return std::any_of(s.frames.begin(), s.frames.end(), [](const ReceivedFrame& f) { return f.payload == "ok"; });
    }));
    EXPECT_NE(session_->GetStatus(), KcpSession::kDead);
}

}  // namespace
}  // namespace kcptest
