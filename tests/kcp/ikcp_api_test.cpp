// The engine's wire bytes and its API edge behaviour, one engine at a time.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "kcp_fixture.h"

using kcpsim::Captured;
using kcpsim::Hex;
using kcpsim::Segment;
using kcpsim::Unhex;

namespace {

constexpr uint32_t kConv = 0x11223344u;
constexpr uint32_t kT = 0x12345678u;

int Input(Captured& k, const std::string& datagram) {
    return ikcp_input(k.get(), datagram.data(), static_cast<long>(datagram.size()));
}

// ---- golden bytes: one segment of each command ----

struct GoldenCase {
    const char* name;
    std::function<void(Captured&)> drive;  // leaves the datagram to check as the last output
    const char* expected;
};

TEST(KcpWire, GoldenSegmentOfEachCommand) {
    const std::vector<GoldenCase> cases = {
        {"push, stream mode",
         [](Captured& k) {
             ASSERT_EQ(ikcp_send(k.get(), "hi", 2), 0);
             ikcp_update(k.get(), kT);
         },
         // conv        cmd frg wnd   ts          sn          una         len         payload
         "44332211 51 00 0010 78563412 00000000 00000000 02000000 6869"},
        {"acknowledgement of a received push",
         [](Captured& k) {
             ikcp_update(k.get(), kT + 8);
             Input(k, Segment(kConv, 81, 0, 4096, kT, 0, 0, "hi"));
             ikcp_flush(k.get());
         },
         "44332211 52 00 ff0f 78563412 00000000 01000000 00000000"},
        {"window probe after the peer's window closed",
         [](Captured& k) {
             ikcp_update(k.get(), kT);
             Input(k, Segment(kConv, 84, 0, 0, 0, 0, 0));
             ikcp_update(k.get(), kT + 10);    // starts the 7 s probe wait
             ikcp_update(k.get(), kT + 7010);  // the wait is over
         },
         "44332211 53 00 0010 00000000 00000000 00000000 00000000"},
        {"window size in answer to a probe",
         [](Captured& k) {
             ikcp_update(k.get(), kT);
             Input(k, Segment(kConv, 83, 0, 4096, 0, 0, 0));
             ikcp_update(k.get(), kT + 10);
         },
         "44332211 54 00 0010 00000000 00000000 00000000 00000000"},
        {"close carries the free window and the next expected sn",
         [](Captured& k) {
             Input(k, Segment(kConv, 81, 0, 4096, kT, 0, 0, "x"));
             ASSERT_EQ(ikcp_close(k.get()), 0);
         },
         "44332211 55 00 ff0f 00000000 00000000 01000000 00000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Captured k(kConv);
        c.drive(k);
        ASSERT_FALSE(k.out.empty());
        EXPECT_EQ(Hex(k.out.back()), Hex(Unhex(c.expected)));
    }
}

TEST(KcpWire, MessageFragmentsCountDownAndSplitAtTheMtu) {
    Captured k(kConv, false);
    ASSERT_EQ(ikcp_setmtu(k.get(), 50), 0);  // mss 26: 30 bytes make two fragments
    ikcp_nodelay(k.get(), 1, 10, 0, 1);
    const std::string msg = "abcdefghijklmnopqrstuvwxyz0123";
    ASSERT_EQ(ikcp_send(k.get(), msg.data(), static_cast<int>(msg.size())), 0);
    ikcp_update(k.get(), 7);
    // A 50-byte datagram holds one full segment, so each fragment leaves on its own.
    ASSERT_EQ(k.out.size(), 2u);
    EXPECT_EQ(Hex(k.out[0]), Hex(Segment(kConv, 81, 1, 128, 7, 0, 0, msg.substr(0, 26))));
    EXPECT_EQ(Hex(k.out[1]), Hex(Segment(kConv, 81, 0, 128, 7, 1, 0, msg.substr(26))));
}

TEST(KcpWire, SegmentsArePackedUpToTheMtu) {
    Captured k(kConv);  // mtu 1024
    ikcp_update(k.get(), kT);
    // 60 acknowledgements of 24 bytes: 42 fit in one 1024-byte datagram, 18 in the next.
    std::string datagram;
    for (uint32_t sn = 0; sn < 60; ++sn) {
        datagram += Segment(kConv, 81, 0, 4096, kT, sn, 0, "");
    }
    ASSERT_EQ(Input(k, datagram), 0);
    k.out.clear();
    ikcp_flush(k.get());
    ASSERT_EQ(k.out.size(), 2u);
    EXPECT_EQ(k.out[0].size(), 42u * 24u);
    EXPECT_EQ(k.out[1].size(), 18u * 24u);
}

TEST(KcpWire, GetconvReadsTheFirstFourBytesLittleEndian) {
    EXPECT_EQ(ikcp_getconv(Unhex("44332211 51").data()), kConv);
}

// ---- configuration ----

TEST(KcpConfig, SetmtuBounds) {
    struct Case {
        int mtu;
        int result;
        uint32_t mss;  // afterwards; 1000 means unchanged from the device link's 1024
    };
    for (const Case& c : std::vector<Case>{{49, -1, 1000}, {50, 0, 26}, {8192, 0, 8168}, {8193, -1, 1000},
                                          {-1, -1, 1000}, {768, 0, 744}, {1400, 0, 1376}}) {
        SCOPED_TRACE(c.mtu);
        Captured k;
        EXPECT_EQ(ikcp_setmtu(k.get(), c.mtu), c.result);
        EXPECT_EQ(k->mss, c.mss);
        EXPECT_EQ(k->mtu, c.mss + 24);
    }
}

TEST(KcpConfig, LargestMtuFillsTheFixedOutputBuffer) {
    Captured k;
    ASSERT_EQ(ikcp_setmtu(k.get(), 8192), 0);
    std::string data(8168 * 3, 'z');
    ASSERT_EQ(ikcp_send(k.get(), data.data(), static_cast<int>(data.size())), 0);
    ikcp_update(k.get(), 1);
    ASSERT_EQ(k.out.size(), 3u);
    for (const auto& d : k.out) {
        EXPECT_EQ(d.size(), 8192u);
    }
}

TEST(KcpConfig, NodelayIntervalAndWindowSettings) {
    Captured k(kConv, false);
    EXPECT_EQ(k->rx_minrto, 100);
    ikcp_nodelay(k.get(), 1, 1, 3, 1);
    EXPECT_EQ(k->rx_minrto, 30);
    EXPECT_EQ(k->interval, 10u);  // clamped up
    EXPECT_EQ(k->fastresend, 3);
    EXPECT_EQ(k->nocwnd, 1);
    ikcp_nodelay(k.get(), -1, 99999, -1, -1);  // negatives leave settings alone
    EXPECT_EQ(k->rx_minrto, 30);
    EXPECT_EQ(k->interval, 5000u);
    EXPECT_EQ(k->fastresend, 3);
    ikcp_nodelay(k.get(), 0, -1, -1, 0);
    EXPECT_EQ(k->rx_minrto, 100);
    EXPECT_EQ(k->nocwnd, 0);

    ikcp_wndsize(k.get(), 512, 16);  // the receive window never drops below 128
    EXPECT_EQ(k->snd_wnd, 512u);
    EXPECT_EQ(k->rcv_wnd, 128u);
    ikcp_wndsize(k.get(), 0, -5);
    EXPECT_EQ(k->snd_wnd, 512u);
    EXPECT_EQ(k->rcv_wnd, 128u);
}

// ---- ikcp_send ----

std::vector<uint32_t> QueuedLengths(IKCPCB* kcp, std::vector<uint32_t>* frgs = nullptr) {
    std::vector<uint32_t> lens;
    for (IQUEUEHEAD* p = kcp->snd_queue.next; p != &kcp->snd_queue; p = p->next) {
        auto* seg = reinterpret_cast<IKCPSEG*>(p);
        lens.push_back(seg->len);
        if (frgs != nullptr) {
            frgs->push_back(seg->frg);
        }
    }
    return lens;
}

TEST(KcpSend, StreamModeTopsUpTheLastQueuedSegment) {
    struct Case {
        std::vector<int> sends;
        std::vector<uint32_t> queued;
    };
    const std::vector<Case> cases = {
        {{900, 100}, {1000}},
        {{900, 200}, {1000, 100}},
        {{900, 0}, {900}},  // an empty send changes nothing
        {{0}, {}},
        {{2500}, {1000, 1000, 500}},
        {{1, 1, 1}, {3}},
    };
    for (const auto& c : cases) {
        Captured k;  // stream mode, mss 1000
        std::string expect;
        for (int n : c.sends) {
            std::string chunk(static_cast<size_t>(n), static_cast<char>('a' + expect.size() % 26));
            EXPECT_EQ(ikcp_send(k.get(), chunk.data(), n), 0);
            expect += chunk;
        }
        EXPECT_EQ(QueuedLengths(k.get()), c.queued);
        // The bytes survive the top-up in order.
        std::string queued;
        for (IQUEUEHEAD* p = k->snd_queue.next; p != &k->snd_queue; p = p->next) {
            auto* seg = reinterpret_cast<IKCPSEG*>(p);
            queued.append(seg->data, seg->len);
        }
        EXPECT_EQ(queued, expect);
    }
}

TEST(KcpSend, StreamModeTopUpAfterTheMtuGrew) {
    Captured k;  // mss 1000
    std::string a(900, 'a'), b(400, 'b');
    ASSERT_EQ(ikcp_send(k.get(), a.data(), 900), 0);
    ASSERT_EQ(ikcp_setmtu(k.get(), 1400), 0);  // mss 1376: the queued segment must grow
    ASSERT_EQ(ikcp_send(k.get(), b.data(), 400), 0);
    ASSERT_EQ(QueuedLengths(k.get()), (std::vector<uint32_t>{1300}));
    auto* seg = reinterpret_cast<IKCPSEG*>(k->snd_queue.next);
    EXPECT_EQ(std::string(seg->data, seg->len), a + b);
}

TEST(KcpSend, MessageModeFragments) {
    struct Case {
        int len;
        int result;
        size_t segments;
    };
    // The fragment count is one byte on the wire: a message of more than 255 fragments is
    // refused rather than sent with a wrapped count that would merge or split messages.
    const std::vector<Case> cases = {
        {0, 0, 1}, {1, 0, 1}, {1000, 0, 1}, {1001, 0, 2}, {200 * 1000, 0, 200},
        {255 * 1000, 0, 255}, {255 * 1000 + 1, -2, 0}, {300 * 1000, -2, 0}, {-1, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        Captured k(kConv, false);
        ikcp_setmtu(k.get(), 1024);
        std::string data(static_cast<size_t>(c.len > 0 ? c.len : 0), 'm');
        EXPECT_EQ(ikcp_send(k.get(), data.data(), c.len), c.result);
        std::vector<uint32_t> frgs;
        auto lens = QueuedLengths(k.get(), &frgs);
        ASSERT_EQ(lens.size(), c.segments);
        EXPECT_EQ(static_cast<size_t>(ikcp_waitsnd(k.get())), c.segments);
        for (size_t i = 0; i < frgs.size(); ++i) {
            EXPECT_EQ(frgs[i], c.segments - 1 - i);
        }
    }
}

TEST(KcpSend, StreamModeHasNoFragmentLimit) {
    Captured k;
    std::string data(300 * 1000, 's');
    EXPECT_EQ(ikcp_send(k.get(), data.data(), static_cast<int>(data.size())), 0);
    std::vector<uint32_t> frgs;
    EXPECT_EQ(QueuedLengths(k.get(), &frgs).size(), 300u);
    for (uint32_t f : frgs) {
        EXPECT_EQ(f, 0u);
    }
}

// ---- ikcp_recv and ikcp_peeksize ----

TEST(KcpRecv, ResultsAndPeeking) {
    Captured k(kConv, false);  // message mode
    ikcp_update(k.get(), 1);
    char buf[64];
    EXPECT_EQ(ikcp_recv(k.get(), buf, sizeof(buf)), -1);
    EXPECT_EQ(ikcp_peeksize(k.get()), -1);

    // Fragments 0 and 1 of a three-fragment message, the last one missing: incomplete.
    Input(k, Segment(kConv, 81, 2, 128, 1, 0, 0, "abc") + Segment(kConv, 81, 1, 128, 1, 1, 0, "def"));
    EXPECT_EQ(ikcp_peeksize(k.get()), -1);
    EXPECT_EQ(ikcp_recv(k.get(), buf, sizeof(buf)), -2);

    Input(k, Segment(kConv, 81, 0, 128, 1, 2, 0, "gh") + Segment(kConv, 81, 0, 128, 1, 3, 0, "next"));
    EXPECT_EQ(ikcp_peeksize(k.get()), 8);
    EXPECT_EQ(ikcp_recv(k.get(), buf, 7), -3);  // one byte short: nothing removed
    EXPECT_EQ(k->nrcv_que, 4u);
    EXPECT_EQ(ikcp_recv(k.get(), buf, -8), 8);  // peek
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    EXPECT_EQ(k->nrcv_que, 4u);
    EXPECT_EQ(ikcp_recv(k.get(), buf, sizeof(buf)), 8);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    EXPECT_EQ(ikcp_recv(k.get(), buf, sizeof(buf)), 4);
    EXPECT_EQ(std::string(buf, 4), "next");
    EXPECT_EQ(ikcp_recv(k.get(), buf, sizeof(buf)), -1);
}

TEST(KcpRecv, StreamPeeksizeIsTheFirstSegment) {
    Captured k;
    ikcp_update(k.get(), 1);
    Input(k, Segment(kConv, 81, 0, 4096, 1, 0, 0, "abc") + Segment(kConv, 81, 0, 4096, 1, 1, 0, "de"));
    EXPECT_EQ(ikcp_peeksize(k.get()), 3);
    char buf[8];
    EXPECT_EQ(ikcp_recv(k.get(), buf, sizeof(buf)), 3);
    EXPECT_EQ(ikcp_peeksize(k.get()), 2);
}

TEST(KcpRecv, OutOfOrderSegmentsWaitForTheGap) {
    Captured k;
    ikcp_update(k.get(), 1);
    Input(k, Segment(kConv, 81, 0, 4096, 1, 2, 0, "c") + Segment(kConv, 81, 0, 4096, 1, 1, 0, "b") +
                 Segment(kConv, 81, 0, 4096, 1, 2, 0, "C"));  // duplicate of sn 2 is dropped
    EXPECT_EQ(ikcp_peeksize(k.get()), -1);
    EXPECT_EQ(k->nrcv_buf, 2u);
    EXPECT_EQ(k->ackcount, 3u);  // duplicates are still acknowledged
    Input(k, Segment(kConv, 81, 0, 4096, 1, 0, 0, "a") + Segment(kConv, 81, 0, 4096, 1, 1, 0, "B"));
    EXPECT_EQ(k->nrcv_que, 3u);
    EXPECT_EQ(k->rcv_nxt, 3u);
    std::string got;
    char buf[8];
    for (int n; (n = ikcp_recv(k.get(), buf, sizeof(buf))) > 0;) {
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "abc");
}

TEST(KcpRecv, SegmentsBeyondTheReceiveWindowAreIgnored) {
    Captured k(kConv, false);  // rcv_wnd 128
    ikcp_update(k.get(), 1);
    Input(k, Segment(kConv, 81, 0, 128, 1, 128, 0, "x"));
    EXPECT_EQ(k->nrcv_buf, 0u);
    EXPECT_EQ(k->ackcount, 0u);
    Input(k, Segment(kConv, 81, 0, 128, 1, 127, 0, "x"));
    EXPECT_EQ(k->nrcv_buf, 1u);
}

// ---- ikcp_input ----

TEST(KcpInput, RejectsBadDatagramsKeepingEarlierSegments) {
    const std::string good = Segment(kConv, 81, 0, 4096, 1, 0, 0, "ok");
    struct Case {
        const char* name;
        std::string datagram;
        int result;
        uint32_t applied;  // data segments that reached the receive queue
    };
    const std::vector<Case> cases = {
        {"23 bytes", good.substr(0, 23), -1, 0},
        {"other conv", Segment(kConv + 1, 81, 0, 4096, 1, 0, 0, "x"), -1, 0},
        {"other conv in the second segment", good + Segment(kConv + 1, 81, 0, 4096, 1, 1, 0, "x"), -1, 1},
        {"length past the end", Segment(kConv, 81, 0, 4096, 1, 0, 0, "abc", 4), -2, 0},
        {"negative length", Segment(kConv, 81, 0, 4096, 1, 0, 0, "", 0x80000000u), -2, 0},
        {"close command after a data segment", good + Segment(kConv, 85, 0, 4096, 0, 0, 0), -3, 1},
        {"unknown command", Segment(kConv, 80, 0, 4096, 0, 0, 0), -3, 0},
        {"trailing bytes shorter than a header", good + "tail", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Captured k;
        EXPECT_EQ(Input(k, c.datagram), c.result);
        EXPECT_EQ(k->nrcv_que, c.applied);
    }
    Captured k;
    EXPECT_EQ(ikcp_input(k.get(), nullptr, 24), -1);
}

TEST(KcpInput, AcknowledgementsMeasureRttAndRetireSegments) {
    Captured k;
    std::string data(3000, 'd');
    ikcp_send(k.get(), data.data(), 3000);
    ikcp_update(k.get(), 1000);  // sns 0, 1, 2 leave with ts 1000
    ASSERT_EQ(k->nsnd_buf, 3u);
    k->current = 1040;
    // sn 1 acknowledged alone: 40 ms round trip, sn 0 gets one duplicate-ack mark.
    ASSERT_EQ(Input(k, Segment(kConv, 82, 0, 4096, 1000, 1, 0)), 0);
    EXPECT_EQ(k->rx_srtt, 40);
    EXPECT_EQ(k->rx_rttval, 20);
    EXPECT_EQ(k->rx_rto, 40 + 80);
    EXPECT_EQ(k->nsnd_buf, 2u);
    EXPECT_EQ(k->snd_una, 0u);
    EXPECT_EQ(reinterpret_cast<IKCPSEG*>(k->snd_buf.slot[0])->fastack, 1u);
    // una 3 retires everything.
    ASSERT_EQ(Input(k, Segment(kConv, 82, 0, 4096, 1000, 2, 3)), 0);
    EXPECT_EQ(k->nsnd_buf, 0u);
    EXPECT_EQ(k->snd_una, 3u);
    EXPECT_EQ(ikcp_waitsnd(k.get()), 0);
}

TEST(KcpInput, AForgedTimestampLeavesTheRtoAtItsCeiling) {
    Captured k;
    ikcp_send(k.get(), "x", 1);
    ikcp_update(k.get(), 0x80000000u);
    k->current = 0x80000000u + 0x7ffffffeu;  // an echoed ts almost 2^31 ms in the past
    ASSERT_EQ(Input(k, Segment(kConv, 82, 0, 4096, 0x80000000u, 0, 1)), 0);
    EXPECT_EQ(k->rx_srtt, 0x7ffffffe);
    EXPECT_EQ(k->rx_rto, 60000);
}

// The RTT estimator after acknowledgements of known round trips, worked out by hand from the
// reference formulas: first sample srtt = rtt, rttval = rtt / 2; then rttval = (3 rttval +
// |rtt - srtt|) / 4 and srtt = max(1, (7 srtt + rtt) / 8), in integers; rto = srtt +
// max(interval, 4 rttval), kept within [minrto, 60000]. An ack echoing a future ts is no sample.
TEST(KcpInput, RttEstimatorFollowsTheReferenceFormulas) {
    struct Step {
        int32_t rtt;  // negative: the ack echoes a ts that lies ahead of our clock
        int32_t srtt, rttval, rto;
    };
    struct Case {
        const char* name;
        int nodelay, interval;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"normal mode, interval 100",
         0,
         100,
         {
             {40, 40, 20, 140},    // 40 + max(100, 80)
             {200, 60, 55, 280},   // (60 + 160) / 4 = 55, (280 + 200) / 8 = 60, 60 + 220
             {30, 56, 48, 248},    // (165 + 30) / 4 = 48.75, (420 + 30) / 8 = 56.25, 56 + 192
             {-5, 56, 48, 248},    // no sample
             {56, 56, 36, 200},    // (144 + 0) / 4, 56 + 144
             {56, 56, 27, 164},    // 108 / 4, 56 + 108
             {56, 56, 20, 156},    // 81 / 4 = 20.25, 56 + max(100, 80): the interval wins again
         }},
        {"normal mode, interval 10: at least 100 ms",
         0,
         10,
         {
             {20, 20, 10, 100},    // 20 + 40 = 60, raised to 100
             {100, 30, 27, 138},   // (30 + 80) / 4 = 27.5, (140 + 100) / 8 = 30, 30 + 108
             {4, 26, 26, 130},     // (81 + 26) / 4 = 26.75, (210 + 4) / 8 = 26.75, 26 + 104
         }},
        {"nodelay mode, interval 10: at least 30 ms",
         1,
         10,
         {
             {20, 20, 10, 60},     // 20 + 40, above 30
             {4, 18, 11, 62},      // (30 + 16) / 4 = 11.5, (140 + 4) / 8 = 18, 18 + 44
             {0, 15, 12, 63},      // (33 + 18) / 4 = 12.75, 126 / 8 = 15.75, 15 + 48
         }},
        {"nodelay mode: the smoothed RTT never drops below 1 ms",
         1,
         10,
         {
             {1, 1, 0, 30},        // 1 + max(10, 0) = 11, raised to 30
             {0, 1, 0, 30},        // (0 + 1) / 4 = 0, 7 / 8 = 0 raised to 1
             {100, 13, 24, 109},   // (0 + 99) / 4 = 24.75, (7 + 100) / 8 = 13.375, 13 + 96
         }},
        {"a first sample of 0 ms leaves the estimator without a sample",
         1,
         10,
         {
             {0, 0, 0, 30},        // 0 + max(10, 0) = 10, raised to 30
             {100, 100, 50, 300},  // taken as the first sample
         }},
        {"just below the 60 s ceiling",
         0,
         100,
         {
             {19999, 19999, 9999, 59995},  // 19999 + 39996
         }},
        {"the 60 s ceiling",
         0,
         100,
         {
             {20001, 20001, 10000, 60000},  // 20001 + 40000, lowered to 60000
             {60000, 25000, 17499, 60000},  // (30000 + 39999) / 4, (140007 + 60000) / 8 = 25000.875
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Captured k(kConv, false);
        ikcp_nodelay(k.get(), c.nodelay, c.interval, -1, -1);
        uint32_t now = 0xfffff000u;  // the echoed timestamps cross the 32-bit wrap
        for (const Step& step : c.steps) {
            SCOPED_TRACE(::testing::Message() << "rtt " << step.rtt);
            now += 30000;
            k->current = now;
            ASSERT_EQ(Input(k, Segment(kConv, 82, 0, 128, now - static_cast<uint32_t>(step.rtt), 0, 0)), 0);
            EXPECT_EQ(k->rx_srtt, step.srtt);
            EXPECT_EQ(k->rx_rttval, step.rttval);
            EXPECT_EQ(k->rx_rto, step.rto);
        }
    }
}

// ---- flush, update, check ----

TEST(KcpFlush, NothingLeavesBeforeTheFirstUpdate) {
    Captured k;
    std::string data(100, 'x');
    ikcp_send(k.get(), data.data(), 100);
    Input(k, Segment(kConv, 81, 0, 4096, 1, 0, 0, "x"));
    ikcp_flush(k.get());
    EXPECT_TRUE(k.out.empty());
    ikcp_update(k.get(), 5);
    EXPECT_EQ(k.out.size(), 1u);  // the ack and the data share one datagram
}

TEST(KcpFlush, UpdateFollowsTheIntervalAndResetsOnClockJumps) {
    Captured k(kConv, false);  // interval 100
    ikcp_update(k.get(), 1000);
    EXPECT_EQ(k->ts_flush, 1100u);
    EXPECT_EQ(ikcp_check(k.get(), 1050), 1100u);
    ikcp_update(k.get(), 1050);  // not due
    EXPECT_EQ(k->ts_flush, 1100u);
    ikcp_update(k.get(), 1350);  // late: the next one is an interval after now
    EXPECT_EQ(k->ts_flush, 1450u);
    ikcp_update(k.get(), 1350 - 20000);  // a jump back resets the schedule
    EXPECT_EQ(k->ts_flush, 1350u - 20000u + 100u);
}

TEST(KcpFlush, CheckReportsTheEarliestResend) {
    Captured k;  // interval 10, nodelay: resend after rx_rto (200 before any sample)
    std::string data(10, 'x');
    ikcp_send(k.get(), data.data(), 10);
    ikcp_update(k.get(), 0);
    EXPECT_EQ(ikcp_check(k.get(), 5), 10u);  // the flush interval comes first
    ikcp_nodelay(k.get(), -1, 5000, -1, -1);
    ikcp_update(k.get(), 20);  // next flush at 5010
    EXPECT_EQ(ikcp_check(k.get(), 150), 200u);  // now the resend time does
    EXPECT_EQ(ikcp_check(k.get(), 200), 200u);
}

TEST(KcpFlush, TimeoutsResendWithGrowingRtoUntilTheLinkIsDead) {
    Captured k;  // nodelay 1: a timed-out segment's rto grows by half of itself
    ikcp_send(k.get(), "x", 1);
    uint32_t now = 0;
    ikcp_update(k.get(), now);
    ASSERT_EQ(k.out.size(), 1u);
    std::vector<uint32_t> gaps;
    uint32_t last = now;
    while (k->state == 0 && now < 10000000) {
        now += 10;
        size_t before = k.out.size();
        ikcp_update(k.get(), now);
        if (k.out.size() != before) {
            gaps.push_back(now - last);
            last = now;
        }
    }
    EXPECT_EQ(k->state, 0xffffffffu);
    ASSERT_EQ(gaps.size(), 19u);  // 20 transmissions in all
    EXPECT_EQ(k->xmit, 19u);
    EXPECT_EQ(gaps[0], 200u);
    EXPECT_EQ(gaps[1], 300u);  // 200 + 100
    EXPECT_EQ(gaps[2], 450u);  // 300 + 150
    EXPECT_EQ(k->cwnd, 1u);
}

// ---- close ----

TEST(KcpClose, SendsOneBareSegmentAndChangesNothing) {
    Captured k;
    std::string data(2500, 'c');
    ikcp_send(k.get(), data.data(), 2000);
    ikcp_update(k.get(), 1);  // two segments in flight
    ikcp_send(k.get(), data.data(), 500);  // one queued
    Input(k, Segment(kConv, 81, 0, 4096, 1, 0, 0, "x"));  // one ack pending
    k.out.clear();
    const uint32_t nsnd_buf = k->nsnd_buf, nsnd_que = k->nsnd_que, ackcount = k->ackcount, snd_nxt = k->snd_nxt;
    EXPECT_EQ(ikcp_close(k.get()), 0);
    ASSERT_EQ(k.out.size(), 1u);
    ASSERT_EQ(k.out[0].size(), 24u);
    EXPECT_EQ(static_cast<uint8_t>(k.out[0][4]), 85);
    EXPECT_EQ(k->nsnd_buf, nsnd_buf);
    EXPECT_EQ(k->nsnd_que, nsnd_que);
    EXPECT_EQ(k->ackcount, ackcount);
    EXPECT_EQ(k->snd_nxt, snd_nxt);
    ikcp_flush(k.get());  // still usable
    EXPECT_EQ(k.out.size(), 2u);
}

TEST(KcpClose, ReturnsTheOutputResult) {
    IKCPCB* kcp = ikcp_create(1, nullptr);
    ikcp_setoutput(kcp, [](const char*, int, IKCPCB*, void*) { return -7; });
    EXPECT_EQ(ikcp_close(kcp), -7);
    ikcp_release(kcp);
}

// ---- logging ----

TEST(KcpLog, WritesOnlyEnabledCategories) {
    Captured k;
    k->writelog = [](const char* text, IKCPCB*, void* user) {
        static_cast<Captured*>(user)->out.emplace_back(std::string("LOG:") + text);
    };
    ikcp_update(k.get(), 1);
    Input(k, Segment(kConv, 81, 0, 4096, 1, 0, 0, "x"));
    EXPECT_TRUE(k.out.empty());  // mask 0
    k->logmask = IKCP_LOG_INPUT | IKCP_LOG_IN_DATA | IKCP_LOG_OUTPUT;
    Input(k, Segment(kConv, 81, 0, 4096, 9, 1, 0, "y"));
    ikcp_flush(k.get());
    ASSERT_EQ(k.out.size(), 4u);
    EXPECT_EQ(k.out[0], "LOG:[RI] 25 bytes");
    EXPECT_EQ(k.out[1], "LOG:input psh: sn=1 ts=9");
    EXPECT_EQ(k.out[2], "LOG:[RO] 48 bytes");
}

// ---- interval timing records ----

TEST(KcpTiming, OffByDefault) {
    kcpsim::Pair pair({}, 1);
    kcpsim::ApplyDeviceLinkSettings(pair.a());
    kcpsim::ApplyDeviceLinkSettings(pair.b());
    kcpsim::StreamCheck s(pair.a(), pair.b(), 100000, 3);
    for (int i = 0; i < 2000 && !s.done(); ++i) {
        pair.Step();
        s.Pump(pair.now());
    }
    ASSERT_TRUE(s.done());
    EXPECT_TRUE(pair.a()->timing.next == &pair.a()->timing);
    int st, et, bytes, srtt;
    EXPECT_EQ(ikcp_timing_stats(pair.a(), &st, &et, &bytes, &srtt), -1);
}

TEST(KcpTiming, RecordsCoverEachIntervalUntilItsSuccessorIsAcknowledged) {
    kcpsim::LinkConfig link;
    link.delay_min = link.delay_max = 20;
    kcpsim::Pair pair(link, 2, 9, 0);
    kcpsim::ApplyDeviceLinkSettings(pair.a());
    kcpsim::ApplyDeviceLinkSettings(pair.b());
    ASSERT_EQ(ikcp_set_timing_interval(pair.a(), 100), 0);
    pair.a()->logmask = IKCP_LOG_TIMING;
    pair.a()->writelog = [](const char* text, IKCPCB*, void*) { EXPECT_EQ(std::string(text).substr(0, 9), "interval "); };
    int st, et, bytes, srtt;
    // One segment every 50 ms: a record spans ~100 ms of sends and ends 40 ms later.
    bool got = false;
    for (uint32_t t = 0; t < 1000 && !got; ++t) {
        if (t % 50 == 0) {
            ikcp_send(pair.a(), "0123456789", 10);
        }
        pair.Step();
        char sink[64];
        while (ikcp_recv(pair.b(), sink, sizeof(sink)) > 0) {
        }
        got = ikcp_timing_stats(pair.a(), &st, &et, &bytes, &srtt) == 0;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(bytes, 3 * 1000);  // segments sent at 0, 50, 100 ms; the record ends at the 150 ms one
    EXPECT_EQ(et - st, 150 + 40);
    EXPECT_EQ(srtt, 40);
    EXPECT_EQ(ikcp_timing_stats(pair.a(), &st, &et, &bytes, &srtt), -1);  // consumed
}

// ---- allocator hooks ----

int g_live_allocations = 0;
int g_total_allocations = 0;

TEST(KcpAllocator, EveryAllocationGoesThroughTheHooksAndIsReturned) {
    // Counted from none: a count an earlier test left would pass for allocations made here.
    g_live_allocations = g_total_allocations = 0;
    ikcp_allocator(
        [](size_t n) {
            ++g_live_allocations;
            ++g_total_allocations;
            return malloc(n);
        },
        [](void* p) {
            --g_live_allocations;
            free(p);
        });
    {
        kcpsim::LinkConfig link;
        link.loss = 0.1;
        link.delay_min = 5;
        link.delay_max = 30;
        kcpsim::Pair pair(link, 4);
        kcpsim::ApplyDeviceLinkSettings(pair.a());
        kcpsim::ApplyDeviceLinkSettings(pair.b());
        ikcp_set_timing_interval(pair.a(), 50);
        kcpsim::StreamCheck s(pair.a(), pair.b(), 300000, 5);
        for (int i = 0; i < 20000 && !s.done(); ++i) {
            pair.Step();
            s.Pump(pair.now());
        }
        EXPECT_TRUE(s.done());
        std::string pending(5000, 'p');
        ikcp_send(pair.a(), pending.data(), 5000);  // left queued at release
        EXPECT_GT(g_live_allocations, 0);
    }
    ikcp_allocator(nullptr, nullptr);
    EXPECT_GT(g_total_allocations, 4);
    EXPECT_EQ(g_live_allocations, 0);
}

// Segments are pooled: once a stream runs, moving more data goes back to the allocator only
// rarely. A peer's segments longer than our mss are the exception: each is allocated alone (so
// that one of them cannot size every later segment, see HeldSegmentsCostOurOwnMssEach).
TEST(KcpAllocator, SteadyStreamsReuseSegments) {
    struct Case {
        int mtu_a, mtu_b;
        size_t rate;  // bytes per virtual ms, 0 for as fast as the window allows
    };
    for (const Case& c : std::vector<Case>{{1024, 1024, 0}, {1024, 1024, 1000}, {4000, 1024, 0}, {768, 1400, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.mtu_a << " -> " << c.mtu_b << " at " << c.rate);
        g_live_allocations = g_total_allocations = 0;
        ikcp_allocator(
            [](size_t n) {
                ++g_total_allocations;
                return malloc(n);
            },
            free);
        {
            kcpsim::Pair pair({0.05, 20, 50, 0.0, 0.0}, 6);
            kcpsim::ApplyDeviceLinkSettings(pair.a(), c.mtu_a);
            kcpsim::ApplyDeviceLinkSettings(pair.b(), c.mtu_b);
            kcpsim::StreamCheck s(pair.a(), pair.b(), size_t{1} << 30, 8, c.rate);
            auto run_to = [&](size_t bytes) {
                while (s.received() < bytes) {
                    pair.Step();
                    s.Pump(pair.now());
                }
            };
            run_to(1 << 20);  // warm-up
            const int before = g_total_allocations;
            const uint32_t stored_before = pair.b()->rcv_nxt + pair.b()->nrcv_buf;
            run_to(5 << 20);
            const int stored = static_cast<int>(pair.b()->rcv_nxt + pair.b()->nrcv_buf - stored_before);
            const int allocations = g_total_allocations - before;
            // Allocating per segment would mean over a thousand (4 MB of segments of 744 to
            // 3976 bytes); bursts that overflow the pool account for a few dozen. Of the larger
            // peer's segments, those longer than our mss cost one allocation each.
            EXPECT_LE(allocations, 64 + (c.mtu_a > c.mtu_b ? stored : 0)) << "allocations for 4 MB";
            EXPECT_TRUE(s.ok());
        }
        ikcp_allocator(nullptr, nullptr);
    }
}

// The engine's memory in bytes, counted through the allocator hooks: each block carries its
// size in front of it.
size_t g_live_bytes = 0;
void* SizedMalloc(size_t n) {
    auto* block = static_cast<char*>(malloc(sizeof(std::max_align_t) + n));
    if (block == nullptr) {
        return nullptr;
    }
    *reinterpret_cast<size_t*>(block) = n;
    g_live_bytes += n;
    return block + sizeof(std::max_align_t);
}
void SizedFree(void* p) {
    char* block = static_cast<char*>(p) - sizeof(std::max_align_t);
    g_live_bytes -= *reinterpret_cast<size_t*>(block);
    free(block);
}

// A held segment costs its header and our own mss, whatever came before: neither one segment
// from a peer with an 8 KB MTU nor our own MTU, once 8192 and since lowered, may size every
// later segment (4095 held segments would take 33 MB instead of 6 MB).
TEST(KcpAllocator, HeldSegmentsCostOurOwnMssEach) {
    constexpr uint32_t kMss = 1376;  // MTU 1400
    constexpr uint32_t kLarge = 8168;  // MTU 8192
    constexpr size_t kHeader = offsetof(IKCPSEG, data);
    constexpr size_t kSegment = kHeader + kMss;
    constexpr uint32_t kHeld = 4095;
    constexpr size_t kPoolMax = 512;
    constexpr size_t kSlack = 64 * 1024;  // the receive ring (32 KB), the ack list, the control block
    for (bool peer_large : {true, false}) {
        SCOPED_TRACE(peer_large ? "after a peer's 8 KB segment" : "after our own MTU came down from 8192");
        g_live_bytes = 0;
        ikcp_allocator(SizedMalloc, SizedFree);
        {
            Captured k(kConv, false);
            kcpsim::ApplyDeviceLinkSettings(k.get(), peer_large ? 1400 : 8192);  // receive window 4096
            ikcp_update(k.get(), kT);
            const std::string large(kLarge, 'L');
            uint32_t sn = 0;
            if (peer_large) {
                ASSERT_EQ(Input(k, Segment(kConv, 81, 0, 4096, kT, sn++, 0, large)), 0);
                const size_t holding = g_live_bytes;
                std::string got(kLarge + 1, '\0');
                ASSERT_EQ(ikcp_recv(k.get(), got.data(), static_cast<int>(got.size())), static_cast<int>(kLarge));
                EXPECT_EQ(got.substr(0, kLarge), large);
                // Read, it goes back to the allocator instead of waiting in the pool.
                EXPECT_EQ(holding - g_live_bytes, kHeader + kLarge);
            } else {
                // Our own 8 KB segment, sent, acknowledged and pooled before the MTU came down.
                ASSERT_EQ(ikcp_send(k.get(), large.data(), kLarge), 0);
                ikcp_flush(k.get());
                ASSERT_EQ(Input(k, Segment(kConv, 82, 0, 4096, kT, 0, 1)), 0);
                ASSERT_EQ(k->nsnd_buf, 0u);
                ASSERT_EQ(ikcp_setmtu(k.get(), 1400), 0);
            }
            ikcp_flush(k.get());
            k.out.clear();

            const size_t before = g_live_bytes;
            const std::string payload(kMss, 'h');
            for (uint32_t i = 0; i < kHeld; ++i, ++sn) {
                ASSERT_EQ(Input(k, Segment(kConv, 81, 0, 4096, kT, sn, 0, payload)), 0);
                ikcp_flush(k.get());  // as the device link does after an input
                k.out.clear();
            }
            ASSERT_EQ(k->nrcv_que, kHeld);
            const size_t held = g_live_bytes - before;
            EXPECT_GE(held, kHeld * kSegment) << "total " << g_live_bytes;
            EXPECT_LE(held, kHeld * kSegment + kSlack) << "total " << g_live_bytes;

            // Read, they are pooled up to the pool's limit, at our own size.
            std::string got(kMss, '\0');
            for (uint32_t i = 0; i < kHeld; ++i) {
                ASSERT_EQ(ikcp_recv(k.get(), got.data(), static_cast<int>(got.size())), static_cast<int>(kMss));
            }
            const size_t idle = g_live_bytes - before;
            EXPECT_GE(idle, kPoolMax * kSegment);
            EXPECT_LE(idle, kPoolMax * kSegment + kSlack);
        }
        ikcp_allocator(nullptr, nullptr);
        EXPECT_EQ(g_live_bytes, 0u);
    }
}

// Allocation number g_fail_at (counting from 1) fails; later ones succeed.
int g_fail_at = 0;
void* FailingMalloc(size_t n) {
    ++g_live_allocations;
    if (++g_total_allocations == g_fail_at) {
        --g_live_allocations;
        return nullptr;
    }
    return malloc(n);
}
void CountingFree(void* p) {
    --g_live_allocations;
    free(p);
}
// From here on the allocator fails allocation number `fail_at`, counted from none: what earlier
// tests (or an earlier run of this one) counted must not move it.
void FailAllocation(int fail_at) {
    g_live_allocations = g_total_allocations = 0;
    g_fail_at = fail_at;
    ikcp_allocator(FailingMalloc, CountingFree);
}

TEST(KcpAllocator, CreateFailsCleanlyWhenAnAllocationFails) {
    for (int fail_at : {1, 2}) {  // the control block, then its output buffer
        SCOPED_TRACE(fail_at);
        FailAllocation(fail_at);
        EXPECT_EQ(ikcp_create(1, nullptr), nullptr);
        ikcp_allocator(nullptr, nullptr);
        EXPECT_EQ(g_live_allocations, 0);
    }
}

// Sequence numbers of the acknowledgements in these datagrams.
std::vector<uint32_t> AckedSns(const std::vector<std::string>& datagrams) {
    std::vector<uint32_t> sns;
    for (const std::string& d : datagrams) {
        for (size_t at = 0; at + 24 <= d.size();) {
            auto u32 = [&](size_t off) {
                uint32_t v = 0;
                for (int i = 3; i >= 0; --i) {
                    v = (v << 8) | static_cast<uint8_t>(d[at + off + static_cast<size_t>(i)]);
                }
                return v;
            };
            if (static_cast<uint8_t>(d[at + 4]) == IKCP_CMD_ACK) {
                sns.push_back(u32(12));
            }
            at += 24 + u32(20);
        }
    }
    return sns;
}

bool g_out_of_memory = false;

// A data segment the receiver could not store must not be acknowledged: the sender drops what
// is acknowledged, so the bytes would be lost for good. Unacknowledged, the segment is sent again
// and delivered in order.
TEST(KcpAllocator, ASegmentThatCouldNotBeStoredIsNotAcknowledgedAndArrivesAfterAResend) {
    for (bool grow_ring : {false, true}) {
        SCOPED_TRACE(grow_ring ? "no memory for a larger receive ring" : "no memory for the segment");
        ikcp_allocator([](size_t n) { return g_out_of_memory ? nullptr : malloc(n); }, free);
        {
            Captured a(kConv), b(kConv);
            uint32_t now = kT;
            ikcp_update(a.get(), now);
            ikcp_update(b.get(), now);
            auto deliver = [&](Captured& from, Captured& to) {
                std::vector<std::string> out;
                out.swap(from.out);
                for (const std::string& d : out) {
                    to->current = now;
                    ASSERT_EQ(ikcp_input(to.get(), d.data(), static_cast<long>(d.size())), 0);
                }
            };
            // One segment through first, so that the ack list and the ring exist.
            ASSERT_EQ(ikcp_send(a.get(), "x", 1), 0);
            ikcp_flush(a.get());
            deliver(a, b);
            ikcp_flush(b.get());
            deliver(b, a);
            ASSERT_EQ(a->nsnd_buf, 0u);
            if (grow_ring) {
                ASSERT_EQ(ikcp_wndsize(b.get(), 0, 8192), 0);  // the next segment grows the ring
            }
            ASSERT_EQ(ikcp_send(a.get(), "y", 1), 0);
            const std::string expect = "xy";
            const uint32_t sn = a->snd_nxt;
            ikcp_flush(a.get());
            ASSERT_EQ(a.out.size(), 1u);
            g_out_of_memory = true;
            deliver(a, b);
            g_out_of_memory = false;
            EXPECT_EQ(b->nrcv_buf + b->nrcv_que, 1u);
            ikcp_flush(b.get());
            EXPECT_EQ(AckedSns(b.out), std::vector<uint32_t>{});
            deliver(b, a);
            EXPECT_EQ(a->nsnd_buf, 1u);
            EXPECT_EQ(a->snd_una, sn);

            std::string got;
            std::vector<uint32_t> acked;
            for (int ms = 0; ms < 1000 && got != expect; ms += 10) {
                now += 10;
                ikcp_update(a.get(), now);
                deliver(a, b);
                ikcp_update(b.get(), now);
                const std::vector<uint32_t> acks = AckedSns(b.out);
                acked.insert(acked.end(), acks.begin(), acks.end());
                deliver(b, a);
                char buf[8];
                for (int n; (n = ikcp_recv(b.get(), buf, sizeof(buf))) > 0;) {
                    got.append(buf, static_cast<size_t>(n));
                }
            }
            EXPECT_EQ(got, expect);
            EXPECT_EQ(a->xmit, 1u);  // one time-out resend
            EXPECT_EQ(acked, std::vector<uint32_t>{sn});
            ikcp_update(a.get(), now + 10);
            EXPECT_EQ(a->nsnd_buf, 0u);
        }
        ikcp_allocator(nullptr, nullptr);
    }
}

// ---- programming errors ----

struct DeathCase {
    const char* name;
    std::function<void()> run;
    const char* message;
};

TEST(KcpDeathTest, ProgrammingErrorsEndTheProcessNamingTheCondition) {
    const std::vector<DeathCase> cases = {
        {"null control block", [] { ikcp_send(nullptr, "x", 1); }, "\"kcp\" is false"},
        {"zero mss",
         [] {
             Captured k;
             k->mss = 0;
             ikcp_send(k.get(), "x", 1);
         },
         "\"kcp->mss > 0\" is false"},
        {"no output callback",
         [] {
             IKCPCB* kcp = ikcp_create(1, nullptr);
             ikcp_send(kcp, "x", 1);
             ikcp_update(kcp, 1);
             ikcp_update(kcp, 200);
         },
         "\"kcp->output\" is false"},
        {"segment allocation in send",
         [] {
             Captured k;
             FailAllocation(1);
             ikcp_send(k.get(), "x", 1);
         },
         "\"seg\" is false"},
        {"ack list allocation",
         [] {
             Captured k;
             ikcp_allocator(
                 [](size_t n) { return n == 8 * 2 * sizeof(IUINT32) ? nullptr : malloc(n); }, free);
             Input(k, Segment(kConv, 81, 0, 4096, 1, 0, 0, "x"));
         },
         "\"acklist != NULL\" is false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.run(), c.message);
    }
}

}  // namespace
