#include "common/net/kcp_handle.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"
#include "common/net/little_endian.h"
#include "common/net/tlv.h"
#include "common/uvw2/clock.h"
#include "common/uvw2/logger.h"

namespace orrin::net {
namespace {

using namespace std::chrono_literals;
using core::detail::ReadLittleEndian32;
using core::detail::WriteLittleEndian32;

constexpr uint32_t kConv = 0x01020304;

// One segment as a peer's engine would put it on the wire; len_override writes a lying length.
std::string Segment(uint8_t cmd, uint32_t sn, uint32_t una, const std::string& payload, uint32_t conv = kConv,
                    uint32_t len_override = UINT32_MAX)
{
    std::string out(24, '\0');
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    WriteLittleEndian32(p, conv);
    p[4] = cmd;
    p[5] = 0;  // frg: stream mode
    p[6] = 0x80;  // wnd 128
    p[7] = 0;
    WriteLittleEndian32(p + 8, 0);  // ts
    WriteLittleEndian32(p + 12, sn);
    WriteLittleEndian32(p + 16, una);
    WriteLittleEndian32(p + 20, len_override != UINT32_MAX ? len_override : static_cast<uint32_t>(payload.size()));
    return out + payload;
}

std::string Data(uint32_t sn, const std::string& payload) { return Segment(IKCP_CMD_PUSH, sn, 0, payload); }

struct Parsed {
    uint8_t cmd;
    uint32_t sn;
    uint32_t una;
    std::string payload;
};

std::vector<Parsed> ParseDatagram(const std::string& datagram)
{
    std::vector<Parsed> segments;
    size_t at = 0;
    while (datagram.size() - at >= 24) {
        const auto* p = reinterpret_cast<const uint8_t*>(datagram.data() + at);
        const uint32_t len = ReadLittleEndian32(p + 20);
        segments.push_back({p[4], ReadLittleEndian32(p + 12), ReadLittleEndian32(p + 16),
                            datagram.substr(at + 24, len)});
        at += 24 + len;
    }
    EXPECT_EQ(at, datagram.size());
    return segments;
}

// Collects what a handle sends.
struct Wire {
    std::vector<std::string> datagrams;

    static int Output(const char* data, int length, IKCPCB*, void* user)
    {
        static_cast<Wire*>(user)->datagrams.emplace_back(data, static_cast<size_t>(length));
        return 0;
    }
};

// Every datagram sent since the last call, each as its acknowledgements (sn, una); a segment of
// any other kind, or a datagram past the MTU, fails the test.
std::vector<std::vector<std::pair<uint32_t, uint32_t>>> TakeAckDatagrams(Wire& wire, uint32_t mtu)
{
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> datagrams;
    for (const auto& datagram : wire.datagrams) {
        EXPECT_LE(datagram.size(), mtu);
        auto& acks = datagrams.emplace_back();
        for (const auto& segment : ParseDatagram(datagram)) {
            EXPECT_EQ(segment.cmd, IKCP_CMD_ACK);
            acks.emplace_back(segment.sn, segment.una);
        }
    }
    wire.datagrams.clear();
    return datagrams;
}

class KcpHandleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        uvw2::GetLogger()->EnableConsole(false);
        uvw2::GetLogger()->Init(dir_.path().string(), "QOR_SDK_sdk.log", 7, 104857600, "core-sdk");
        // The engine sends nothing before its first update.
        handle_.Update(uvw2::iclock());
    }
    void TearDown() override
    {
        uvw2::GetLogger()->Uninit();
        uvw2::GetLogger()->EnableConsole(true);
    }

