// Two engines over the simulated link: byte-exact streams and whole messages under loss,
// delay, reordering and duplication, across the 32-bit wrap of clocks and sequence numbers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kcp_fixture.h"

using kcpsim::LinkConfig;
using kcpsim::Pair;
using kcpsim::StreamCheck;

namespace {

constexpr size_t kMegabyte = 1 << 20;

struct TransferCase {
    const char* name;
    LinkConfig link;
    int mtu_a;
    int mtu_b;
    bool switch_mtu;  // alternate the MTU between 768 and 1400 during the transfer
};

TEST(KcpLink, MegabyteEachWayByteExact) {
    const std::vector<TransferCase> cases = {
        {"clean", {0.0, 1, 1, 0.0, 0.0}, 1024, 1024, false},
        {"10% loss, reordering, duplicates", {0.10, 20, 50, 0.2, 0.05}, 1024, 1024, false},
        {"30% loss, reordering, duplicates", {0.30, 20, 50, 0.2, 0.05}, 1024, 1024, false},
        {"different MTUs on each side", {0.05, 5, 30, 0.1, 0.05}, 768, 1400, false},
        {"MTU changes mid-stream", {0.10, 5, 30, 0.1, 0.05}, 1024, 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair(c.link, 42);
        kcpsim::ApplyDeviceLinkSettings(pair.a(), c.mtu_a);
        kcpsim::ApplyDeviceLinkSettings(pair.b(), c.mtu_b);
        StreamCheck ab(pair.a(), pair.b(), kMegabyte, 7);
        StreamCheck ba(pair.b(), pair.a(), kMegabyte, 8);
        int ms = 0;
        for (; ms < 600000 && !(ab.done() && ba.done()); ++ms) {
            if (c.switch_mtu && ms % 97 == 0) {
                int mtu = (ms / 97) % 2 == 0 ? 768 : 1400;
                ikcp_setmtu(pair.a(), mtu);
                ikcp_setmtu(pair.b(), 2168 - mtu);
            }
            pair.Step();
            ab.Pump(pair.now());
            ba.Pump(pair.now());
        }
        EXPECT_TRUE(ab.ok()) << "a->b differs at byte " << ab.mismatch_at();
        EXPECT_TRUE(ba.ok()) << "b->a differs at byte " << ba.mismatch_at();
        EXPECT_EQ(ab.received(), kMegabyte);
        EXPECT_EQ(ba.received(), kMegabyte);
        EXPECT_EQ(pair.a()->state, 0u);
        EXPECT_EQ(pair.b()->state, 0u);
        if (c.link.loss > 0) {
            EXPECT_GT(pair.a()->xmit + pair.b()->xmit, 0u);  // the loss really cost resends
        }
        // Everything acknowledged: nothing left waiting on either side.
        for (int extra = 0; extra < 5000 && (ikcp_waitsnd(pair.a()) + ikcp_waitsnd(pair.b())) > 0; ++extra) {
            pair.Step();
        }
        EXPECT_EQ(ikcp_waitsnd(pair.a()), 0);
        EXPECT_EQ(ikcp_waitsnd(pair.b()), 0);
    }
}

TEST(KcpLink, SequenceNumbersWrapAround) {
    Pair pair({0.1, 5, 25, 0.1, 0.05}, 9);
    kcpsim::ApplyDeviceLinkSettings(pair.a());
    kcpsim::ApplyDeviceLinkSettings(pair.b());
    // Both sides agree on a starting point 300 segments before the 32-bit wrap.
    const uint32_t start = 0xffffffffu - 300;
    pair.a()->snd_una = pair.a()->snd_nxt = start;
    pair.b()->rcv_nxt = start;
    StreamCheck ab(pair.a(), pair.b(), 1000 * 1000, 11);
    for (int ms = 0; ms < 120000 && !ab.done(); ++ms) {
        pair.Step();
        ab.Pump(pair.now());
    }
    EXPECT_TRUE(ab.ok()) << ab.mismatch_at();
    EXPECT_TRUE(ab.done());
    EXPECT_EQ(pair.b()->rcv_nxt, pair.a()->snd_nxt);
    EXPECT_LT(pair.a()->snd_nxt, start);  // crossed the wrap
}

TEST(KcpLink, MessagesOfManyFragmentsKeepTheirBoundaries) {
    Pair pair({0.15, 10, 40, 0.2, 0.05}, 5);
    for (IKCPCB* kcp : {pair.a(), pair.b()}) {
        kcpsim::ApplyDeviceLinkSettings(kcp, 1024, /*stream=*/false);
    }
    // Sizes from empty to 255 full fragments, the largest a message may have.
    const std::vector<int> sizes = {0, 1, 999, 1000, 1001, 5000, 64 * 1000 + 17, 200 * 1000, 255 * 1000, 3, 128 * 1000};
    kcpsim::Pattern writer(21), reader(21);
    size_t next_send = 0, next_recv = 0;
    std::string buf(255 * 1000, '\0'), want;
    for (int ms = 0; ms < 120000 && next_recv < sizes.size(); ++ms) {
        if (next_send < sizes.size() && ikcp_waitsnd(pair.a()) < 256) {
            std::string msg(static_cast<size_t>(sizes[next_send]), '\0');
            writer.Fill(msg.data(), msg.size());
            ASSERT_EQ(ikcp_send(pair.a(), msg.data(), static_cast<int>(msg.size())), 0);
            ++next_send;
        }
        pair.Step();
        for (int n; (n = ikcp_recv(pair.b(), buf.data(), static_cast<int>(buf.size()))) >= 0;) {
            ASSERT_LT(next_recv, sizes.size());
            ASSERT_EQ(n, sizes[next_recv]) << "message " << next_recv;
            want.resize(static_cast<size_t>(n));
            reader.Fill(want.data(), want.size());
            ASSERT_EQ(0, memcmp(buf.data(), want.data(), want.size())) << "message " << next_recv;
            ++next_recv;
        }
    }
    EXPECT_EQ(next_recv, sizes.size());
}

// A reader that stops reading closes its window; the sender probes, and the transfer resumes
// once the reader drains its queue and announces the room.
TEST(KcpLink, ZeroWindowStallsAndRecovers) {
    Pair pair({0.0, 10, 10, 0.0, 0.0}, 3);
    for (IKCPCB* kcp : {pair.a(), pair.b()}) {
        kcpsim::ApplyDeviceLinkSettings(kcp);
    }
    ikcp_wndsize(pair.b(), 512, 128);
    std::string data(400 * 1000, 'w');
    ASSERT_EQ(ikcp_send(pair.a(), data.data(), static_cast<int>(data.size())), 0);
    for (int ms = 0; ms < 1000; ++ms) {
        pair.Step();
    }
    EXPECT_EQ(pair.b()->nrcv_que, 128u);
    EXPECT_EQ(pair.a()->rmt_wnd, 0u);
    const uint32_t stalled_at = pair.a()->snd_nxt;
    // Nothing new leaves while the window is shut; after 7 s a window probe goes out.
    for (int ms = 0; ms < 8000; ++ms) {
        pair.Step();
    }
    EXPECT_EQ(pair.a()->snd_nxt, stalled_at);
    EXPECT_GT(pair.a()->probe_wait, 7000u);

    size_t got = 0;
    char buf[2000];
    for (int ms = 0; ms < 20000 && got < data.size(); ++ms) {
        for (int n; (n = ikcp_recv(pair.b(), buf, sizeof(buf))) > 0;) {
            got += static_cast<size_t>(n);
        }
        pair.Step();
    }
    EXPECT_EQ(got, data.size());
}

}  // namespace
