// Hostile input: datagrams from a live conversation, mutated at random, fed to both engines.
// KCP carries no checksum, so forged data may corrupt the stream; what must hold is that no
// input crashes the engine or breaks its bookkeeping, and that it keeps working afterwards.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kcp_fixture.h"

namespace {

// The buffers' rings, counters and sequence numbers agree with each other.
void ExpectConsistent(IKCPCB* kcp) {
    ASSERT_GE(static_cast<int32_t>(kcp->snd_nxt - kcp->snd_una), 0);
    uint32_t held = 0;
    for (uint32_t sn = kcp->snd_una; sn != kcp->snd_nxt; ++sn) {
        if (IKCPSEG* seg = kcp->snd_buf.slot[sn & kcp->snd_buf.mask]) {
            ASSERT_EQ(seg->sn, sn);
            ++held;
        }
    }
    ASSERT_EQ(held, kcp->nsnd_buf);
    held = 0;
    if (kcp->rcv_buf.slot != nullptr) {
        for (uint32_t i = 0; i <= kcp->rcv_buf.mask; ++i) {
            if (IKCPSEG* seg = kcp->rcv_buf.slot[i]) {
                ASSERT_EQ(seg->sn & kcp->rcv_buf.mask, i);
                ASSERT_GE(static_cast<int32_t>(seg->sn - kcp->rcv_nxt), 0);
                ASSERT_LE(seg->sn - kcp->rcv_nxt, kcp->rcv_buf.mask);
                ++held;
            }
        }
    }
    ASSERT_EQ(held, kcp->nrcv_buf);
    uint32_t queued = 0;
    for (IQUEUEHEAD* p = kcp->rcv_queue.next; p != &kcp->rcv_queue; p = p->next) {
        ++queued;
    }
    ASSERT_EQ(queued, kcp->nrcv_que);
}

std::string Mutate(std::string d, std::mt19937& rng) {
    auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4 && at + i < d.size(); ++i) {
            d[at + i] = static_cast<char>(v >> (8 * i));
        }
    };
    // Fields that steer the engine, given values near and far from the live ones.
    const uint32_t nasty[] = {0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 4095, 4096, 65535};
    switch (pick(6)) {
        case 0:  // flip bytes anywhere
            for (uint32_t i = 0, n = 1 + pick(4); i < n && !d.empty(); ++i) {
                d[pick(static_cast<uint32_t>(d.size()))] ^= static_cast<char>(1 + pick(255));
            }
            break;
        case 1:  // truncate
            d.resize(pick(static_cast<uint32_t>(d.size()) + 1));
            break;
        case 2:  // sn or una far away or close by
            put32(pick(2) == 0 ? 12 : 16, pick(2) == 0 ? nasty[pick(8)] : static_cast<uint32_t>(rng()));
            break;
        case 3:  // command, fragment count, window
            if (d.size() >= 8) {
                d[4] = static_cast<char>(80 + pick(7));
                d[5] = static_cast<char>(pick(256));
                d[6] = static_cast<char>(pick(256));
                d[7] = static_cast<char>(pick(2) == 0 ? 0 : pick(256));
            }
            break;
        case 4:  // payload length
            put32(20, nasty[pick(8)] + pick(3));
            break;
        default:  // two datagrams glued together
            d += d.substr(pick(static_cast<uint32_t>(d.size()) + 1));
            break;
    }
    return d;
}

TEST(KcpRobustness, MutatedDatagramsNeitherCrashNorCorruptBookkeeping) {
    for (bool stream : {true, false}) {
        SCOPED_TRACE(stream ? "stream mode" : "message mode");
        std::mt19937 rng(stream ? 17 : 18);
        kcpsim::Captured a(7, false), b(7, false);
        for (IKCPCB* kcp : {a.get(), b.get()}) {
            kcpsim::ApplyDeviceLinkSettings(kcp, 1024, stream);
        }
        std::string chunk(3000, 'r'), sink(300 * 1000, '\0');
        uint32_t now = 0;
        for (int round = 0; round < 2000; ++round) {
            now += 1 + rng() % 20;
            if (ikcp_waitsnd(a.get()) < 200) {
                ikcp_send(a.get(), chunk.data(), 1 + static_cast<int>(rng() % chunk.size()));
            }
            if (ikcp_waitsnd(b.get()) < 200) {
                ikcp_send(b.get(), chunk.data(), 1 + static_cast<int>(rng() % chunk.size()));
            }
            ikcp_update(a.get(), now);
            ikcp_update(b.get(), now);
            for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
                std::vector<std::string> out;
                out.swap(from->out);
                for (const std::string& d : out) {
                    (*to)->current = now;
                    if (rng() % 4 != 0) {
                        ikcp_input(to->get(), d.data(), static_cast<long>(d.size()));
                    }
                    std::string bad = Mutate(d, rng);
                    ikcp_input(to->get(), bad.data(), static_cast<long>(bad.size()));
                }
                ASSERT_NO_FATAL_FAILURE(ExpectConsistent(to->get()));
                while (ikcp_recv(to->get(), sink.data(), static_cast<int>(sink.size())) >= 0) {
                }
            }
        }
        ASSERT_NO_FATAL_FAILURE(ExpectConsistent(a.get()));
        ASSERT_NO_FATAL_FAILURE(ExpectConsistent(b.get()));
    }
}

}  // namespace