    // Error lines are flushed at once; wait for a marker written after them to be sure.
    std::string LogText()
    {
        LOG_ERROR << "-- log mark " << ++marks_;
        const std::string mark = "-- log mark " + std::to_string(marks_);
        std::string text;
        testsupport::WaitFor(
            [&] {
                text.clear();
                for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
                    text += testsupport::ReadFile(entry.path());
                }
                return text.find(mark) != std::string::npos;
            },
            3s);
        return text;
    }

    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }

    bool Feed(const std::string& datagram, std::string& out)
    {
        return handle_.Recv(datagram.data(), static_cast<uint32_t>(datagram.size()), out);
    }

    // The datagrams sent since the last call must be one of acknowledgements only: their sn and
    // the una they carry. Empty when something else was sent.
    std::vector<std::pair<uint32_t, uint32_t>> TakeAcks()
    {
        std::vector<std::pair<uint32_t, uint32_t>> acks;
        auto datagrams = std::move(wire_.datagrams);
        wire_.datagrams.clear();
        if (datagrams.size() != 1) {
            ADD_FAILURE() << datagrams.size() << " datagrams sent";
            return acks;
        }
        for (const auto& segment : ParseDatagram(datagrams[0])) {
            if (segment.cmd != IKCP_CMD_ACK) {
                ADD_FAILURE() << "command " << int(segment.cmd);
                return {};
            }
            acks.emplace_back(segment.sn, segment.una);
        }
        return acks;
    }

    testsupport::TempDir dir_;
    int marks_ = 0;
    Wire wire_;
    KcpHandle handle_{kConv, &wire_, &Wire::Output};
};

TEST_F(KcpHandleTest, NewControlBlockUsesTheLinkSettings)
{
    const IKCPCB* kcp = handle_.GetKcp();
    ASSERT_NE(kcp, nullptr);
    EXPECT_EQ(kcp->conv, kConv);
    EXPECT_EQ(kcp->stream, 1);
    EXPECT_EQ(kcp->nodelay, 1u);
    EXPECT_EQ(kcp->interval, 10u);
    EXPECT_EQ(kcp->fastresend, 4);
    EXPECT_EQ(kcp->nocwnd, 1);
    EXPECT_EQ(kcp->rx_minrto, 30);
    EXPECT_EQ(kcp->snd_wnd, 512u);
    EXPECT_EQ(kcp->rcv_wnd, 4096u);
    EXPECT_EQ(kcp->mtu, 1024u);
    EXPECT_EQ(kcp->mss, 1000u);
}

TEST_F(KcpHandleTest, SendLeavesAtOnceWithoutWaitingForTheTimer)
{
    handle_.Send("hello", 5);
    ASSERT_EQ(wire_.datagrams.size(), 1u);
    const auto segments = ParseDatagram(wire_.datagrams[0]);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].cmd, IKCP_CMD_PUSH);
    EXPECT_EQ(segments[0].payload, "hello");
    EXPECT_EQ(handle_.GetWaitSnd(), 1);
}

TEST_F(KcpHandleTest, TwoSegmentsInOrderAreAppendedAndAcknowledgedAtOnce)
{
    std::string out = "kept:";
    EXPECT_TRUE(Feed(Data(0, "hello") + Data(1, " world"), out));
    EXPECT_EQ(out, "kept:hello world");
    using Acks = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(TakeAcks(), (Acks{{0, 2}, {1, 2}}));
}

TEST_F(KcpHandleTest, AcknowledgementOnlyDatagramIsNoDataAndSendsNothing)
{
    handle_.Send("abc", 3);
    ASSERT_EQ(wire_.datagrams.size(), 1u);
    wire_.datagrams.clear();

    std::string out;
    EXPECT_FALSE(Feed(Segment(IKCP_CMD_ACK, 0, 1, ""), out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(wire_.datagrams.empty());
    EXPECT_EQ(handle_.GetWaitSnd(), 0);
}

TEST_F(KcpHandleTest, OutOfOrderSegmentIsAcknowledgedAtOnceAndDeliveredWhenTheGapCloses)
{
    using Acks = std::vector<std::pair<uint32_t, uint32_t>>;
    std::string out;
    EXPECT_FALSE(Feed(Data(1, "second"), out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(TakeAcks(), (Acks{{1, 0}}));

    EXPECT_TRUE(Feed(Data(0, "first,"), out));
    EXPECT_EQ(out, "first,second");
    EXPECT_EQ(TakeAcks(), (Acks{{0, 2}}));
}

// Acknowledgements held for the end of a read leave together, packed into as few datagrams as the
// MTU allows, while every segment so far arrived in order. From the first one missing they leave
// with each datagram again (the held ones with them), until the gap closes.
TEST_F(KcpHandleTest, HeldAcknowledgementsLeaveTogetherWhileNothingIsMissing)
{
    using Acks = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        const char* name;
        std::vector<uint32_t> sns;          // one datagram each, fed in this order
        std::vector<std::vector<Acks>> at;  // sent after each datagram
        std::vector<Acks> at_flush;         // sent by FlushAcks
        size_t delivered;                   // stream bytes
    };
    const std::vector<Case> cases = {
        {"in order", {0, 1, 2, 3}, {{}, {}, {}, {}}, {{{0, 4}, {1, 4}, {2, 4}, {3, 4}}}, 4},
        {"one missing", {0, 2, 3, 4}, {{}, {{{0, 1}, {2, 1}}}, {{{3, 1}}}, {{{4, 1}}}}, {}, 1},
        {"gap closed in the read", {0, 2, 1, 3}, {{}, {{{0, 1}, {2, 1}}}, {}, {}}, {{{1, 4}, {3, 4}}}, 4},
        {"first missing", {1, 0, 2}, {{{{1, 0}}}, {}, {}}, {{{0, 3}, {2, 3}}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wire wire;
        KcpHandle handle{kConv, &wire, &Wire::Output};
        handle.Update(uvw2::iclock());
        std::string out;
        for (size_t i = 0; i < c.sns.size(); ++i) {
            const std::string datagram = Data(c.sns[i], "x");
            handle.Recv(datagram.data(), static_cast<uint32_t>(datagram.size()), out, true);
            EXPECT_EQ(TakeAckDatagrams(wire, KcpHandle::kInitialMtu), c.at[i]) << "after sn " << c.sns[i];
        }
        handle.FlushAcks();
        EXPECT_EQ(TakeAckDatagrams(wire, KcpHandle::kInitialMtu), c.at_flush);
        EXPECT_EQ(out, std::string(c.delivered, 'x'));
    }

    // 100 in order: 42 acknowledgements of 24 bytes fit a 1024-byte datagram.
    std::string out;
    for (uint32_t sn = 0; sn < 100; ++sn) {
        const std::string datagram = Data(sn, "y");
        handle_.Recv(datagram.data(), static_cast<uint32_t>(datagram.size()), out, true);
    }
    EXPECT_TRUE(wire_.datagrams.empty());
    handle_.FlushAcks();
    const auto datagrams = TakeAckDatagrams(wire_, KcpHandle::kInitialMtu);
    ASSERT_EQ(datagrams.size(), 3u);
    EXPECT_EQ(datagrams[0].size(), 42u);
    EXPECT_EQ(datagrams[1].size(), 42u);
    Acks all;
    for (const auto& acks : datagrams) {
        all.insert(all.end(), acks.begin(), acks.end());
    }
    ASSERT_EQ(all.size(), 100u);
    for (uint32_t sn = 0; sn < 100; ++sn) {
        EXPECT_EQ(all[sn], std::make_pair(sn, 100u));
    }
    handle_.FlushAcks();
    EXPECT_TRUE(wire_.datagrams.empty()) << "nothing is sent twice";
}

// A datagram whose later segment the engine rejects: the earlier segments were applied, so what
// they completed must reach the caller now, and their acknowledgements must leave now; otherwise
// the bytes sit in the engine until some later datagram happens to be accepted, and the peer
// retransmits what already arrived.
TEST_F(KcpHandleTest, RejectedTailStillDeliversAndAcknowledgesWhatTheHeadCompleted)
{
    struct Case {
        const char* name;
        std::string tail;
        int ret;
    };
    const Case cases[] = {
        {"close command", Segment(IKCP_CMD_CLOSE, 0, 0, ""), -3},
        {"other conversation", Segment(IKCP_CMD_PUSH, 1, 0, "x", kConv + 1), -1},
        {"length past the end", Segment(IKCP_CMD_PUSH, 1, 0, "xy", kConv, 500), -2},
    };
    uint32_t sn = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "old|";
        const std::string payload = "frame " + std::to_string(sn);
        EXPECT_TRUE(Feed(Data(sn, payload) + c.tail, out));
        EXPECT_EQ(out, "old|" + payload);
        EXPECT_EQ(TakeAcks(), (std::vector<std::pair<uint32_t, uint32_t>>{{sn, sn + 1}}));
        EXPECT_NE(LogText().find("kcp input failed, ret:" + std::to_string(c.ret)), std::string::npos);
        ++sn;
    }
}

TEST_F(KcpHandleTest, WhollyRejectedDatagramChangesNothing)
{
    const std::string short_one(23, '\0');
    const std::string foreign = Segment(IKCP_CMD_PUSH, 0, 0, "x", 9);
    const std::string close_only = Segment(IKCP_CMD_CLOSE, 0, 0, "");
    for (const std::string* datagram : {&short_one, &foreign, &close_only}) {
        std::string out = "as before";
        EXPECT_FALSE(Feed(*datagram, out));
        EXPECT_EQ(out, "as before");
    }
    EXPECT_TRUE(wire_.datagrams.empty());
    EXPECT_EQ(handle_.GetKcp()->rcv_nxt, 0u);
    EXPECT_EQ(Count(LogText(), "kcp input failed"), 3u);
}

TEST_F(KcpHandleTest, SetMtuAppliesChangesOnlyAndLogsARefusalOnce)
{
    IKCPCB* kcp = handle_.GetKcp();
    handle_.SetMtu(1024);
    EXPECT_EQ(kcp->mss, 1000u);
    handle_.SetMtu(768);
    EXPECT_EQ(kcp->mtu, 768u);
    EXPECT_EQ(kcp->mss, 744u);

    handle_.SetMtu(9000);
    handle_.SetMtu(9000);
    EXPECT_EQ(kcp->mtu, 768u);
    EXPECT_EQ(kcp->mss, 744u);
    EXPECT_EQ(Count(LogText(), "kcp setmtu failed, ret:-1"), 1u);

    handle_.SetMtu(1400);
    EXPECT_EQ(kcp->mss, 1376u);
}

TEST_F(KcpHandleTest, CloseSendsOneBareCloseSegmentAndKeepsTheQueues)
{
    handle_.Send("pending", 7);
    wire_.datagrams.clear();
    handle_.Close();
    ASSERT_EQ(wire_.datagrams.size(), 1u);
    ASSERT_EQ(wire_.datagrams[0].size(), 24u);
    EXPECT_EQ(ParseDatagram(wire_.datagrams[0])[0].cmd, IKCP_CMD_CLOSE);
    EXPECT_EQ(handle_.GetWaitSnd(), 1);
}

TEST_F(KcpHandleTest, TimingStatsCanBeSwitchedOn)
{
    EXPECT_EQ(handle_.EnableTimingStats(200), 0);
    EXPECT_EQ(handle_.GetKcp()->timing_interval, 200);
    EXPECT_NE(LogText().find("kcp enable timing stats 200"), std::string::npos);
    handle_.SetSendWndSize(64);
    EXPECT_EQ(handle_.GetKcp()->snd_wnd, 64u);
    EXPECT_EQ(handle_.GetKcp()->rcv_wnd, 4096u);
}

void* FailingMalloc(size_t) { return nullptr; }

TEST_F(KcpHandleTest, HandleWithoutControlBlockIsInert)
{
    ikcp_allocator(&FailingMalloc, &std::free);
    Wire wire;
    KcpHandle broken(kConv, &wire, &Wire::Output);
    ikcp_allocator(nullptr, nullptr);
    ASSERT_EQ(broken.GetKcp(), nullptr);

    broken.Update(uvw2::iclock());
    broken.Send("x", 1);
    broken.SetMtu(512);
    broken.SetSendWndSize(8);
    broken.Close();
    std::string out;
    const std::string datagram = Data(0, "x");
    EXPECT_FALSE(broken.Recv(datagram.data(), static_cast<uint32_t>(datagram.size()), out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(broken.GetWaitSnd(), 0);
    EXPECT_EQ(broken.EnableTimingStats(10), -1);
    EXPECT_TRUE(wire.datagrams.empty());
    EXPECT_NE(LogText().find("kcp create failed"), std::string::npos);
}

// Two handles wired back to back: a stream of TLV frames of many sizes arrives whole and in order
// however the engine cut and joined it into segments.
TEST(KcpHandlePair, CarriesAStreamOfFramesBothWays)
{
    struct Side {
        Wire wire;
        KcpHandle handle{kConv, &wire, &Wire::Output};
        std::string stream;
        std::vector<std::string> frames;
    };
    Side a;
    Side b;
    std::vector<std::string> sent_by_a;
    std::vector<std::string> sent_by_b;
    a.handle.Update(uvw2::iclock());
    b.handle.Update(uvw2::iclock());
    for (int i = 0; i < 60; ++i) {
        std::string frame;
        const std::string payload(static_cast<size_t>(i * 97 % 3000), static_cast<char>('a' + i % 26));
        make_tlv_packet(kTlvTypeMessage, payload.data(), static_cast<int>(payload.size()), frame);
        a.handle.Send(frame.data(), static_cast<uint32_t>(frame.size()));
        sent_by_a.push_back(payload);
        if (i % 3 == 0) {
            make_tlv_packet(kTlvTypeHeart, "echo", 4, frame);
            b.handle.Send(frame.data(), static_cast<uint32_t>(frame.size()));
            sent_by_b.push_back("echo");
        }
    }
    auto deliver = [](Side& from, Side& to) {
        auto datagrams = std::move(from.wire.datagrams);
        from.wire.datagrams.clear();
        for (const auto& d : datagrams) {
            to.handle.Recv(d.data(), static_cast<uint32_t>(d.size()), to.stream);
        }
        ConsumeTlvFrames(to.stream, [&](const tlv& h, const uint8_t* p) {
            to.frames.emplace_back(reinterpret_cast<const char*>(p), h.length);
        });
    };
    for (int round = 0; round < 200 && (a.handle.GetWaitSnd() > 0 || b.handle.GetWaitSnd() > 0); ++round) {
        deliver(a, b);
        deliver(b, a);
        a.handle.Update(uvw2::iclock());
        b.handle.Update(uvw2::iclock());
    }
    EXPECT_EQ(b.frames, sent_by_a);
    EXPECT_EQ(a.frames, sent_by_b);
    EXPECT_EQ(a.handle.GetWaitSnd(), 0);
    EXPECT_EQ(b.handle.GetWaitSnd(), 0);
}

// The peer resends a segment early once later acknowledgements have come in enough datagrams
// (the engine counts per datagram, not per acknowledgement). Acknowledgements held for the end of
// a read must not hide a loss from it: past the missing one they leave per datagram again.
TEST(KcpHandlePair, AMissingSegmentIsResentEarlyWhenAcknowledgementsWaitForTheRead)
{
    Wire to_b;
    Wire to_a;
    KcpHandle a{kConv, &to_b, &Wire::Output};
    KcpHandle b{kConv, &to_a, &Wire::Output};
    a.Update(uvw2::iclock());
    b.Update(uvw2::iclock());
    const std::string stream(10 * 1000, 's');  // ten whole segments
    a.Send(stream.data(), static_cast<uint32_t>(stream.size()));
    ASSERT_EQ(to_b.datagrams.size(), 10u);

    std::string out;
    for (size_t i = 0; i < to_b.datagrams.size(); ++i) {
        if (i != 1) {  // sn 1 is lost
            b.Recv(to_b.datagrams[i].data(), static_cast<uint32_t>(to_b.datagrams[i].size()), out, true);
        }
    }
    b.FlushAcks();
    EXPECT_EQ(out.size(), 1000u);
    // Acknowledgements of 0 and 2 together, then one datagram for each of 3 to 9.
    ASSERT_EQ(to_a.datagrams.size(), 8u);
    for (const auto& datagram : to_a.datagrams) {
        a.Recv(datagram.data(), static_cast<uint32_t>(datagram.size()), out);
    }
    const IKCPCB* kcp = a.GetKcp();
    ASSERT_EQ(kcp->nsnd_buf, 1u);
    const IKCPSEG* missing = kcp->snd_buf.slot[1 & kcp->snd_buf.mask];
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->sn, 1u);
    EXPECT_EQ(missing->fastack, 8u);
    EXPECT_GE(missing->fastack, static_cast<uint32_t>(kcp->fastresend));
}

}  // namespace
}  // namespace orrin::net
