/*
 * Carries messages reliably and in order over an unreliable datagram path, using the KCP protocol.
 * Outgoing data goes from ikcp_send into snd_queue, moves in ikcp_flush to the snd_buf ring, and
 * leaves it when ikcp_input reads an acknowledgement. Incoming data goes from ikcp_input into the
 * rcv_buf ring and then in order to rcv_queue, where ikcp_recv takes it. The caller supplies both
 * the output callback and the clock: ikcp_update has to be called repeatedly, and ikcp_flush does
 * nothing before the first such call. State sits in the IKCPCB, apart from the two process-wide
 * allocator hooks.
 */
#include "common/net/ikcp.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/net/little_endian.h"
#include "common/uvw2/logger.h"

namespace {

// Times in this block are milliseconds, windows count segments, and the MTU counts bytes.
constexpr IUINT32 kRtoNoDelay = 30;
constexpr IUINT32 kRtoMin = 100;
constexpr IUINT32 kRtoDefault = 200;
constexpr IUINT32 kRtoMax = 60000;
constexpr IUINT32 kAskSend = 1;  // probe flag: ask the peer for its window
constexpr IUINT32 kAskTell = 2;  // probe flag: tell the peer our window
constexpr IUINT32 kWndSnd = 32;
constexpr IUINT32 kWndRcv = 128;
constexpr IUINT32 kMtuDefault = 1400;
constexpr IUINT32 kMtuMin = 50;
// Equals the size of the buffer in which ikcp_flush builds datagrams, so one of full MTU fits, and
// so does a segment queued before the MTU was lowered.
constexpr IUINT32 kMtuMax = IKCP_BUFFER_SIZE;
constexpr IUINT32 kInterval = 100;
constexpr IUINT32 kDeadLink = 20;
constexpr IUINT32 kThreshInit = 2;
constexpr IUINT32 kThreshMin = 2;
constexpr IUINT32 kProbeInit = 7000;
constexpr IUINT32 kProbeLimit = 120000;
constexpr int kFastAckLimit = 5;
// The fragment count travels in one byte.
constexpr int kMaxFragments = 255;
// Free segments kept per control block. Enough to absorb the swing between queued, in-flight
// and acknowledged segments at media rates without going back to the allocator.
constexpr IUINT32 kPoolMax = 512;

// Shared by all control blocks in the process; null selects malloc and free.
void* (*g_malloc_hook)(size_t) = nullptr;
void (*g_free_hook)(void*) = nullptr;

void* kcp_malloc(size_t size) { return g_malloc_hook ? g_malloc_hook(size) : malloc(size); }
void kcp_free(void* ptr) {
    if (g_free_hook) {
        g_free_hook(ptr);
    } else {
        free(ptr);
    }
}

// Sequence numbers and times wrap: compare by signed difference.
inline IINT32 timediff(IUINT32 later, IUINT32 earlier) { return static_cast<IINT32>(later - earlier); }

inline IUINT32 umin(IUINT32 a, IUINT32 b) { return a <= b ? a : b; }
inline IUINT32 umax(IUINT32 a, IUINT32 b) { return a >= b ? a : b; }

// ---- little-endian wire helpers ----

inline char* encode8u(char* p, IUINT8 c) {
    *reinterpret_cast<unsigned char*>(p) = c;
    return p + 1;
}
inline char* encode16u(char* p, IUINT16 w) {
    orrin::core::detail::WriteLittleEndian(reinterpret_cast<uint8_t*>(p), w);
    return p + 2;
}
inline char* encode32u(char* p, IUINT32 l) {
    orrin::core::detail::WriteLittleEndian32(reinterpret_cast<uint8_t*>(p), l);
    return p + 4;
}
inline const char* decode8u(const char* p, IUINT8* c) {
    *c = *reinterpret_cast<const unsigned char*>(p);
    return p + 1;
}
inline const char* decode16u(const char* p, IUINT16* w) {
    *w = orrin::core::detail::ReadLittleEndian<IUINT16>(reinterpret_cast<const uint8_t*>(p));
    return p + 2;
}
inline const char* decode32u(const char* p, IUINT32* l) {
    *l = orrin::core::detail::ReadLittleEndian32(reinterpret_cast<const uint8_t*>(p));
    return p + 4;
}

// Writes 24 bytes: 4 for conv, 1 for cmd, 1 for frg, 2 for wnd, then 4 each for ts, sn, una and
// len. ikcp_input reads them in the same order, so the two must change together. cmd, frg and wnd
// are cut to their field widths, so callers have to keep the values within them.
char* encode_header(char* p, IUINT32 conv, IUINT32 cmd, IUINT32 frg, IUINT32 wnd, IUINT32 ts, IUINT32 sn,
                    IUINT32 una, IUINT32 len) {
    p = encode32u(p, conv);
    p = encode8u(p, static_cast<IUINT8>(cmd));
    p = encode8u(p, static_cast<IUINT8>(frg));
    p = encode16u(p, static_cast<IUINT16>(wnd));
    p = encode32u(p, ts);
    p = encode32u(p, sn);
    p = encode32u(p, una);
    return encode32u(p, len);
}

char* encode_seg(char* p, const IKCPSEG* seg) {
    return encode_header(p, seg->conv, seg->cmd, seg->frg, seg->wnd, seg->ts, seg->sn, seg->una, seg->len);
}

// ---- intrusive lists ----

inline void list_init(IQUEUEHEAD* head) { head->next = head->prev = head; }
inline bool list_empty(const IQUEUEHEAD* head) { return head->next == head; }
// The list is circular with the head as sentinel. An empty list needs no special case, because
// head->prev is then the head itself.
inline void list_add_tail(IQUEUEHEAD* node, IQUEUEHEAD* head) {
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}
// Clears the node's links, so a loop has to read next before it deletes.
inline void list_del(IQUEUEHEAD* node) {
    node->next->prev = node->prev;
    node->prev->next = node->next;
    node->next = node->prev = nullptr;
}
// These casts need node to be the first member of IKCPSEG and IKCPTIMING. ikcp_release relies on
// the same layout when it frees the node pointer itself.
inline IKCPSEG* seg_of(IQUEUEHEAD* node) { return reinterpret_cast<IKCPSEG*>(node); }
inline const IKCPSEG* seg_of(const IQUEUEHEAD* node) { return reinterpret_cast<const IKCPSEG*>(node); }
inline IKCPTIMING* timing_of(IQUEUEHEAD* node) { return reinterpret_cast<IKCPTIMING*>(node); }

// ---- segments ----

// Pooled segments hold exactly our own mss. A longer one (from a peer with a larger MTU) is
// allocated alone and freed after use: sizing the pool after it would make every later segment
// that large for the rest of the link, up to 8 KB each for a window of 4096 held segments.
IKCPSEG* seg_new(IKCPCB* kcp, IUINT32 size) {
    // A pooled segment has room for pool_cap bytes, so the first one will do. Its fields still
    // hold values from the last use, and a newly allocated one has only cap set, so the caller
    // must fill in whatever is read later.
    if (size <= kcp->pool_cap && kcp->pool != nullptr) {
        IKCPSEG* seg = kcp->pool;
        kcp->pool = reinterpret_cast<IKCPSEG*>(seg->node.next);
        --kcp->npool;
        return seg;
    }
    // Short segments get the full pool_cap too, so that they can enter the pool later and stream
    // mode can top them up in place.
    IUINT32 cap = umax(size, kcp->pool_cap);
    auto* seg = static_cast<IKCPSEG*>(kcp_malloc(offsetof(IKCPSEG, data) + cap));
    if (seg != nullptr) {
        seg->cap = cap;
    }
    return seg;
}

// Only segments of the current pool size are kept. After ikcp_setmtu, those still in use with the
// old size are freed here instead of mixing with the new ones.
void seg_delete(IKCPCB* kcp, IKCPSEG* seg) {
    if (seg->cap == kcp->pool_cap && kcp->npool < kPoolMax) {
        seg->node.next = reinterpret_cast<IQUEUEHEAD*>(kcp->pool);
        kcp->pool = seg;
        ++kcp->npool;
        return;
    }
    kcp_free(seg);
}

void pool_drain(IKCPCB* kcp) {
    while (kcp->pool != nullptr) {
        IKCPSEG* seg = kcp->pool;
        kcp->pool = reinterpret_cast<IKCPSEG*>(seg->node.next);
        kcp_free(seg);
    }
    kcp->npool = 0;
}

// ---- sequence-number rings ----

inline IKCPSEG*& ring_at(IKCPRING* ring, IUINT32 sn) { return ring->slot[sn & ring->mask]; }

// Makes room for `need` consecutive sequence numbers. Every held segment lies within the old
// capacity's span, so rehashing by sn keeps each one at a unique slot.
bool ring_reserve(IKCPRING* ring, IUINT32 need) {
    IUINT32 cap = ring->slot != nullptr ? ring->mask + 1 : 0;
    if (need <= cap) {
        return true;
    }
    // The capacity is a power of two, so sn & mask picks the slot and stays unique over a run of
    // that many consecutive numbers, even where sn wraps to 0. A need of 33 gives 64 slots. On
    // failure the ring stays as it was.
    IUINT32 newcap = 16;
    while (newcap < need) {
        if (newcap >= 0x40000000u) {
            return false;
        }
        newcap <<= 1;
    }
    auto** slots = static_cast<IKCPSEG**>(kcp_malloc(sizeof(IKCPSEG*) * newcap));
    if (slots == nullptr) {
        return false;
    }
    memset(slots, 0, sizeof(IKCPSEG*) * newcap);
    for (IUINT32 i = 0; i < cap; ++i) {
        if (IKCPSEG* seg = ring->slot[i]) {
            slots[seg->sn & (newcap - 1)] = seg;
        }
    }
    if (ring->slot != nullptr) {
        kcp_free(ring->slot);
    }
    ring->slot = slots;
    ring->mask = newcap - 1;
    return true;
}

// Frees the held segments directly instead of returning them to the pool, since the control block
// is being torn down.
void ring_release(IKCPCB* kcp, IKCPRING* ring) {
    if (ring->slot == nullptr) {
        return;
    }
    for (IUINT32 i = 0; i <= ring->mask; ++i) {
        if (ring->slot[i] != nullptr) {
            kcp_free(ring->slot[i]);
        }
    }
    kcp_free(ring->slot);
    ring->slot = nullptr;
    ring->mask = 0;
    (void)kcp;
}

// ---- logging and output ----

inline bool canlog(const IKCPCB* kcp, int mask) { return (mask & kcp->logmask) != 0 && kcp->writelog != nullptr; }

int call_output(IKCPCB* kcp, const char* data, int size) {
    CHECK(kcp->output);
    if (canlog(kcp, IKCP_LOG_OUTPUT)) {
        ikcp_log(kcp, IKCP_LOG_OUTPUT, "[RO] %ld bytes", static_cast<long>(size));
    }
    // make_room can ask for an empty buffer to be sent when one segment alone exceeds a lowered
    // MTU; no empty datagram goes out for that.
    if (size == 0) {
        return 0;
    }
    return kcp->output(data, size, kcp, kcp->user);
}

// The window announced to the peer counts free places in the receive queue only, not the segments
// waiting out of order in rcv_buf.
IUINT32 wnd_unused(const IKCPCB* kcp) { return kcp->nrcv_que < kcp->rcv_wnd ? kcp->rcv_wnd - kcp->nrcv_que : 0; }

// ---- interval timing records ----

void timing_create(IKCPCB* kcp, IUINT32 sn) {
    // The records are only a measurement, so running out of memory leaves the interval unrecorded
    // and the transfer goes on.
    auto* rec = static_cast<IKCPTIMING*>(kcp_malloc(sizeof(IKCPTIMING)));
    if (rec == nullptr) {
        return;
    }
    rec->start_sn = sn;
    rec->end_sn = sn - 1;
    rec->start_ts = kcp->current;
    rec->end_ts = 0;
    rec->bytes = 0;
    rec->srtt = 0;
    rec->end_set = 0;
    rec->finished = 0;
    list_add_tail(&rec->node, &kcp->timing);
    if (canlog(kcp, IKCP_LOG_TIMING)) {
        ikcp_log(kcp, IKCP_LOG_TIMING, "interval create %d,%d\n", static_cast<int>(sn), static_cast<int>(kcp->current));
    }
    // Drops finished records at the front that ikcp_timing_stats has not fetched, so they do not
    // pile up. The record just added is unfinished, so the loop ends there at the latest.
    while (!list_empty(&kcp->timing) && timing_of(kcp->timing.next)->finished) {
        IQUEUEHEAD* head = kcp->timing.next;
        list_del(head);
        kcp_free(timing_of(head));
    }
}

// An interval is closed by the first new segment sent more than timing_interval after its start.
// That sn ends the old record and starts the next, so the records join without a gap.
void timing_on_send(IKCPCB* kcp, IUINT32 sn) {
    if (kcp->timing_interval <= 0) {
        return;
    }
    if (list_empty(&kcp->timing)) {
        timing_create(kcp, sn);
        return;
    }
    IKCPTIMING* last = timing_of(kcp->timing.prev);
    if (!last->end_set && timediff(kcp->current, last->start_ts) > kcp->timing_interval) {
        last->end_sn = sn;
        last->end_set = 1;
        if (canlog(kcp, IKCP_LOG_TIMING)) {
            ikcp_log(kcp, IKCP_LOG_TIMING, "interval set_end_sn %d, %d, %d, %d\n", static_cast<int>(last->start_sn),
                     static_cast<int>(last->end_sn), static_cast<int>(last->start_ts), static_cast<int>(kcp->current));
        }
        timing_create(kcp, sn);
    }
}

void timing_on_acked(IKCPCB* kcp, IUINT32 sn) {
    if (kcp->timing_interval <= 0) {
        return;
    }
    for (IQUEUEHEAD* p = kcp->timing.next; p != &kcp->timing; p = p->next) {
        IKCPTIMING* rec = timing_of(p);
        if (rec->end_set && !rec->finished && rec->end_sn == sn) {
            rec->end_ts = kcp->current;
            // end_sn belongs to the next record and is not counted. Each segment counts as a full
            // mss: start 100, end 140 and mss 1376 give 55040, even when some segments were
            // shorter.
            rec->bytes = (rec->end_sn - rec->start_sn) * kcp->mss;
            rec->srtt = kcp->rx_srtt;
            rec->finished = 1;
            if (canlog(kcp, IKCP_LOG_TIMING)) {
                ikcp_log(kcp, IKCP_LOG_TIMING, "interval end %d,%d,%d,%d\n", static_cast<int>(rec->start_sn),
                         static_cast<int>(rec->end_sn), static_cast<int>(rec->bytes),
                         static_cast<int>(rec->end_ts - rec->start_ts));
            }
            return;
        }
    }
}

// ---- send buffer ----

// Removes the segment with this sn from the send buffer (acknowledged).
void snd_buf_remove(IKCPCB* kcp, IUINT32 sn) {
    // The slot is empty when the segment was acknowledged before; a repeated ack must not count
    // nsnd_buf down again.
    IKCPSEG*& slot = ring_at(&kcp->snd_buf, sn);
    if (slot == nullptr || slot->sn != sn) {
        return;
    }
    timing_on_acked(kcp, sn);
    seg_delete(kcp, slot);
    slot = nullptr;
    --kcp->nsnd_buf;
}

// snd_una := sn of the oldest segment still held, or snd_nxt when none is.
void shrink_buf(IKCPCB* kcp) {
    // With nothing held the ring may not even be allocated, so this case is settled without
    // looking into it.
    if (kcp->nsnd_buf == 0) {
        kcp->snd_una = kcp->snd_nxt;
        return;
    }
    while (kcp->snd_una != kcp->snd_nxt && ring_at(&kcp->snd_buf, kcp->snd_una) == nullptr) {
        ++kcp->snd_una;
    }
}

// una is the next number the peer expects, so everything below it has arrived: with snd_una 4 and
// una 7, segments 4, 5 and 6 go. The walk stops at snd_nxt, whatever una the peer claims.
void parse_una(IKCPCB* kcp, IUINT32 una) {
    while (kcp->nsnd_buf > 0 && kcp->snd_una != kcp->snd_nxt && timediff(una, kcp->snd_una) > 0) {
        snd_buf_remove(kcp, kcp->snd_una);
        ++kcp->snd_una;
    }
    shrink_buf(kcp);
}

void parse_ack(IKCPCB* kcp, IUINT32 sn) {
    // Numbers outside this range are repeated acks or were never sent. Before the first send
    // snd_una equals snd_nxt and nothing passes, which also keeps snd_buf_remove away from a ring
    // that is not allocated yet.
    if (timediff(sn, kcp->snd_una) < 0 || timediff(sn, kcp->snd_nxt) >= 0) {
        return;
    }
    snd_buf_remove(kcp, sn);
    shrink_buf(kcp);
}

// Counts, for each segment still held below sn, that a later one has arrived. ikcp_input calls
// this once per datagram with the highest acknowledged sn, so several acks in one datagram add 1
// together. With fastresend 2, a missing segment 5 becomes due after two datagrams that
// acknowledge later ones.
void parse_fastack(IKCPCB* kcp, IUINT32 sn) {
    if (timediff(sn, kcp->snd_una) < 0 || timediff(sn, kcp->snd_nxt) >= 0) {
        return;
    }
    for (IUINT32 i = kcp->snd_una; i != sn; ++i) {
        if (IKCPSEG* seg = ring_at(&kcp->snd_buf, i)) {
            ++seg->fastack;
        }
    }
}

// Smooths the round trip and its variation in integers. A first sample of 80 gives srtt 80, rttval
// 40 and, at interval 100, an RTO of 80 + max(100, 160) = 240. A second sample of 120 gives rttval
// (3*40 + 40) / 4 = 40, srtt (7*80 + 120) / 8 = 85 and an RTO of 245. The difference is taken
// against the old srtt, so it has to be computed first.
void update_ack(IKCPCB* kcp, IINT32 rtt) {
    if (kcp->rx_srtt == 0) {
        kcp->rx_srtt = rtt;
        kcp->rx_rttval = rtt / 2;
    } else {
        long delta = static_cast<long>(rtt) - kcp->rx_srtt;
        if (delta < 0) {
            delta = -delta;
        }
        kcp->rx_rttval = static_cast<IINT32>((3L * kcp->rx_rttval + delta) / 4);
        kcp->rx_srtt = static_cast<IINT32>((7L * kcp->rx_srtt + rtt) / 8);
        // 0 stands for "no sample yet", so a smoothed value must not fall to it.
        if (kcp->rx_srtt < 1) {
            kcp->rx_srtt = 1;
        }
    }
    // 64-bit: a peer echoing a forged timestamp can push both terms near 2^31.
    int64_t rto = static_cast<int64_t>(kcp->rx_srtt) +
                  std::max<int64_t>(kcp->interval, 4 * static_cast<int64_t>(kcp->rx_rttval));
    kcp->rx_rto = static_cast<IINT32>(std::clamp<int64_t>(rto, kcp->rx_minrto, kRtoMax));
}

// ---- receive side ----

void ack_push(IKCPCB* kcp, IUINT32 sn, IUINT32 ts) {
    // acklist holds pairs of sn and ts; ts goes back to the peer, which measures the round trip
    // with it. Room grows by doubling from 8 pairs and is kept when ikcp_flush empties the list.
    IUINT32 newsize = kcp->ackcount + 1;
    if (newsize > kcp->ackblock) {
        IUINT32 newblock = 8;
        while (newblock < newsize) {
            newblock <<= 1;
        }
        auto* acklist = static_cast<IUINT32*>(kcp_malloc(sizeof(IUINT32) * newblock * 2));
        CHECK(acklist != NULL);
        if (kcp->acklist != nullptr) {
            memcpy(acklist, kcp->acklist, sizeof(IUINT32) * kcp->ackcount * 2);
            kcp_free(kcp->acklist);
        }
        kcp->acklist = acklist;
        kcp->ackblock = newblock;
    }
    kcp->acklist[kcp->ackcount * 2] = sn;
    kcp->acklist[kcp->ackcount * 2 + 1] = ts;
    ++kcp->ackcount;
}

// Moves in-order segments from the receive buffer to the receive queue while the queue has room.
void rcv_buf_drain(IKCPCB* kcp) {
    // A gap at rcv_nxt stops the move, which keeps the queue in order. Segments held back by a
    // full queue are picked up when ikcp_recv has made room and calls this again.
    while (kcp->nrcv_buf > 0 && kcp->nrcv_que < kcp->rcv_wnd) {
        IKCPSEG*& slot = ring_at(&kcp->rcv_buf, kcp->rcv_nxt);
        if (slot == nullptr) {
            break;
        }
        list_add_tail(&slot->node, &kcp->rcv_queue);
        slot = nullptr;
        --kcp->nrcv_buf;
        ++kcp->nrcv_que;
        ++kcp->rcv_nxt;
    }
}

// A data segment within the receive window: stored unless already held, then acknowledged.
// A segment that cannot be stored is not acknowledged, so the peer sends it again.
void parse_data(IKCPCB* kcp, IUINT32 conv, IUINT32 cmd, IUINT32 frg, IUINT32 wnd, IUINT32 ts, IUINT32 sn, IUINT32 una,
                IUINT32 len, const char* payload) {
    // A number below rcv_nxt was taken in earlier, and a filled slot means a duplicate. Both are
    // still acknowledged, because a repeat suggests that the first ack did not reach the peer;
    // without a new one it would go on sending.
    if (timediff(sn, kcp->rcv_nxt) >= 0) {
        if (!ring_reserve(&kcp->rcv_buf, umax(kcp->rcv_wnd, sn - kcp->rcv_nxt + 1))) {
            return;
        }
        IKCPSEG*& slot = ring_at(&kcp->rcv_buf, sn);
        if (slot == nullptr) {
            IKCPSEG* seg = seg_new(kcp, len);
            if (seg == nullptr) {
                return;
            }
            seg->conv = conv;
            seg->cmd = cmd;
            seg->frg = frg;
            seg->wnd = wnd;
            seg->ts = ts;
            seg->sn = sn;
            seg->una = una;
            seg->len = len;
            if (len > 0) {
                memcpy(seg->data, payload, len);
            }
            // The slot must be filled before rcv_buf_drain, which may move this very segment on
            // and empty the slot again.
            slot = seg;
            ++kcp->nrcv_buf;
            rcv_buf_drain(kcp);
        }
    }
    ack_push(kcp, sn, ts);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void ikcp_allocator(void* (*new_malloc)(size_t), void (*new_free)(void*)) {
    // Set both hooks together and before the first ikcp_create: memory is released through the
    // hook in place at that moment, not through the one that matches its allocation.
    g_malloc_hook = new_malloc;
    g_free_hook = new_free;
}

// Returns null when either allocation fails, with nothing left allocated. conv has to be the same
// on both ends, as ikcp_input refuses other values. An output callback must be set before anything
// is sent, since call_output checks for it.
IKCPCB* ikcp_create(IUINT32 conv, void* user) {
    auto* kcp = static_cast<IKCPCB*>(kcp_malloc(sizeof(IKCPCB)));
    if (kcp == nullptr) {
        return nullptr;
    }
    memset(static_cast<void*>(kcp), 0, sizeof(IKCPCB));
    kcp->conv = conv;
    kcp->user = user;
    kcp->snd_wnd = kWndSnd;
    kcp->rcv_wnd = kWndRcv;
    kcp->rmt_wnd = kWndRcv;
    kcp->mtu = kMtuDefault;
    kcp->mss = kcp->mtu - IKCP_OVERHEAD;
    kcp->buffer = static_cast<char*>(kcp_malloc(IKCP_BUFFER_SIZE));
    if (kcp->buffer == nullptr) {
        kcp_free(kcp);
        return nullptr;
    }
    list_init(&kcp->snd_queue);
    list_init(&kcp->rcv_queue);
    list_init(&kcp->timing);
    kcp->rx_rto = kRtoDefault;
    kcp->rx_minrto = kRtoMin;
    kcp->interval = kInterval;
    kcp->ts_flush = kInterval;
    kcp->ssthresh = kThreshInit;
    kcp->fastlimit = kFastAckLimit;
    kcp->dead_link = kDeadLink;
    kcp->pool_cap = kcp->mss;
    return kcp;
}

void ikcp_release(IKCPCB* kcp) {
    CHECK(kcp);
    // What is still queued, in flight or unread is dropped without being sent. Freeing the node
    // frees the whole segment or record, because node is its first member.
    for (IQUEUEHEAD* head : {&kcp->snd_queue, &kcp->rcv_queue, &kcp->timing}) {
        while (!list_empty(head)) {
            IQUEUEHEAD* node = head->next;
            list_del(node);
            kcp_free(node);
        }
    }
    ring_release(kcp, &kcp->snd_buf);
    ring_release(kcp, &kcp->rcv_buf);
    pool_drain(kcp);
    if (kcp->acklist != nullptr) {
        kcp_free(kcp->acklist);
    }
    kcp_free(kcp->buffer);
    kcp_free(kcp);
}

void ikcp_setoutput(IKCPCB* kcp, ikcp_output_fn output) { kcp->output = output; }

// Text beyond 1023 characters is cut. The canlog tests at the call sites repeat this check so that
// no arguments are prepared for a message nobody wants.
void ikcp_log(IKCPCB* kcp, int mask, const char* fmt, ...) {
    if ((mask & kcp->logmask) == 0 || kcp->writelog == nullptr) {
        return;
    }
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    kcp->writelog(buffer, kcp, kcp->user);
}

int ikcp_peeksize(const IKCPCB* kcp) {
    CHECK(kcp);
    if (list_empty(&kcp->rcv_queue)) {
        return -1;
    }
    const IKCPSEG* seg = seg_of(kcp->rcv_queue.next);
    // frg counts the fragments still to follow, so 0 marks the last or only one.
    if (seg->frg == 0) {
        return static_cast<int>(seg->len);
    }
    // A first fragment with frg 2 needs three segments in the queue; with fewer the message is not
    // complete yet.
    if (kcp->nrcv_que < seg->frg + 1) {
        return -1;
    }
    int length = 0;
    for (const IQUEUEHEAD* p = kcp->rcv_queue.next; p != &kcp->rcv_queue; p = p->next) {
        seg = seg_of(p);
        length += static_cast<int>(seg->len);
        if (seg->frg == 0) {
            break;
        }
    }
    return length;
}

// Copies one whole message and returns its length, or -1 when the queue is empty, -2 when
// fragments are still missing and -3 when the message is longer than the buffer; after these it
// stays queued. A negative len peeks: the buffer size is -len and the message is kept. With a null
// buffer nothing is copied, but a positive len still consumes the message.
int ikcp_recv(IKCPCB* kcp, char* buffer, int len) {
    CHECK(kcp);
    bool ispeek = len < 0;
    if (list_empty(&kcp->rcv_queue)) {
        return -1;
    }
    if (len < 0) {
        len = -len;
    }
    int peeksize = ikcp_peeksize(kcp);
    if (peeksize < 0) {
        return -2;
    }
    if (peeksize > len) {
        return -3;
    }
    bool recover = kcp->nrcv_que >= kcp->rcv_wnd;

    len = 0;
    for (IQUEUEHEAD* p = kcp->rcv_queue.next; p != &kcp->rcv_queue;) {
        IKCPSEG* seg = seg_of(p);
        // The next node is read first, because list_del clears the link and the pool reuses it.
        p = p->next;
        if (buffer != nullptr) {
            memcpy(buffer, seg->data, seg->len);
            buffer += seg->len;
        }
        len += static_cast<int>(seg->len);
        IUINT32 fragment = seg->frg;
        if (canlog(kcp, IKCP_LOG_RECV)) {
            ikcp_log(kcp, IKCP_LOG_RECV, "recv sn=%lu", static_cast<unsigned long>(seg->sn));
        }
        if (!ispeek) {
            list_del(&seg->node);
            seg_delete(kcp, seg);
            --kcp->nrcv_que;
        }
        if (fragment == 0) {
            break;
        }
    }
    CHECK(len == peeksize);

    rcv_buf_drain(kcp);

    // The queue was full, so the peer saw a zero window: tell it at once that there is room.
    if (kcp->nrcv_que < kcp->rcv_wnd && recover) {
        kcp->probe |= kAskTell;
    }
    return len;
}

// Only queues the data; numbering and sending happen in ikcp_flush. The bytes are copied, so the
// caller's buffer is free again on return.
int ikcp_send(IKCPCB* kcp, const char* buffer, int len) {
    CHECK(kcp);
    CHECK(kcp->mss > 0);
    if (len < 0) {
        return -1;
    }

    // Stream mode: top up the last queued segment first, in place when it has the room.
    if (kcp->stream != 0) {
        if (!list_empty(&kcp->snd_queue)) {
            IKCPSEG* old = seg_of(kcp->snd_queue.prev);
            if (old->len < kcp->mss) {
                IUINT32 capacity = kcp->mss - old->len;
                IUINT32 extend = static_cast<IUINT32>(len) < capacity ? static_cast<IUINT32>(len) : capacity;
                if (extend > 0) {
                    // The segment can be too small only when the mss has grown since it was made:
                    // raising the MTU from 1400 to 1500 leaves a cap of 1376 against an mss of
                    // 1476. A larger segment then takes its place at the end of the queue.
                    if (old->len + extend > old->cap) {
                        IKCPSEG* seg = seg_new(kcp, old->len + extend);
                        CHECK(seg);
                        // The copy of the header below overwrites cap with that of the old
                        // segment, so the true value is kept aside. The links it copies are
                        // replaced by list_add_tail.
                        IUINT32 cap = seg->cap;
                        memcpy(static_cast<void*>(seg), old, offsetof(IKCPSEG, data));
                        seg->cap = cap;
                        memcpy(seg->data, old->data, old->len);
                        list_add_tail(&seg->node, &kcp->snd_queue);
                        list_del(&old->node);
                        seg_delete(kcp, old);
                        old = seg;
                    }
                    if (buffer != nullptr) {
                        memcpy(old->data + old->len, buffer, extend);
                        buffer += extend;
                    }
                    old->len += extend;
                    len -= static_cast<int>(extend);
                }
            }
        }
        if (len <= 0) {
            return 0;
        }
    }

    // 3000 bytes at mss 1376 make (3000 + 1375) / 1376 = 3 segments of 1376, 1376 and 248 bytes,
    // with frg 2, 1 and 0. An empty message still takes one segment in message mode.
    int count = len <= static_cast<int>(kcp->mss) ? 1 : static_cast<int>((len + kcp->mss - 1) / kcp->mss);
    // Tested before anything is queued, so a message that is too long is refused whole. Stream
    // segments carry frg 0 and need no such limit.
    if (kcp->stream == 0 && count > kMaxFragments) {
        return -2;
    }

    for (int i = 0; i < count; ++i) {
        IUINT32 size = static_cast<IUINT32>(len) > kcp->mss ? kcp->mss : static_cast<IUINT32>(len);
        IKCPSEG* seg = seg_new(kcp, size);
        CHECK(seg);
        if (buffer != nullptr && size > 0) {
            memcpy(seg->data, buffer, size);
            buffer += size;
        }
        seg->len = size;
        seg->frg = kcp->stream == 0 ? static_cast<IUINT32>(count - i - 1) : 0;
        list_add_tail(&seg->node, &kcp->snd_queue);
        ++kcp->nsnd_que;
        len -= static_cast<int>(size);
    }
    return 0;
}

// Takes one datagram, which may hold several segments back to back. Returns 0, or -1 for missing
// or short data or a foreign conv, -2 for a length beyond the data and -3 for an unknown command.
// Segments ahead of a refused one have already taken effect. Round trips are measured against the
// time of the last ikcp_update, so they are only as fine as the spacing of those calls.
int ikcp_input(IKCPCB* kcp, const char* data, long size) {
    CHECK(kcp);
    if (canlog(kcp, IKCP_LOG_INPUT)) {
        ikcp_log(kcp, IKCP_LOG_INPUT, "[RI] %d bytes", static_cast<int>(size));
    }
    if (data == nullptr || size < IKCP_OVERHEAD) {
        return -1;
    }

    IUINT32 prev_una = kcp->snd_una;
    IUINT32 maxack = 0;
    bool acked = false;

    while (size >= IKCP_OVERHEAD) {
        IUINT32 conv, ts, sn, una, len;
        IUINT16 wnd;
        IUINT8 cmd, frg;
        data = decode32u(data, &conv);
        if (conv != kcp->conv) {
            return -1;
        }
        data = decode8u(data, &cmd);
        data = decode8u(data, &frg);
        data = decode16u(data, &wnd);
        data = decode32u(data, &ts);
        data = decode32u(data, &sn);
        data = decode32u(data, &una);
        data = decode32u(data, &len);
        size -= IKCP_OVERHEAD;

        // Where long has 32 bits, a len of 2^31 or more turns negative and passes the first
        // comparison; the second one catches it.
        if (size < static_cast<long>(len) || static_cast<int>(len) < 0) {
            return -2;
        }
        if (cmd != IKCP_CMD_PUSH && cmd != IKCP_CMD_ACK && cmd != IKCP_CMD_WASK && cmd != IKCP_CMD_WINS) {
            return -3;
        }

        // Segments of each command carry the peer's window and una, so both are applied before the
        // command is looked at.
        kcp->rmt_wnd = wnd;
        parse_una(kcp, una);

        if (cmd == IKCP_CMD_ACK) {
            // A timestamp ahead of our clock yields no round trip, so the estimate is skipped
            // while the ack itself still counts.
            if (timediff(kcp->current, ts) >= 0) {
                update_ack(kcp, timediff(kcp->current, ts));
            }
            parse_ack(kcp, sn);
            if (!acked) {
                acked = true;
                maxack = sn;
            } else if (timediff(sn, maxack) > 0) {
                maxack = sn;
            }
            if (canlog(kcp, IKCP_LOG_IN_ACK)) {
                ikcp_log(kcp, IKCP_LOG_IN_ACK, "input ack: sn=%lu rtt=%ld rto=%ld", static_cast<unsigned long>(sn),
                         static_cast<long>(timediff(kcp->current, ts)), static_cast<long>(kcp->rx_rto));
            }
        } else if (cmd == IKCP_CMD_PUSH) {
            if (canlog(kcp, IKCP_LOG_IN_DATA)) {
                ikcp_log(kcp, IKCP_LOG_IN_DATA, "input psh: sn=%lu ts=%lu", static_cast<unsigned long>(sn),
                         static_cast<unsigned long>(ts));
            }
            // Data beyond the receive window is dropped without an ack, so the peer sends it
            // again. The limit also bounds how far parse_data can grow the ring.
            if (timediff(sn, kcp->rcv_nxt + kcp->rcv_wnd) < 0) {
                parse_data(kcp, conv, cmd, frg, wnd, ts, sn, una, len, data);
            }
        } else if (cmd == IKCP_CMD_WASK) {
            // The peer asks for our window: answer with a window-size segment on the next flush.
            kcp->probe |= kAskTell;
            if (canlog(kcp, IKCP_LOG_IN_PROBE)) {
                ikcp_log(kcp, IKCP_LOG_IN_PROBE, "input probe");
            }
        } else {
            if (canlog(kcp, IKCP_LOG_IN_WINS)) {
                ikcp_log(kcp, IKCP_LOG_IN_WINS, "input wins: %lu", static_cast<unsigned long>(wnd));
            }
        }

        data += len;
        size -= static_cast<long>(len);
    }

    // Done after the loop, so that segments acknowledged further on in the same datagram are not
    // counted as skipped.
    if (acked) {
        parse_fastack(kcp, maxack);
    }

    // cwnd grows at most once per call, and only when snd_una has moved. Below ssthresh it gains a
    // whole segment. From there on incr, which tracks the window in bytes, gains a fraction: mss
    // 1376 and incr 2752 add 688 + 86 to reach 3526, still short of three segments (4128), so cwnd
    // stays at 2.
    if (timediff(kcp->snd_una, prev_una) > 0 && kcp->cwnd < kcp->rmt_wnd) {
        IUINT32 mss = kcp->mss;
        if (kcp->cwnd < kcp->ssthresh) {
            ++kcp->cwnd;
            kcp->incr += mss;
        } else {
            if (kcp->incr < mss) {
                kcp->incr = mss;
            }
            kcp->incr += (mss * mss) / kcp->incr + (mss / 16);
            if ((kcp->cwnd + 1) * mss <= kcp->incr) {
                kcp->cwnd = (kcp->incr + mss - 1) / (mss > 0 ? mss : 1);
            }
        }
        if (kcp->cwnd > kcp->rmt_wnd) {
            kcp->cwnd = kcp->rmt_wnd;
            kcp->incr = kcp->rmt_wnd * mss;
        }
    }
    return 0;
}

// Packs acks, window messages and then due data back to back into datagrams, all with the window
// taken at the start. The result of the output callback is not looked at: a datagram that fails to
// leave counts as lost, and data is repeated by timeout.
void ikcp_flush(IKCPCB* kcp) {
    CHECK(kcp);
    // Before the first ikcp_update there is no current time from which to compute timeouts.
    if (kcp->updated == 0) {
        return;
    }
    IUINT32 current = kcp->current;
    char* buffer = kcp->buffer;
    char* ptr = buffer;
    const IUINT32 wnd = wnd_unused(kcp);
    bool lost = false;
    bool change = false;

    // Appends a header (and payload) to the datagram under construction, sending the datagram
    // first when the segment would push it past the MTU.
    auto make_room = [&](IUINT32 need) {
        int used = static_cast<int>(ptr - buffer);
        if (used + static_cast<int>(need) > static_cast<int>(kcp->mtu)) {
            call_output(kcp, buffer, used);
            ptr = buffer;
        }
    };

    for (IUINT32 i = 0; i < kcp->ackcount; ++i) {
        make_room(IKCP_OVERHEAD);
        ptr = encode_header(ptr, kcp->conv, IKCP_CMD_ACK, 0, wnd, kcp->acklist[i * 2 + 1], kcp->acklist[i * 2],
                            kcp->rcv_nxt, 0);
    }
    // The list is emptied whether or not the acks get through; if one is lost, the peer repeats
    // its segment and parse_data queues a new ack.
    kcp->ackcount = 0;

    // The peer's window is closed: ask for it, backing off from 7 s to at most 120 s.
    if (kcp->rmt_wnd == 0) {
        // The first flush that sees a zero window only starts the timer; the question goes out
        // 7000 ms later if the window is still closed. The waits then grow by half, to 10500,
        // 15750 and so on.
        if (kcp->probe_wait == 0) {
            kcp->probe_wait = kProbeInit;
            kcp->ts_probe = current + kcp->probe_wait;
        } else if (timediff(current, kcp->ts_probe) >= 0) {
            if (kcp->probe_wait < kProbeInit) {
                kcp->probe_wait = kProbeInit;
            }
            kcp->probe_wait += kcp->probe_wait / 2;
            if (kcp->probe_wait > kProbeLimit) {
                kcp->probe_wait = kProbeLimit;
            }
            kcp->ts_probe = current + kcp->probe_wait;
            kcp->probe |= kAskSend;
        }
    } else {
        kcp->ts_probe = 0;
        kcp->probe_wait = 0;
    }

    for (IUINT32 flag : {kAskSend, kAskTell}) {
        if ((kcp->probe & flag) != 0) {
            make_room(IKCP_OVERHEAD);
            ptr = encode_header(ptr, kcp->conv, flag == kAskSend ? IKCP_CMD_WASK : IKCP_CMD_WINS, 0, wnd, 0, 0,
                                kcp->rcv_nxt, 0);
        }
    }
    kcp->probe = 0;

    // The number of segments in flight is bounded by our send window, the peer's window and,
    // unless nocwnd is set, the congestion window.
    IUINT32 cwnd = umin(kcp->snd_wnd, kcp->rmt_wnd);
    if (kcp->nocwnd == 0) {
        cwnd = umin(kcp->cwnd, cwnd);
    }

    // Segments get their sn only here, so the numbers follow the queue without gaps. If the ring
    // cannot grow, the rest waits in the queue for a later flush.
    while (timediff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0 && !list_empty(&kcp->snd_queue)) {
        if (!ring_reserve(&kcp->snd_buf, kcp->snd_nxt - kcp->snd_una + 1)) {
            break;
        }
        IKCPSEG* seg = seg_of(kcp->snd_queue.next);
        list_del(&seg->node);
        --kcp->nsnd_que;
        seg->conv = kcp->conv;
        seg->cmd = IKCP_CMD_PUSH;
        seg->wnd = wnd;
        seg->ts = current;
        seg->sn = kcp->snd_nxt++;
        seg->una = kcp->rcv_nxt;
        seg->resendts = current;
        seg->rto = static_cast<IUINT32>(kcp->rx_rto);
        seg->fastack = 0;
        // A count of 0 makes the loop below send the segment for the first time.
        seg->xmit = 0;
        ring_at(&kcp->snd_buf, seg->sn) = seg;
        ++kcp->nsnd_buf;
        timing_on_send(kcp, seg->sn);
    }

    // Without fastresend the threshold is the largest 32-bit value, which in effect turns fast
    // resending off.
    const IUINT32 resent = kcp->fastresend > 0 ? static_cast<IUINT32>(kcp->fastresend) : 0xffffffffu;
    // Without nodelay the first timeout gets an eighth on top: an rx_rto of 200 waits 225.
    const IUINT32 rtomin = kcp->nodelay == 0 ? static_cast<IUINT32>(kcp->rx_rto >> 3) : 0;

    // Segments acknowledged out of order leave holes between snd_una and snd_nxt. Counting down
    // the held ones ends the walk after the last of them.
    IUINT32 left = kcp->nsnd_buf;
    for (IUINT32 sn = kcp->snd_una; left > 0 && sn != kcp->snd_nxt; ++sn) {
        IKCPSEG* seg = ring_at(&kcp->snd_buf, sn);
        if (seg == nullptr) {
            continue;
        }
        --left;
        bool needsend = false;
        if (seg->xmit == 0) {
            needsend = true;
            ++seg->xmit;
            seg->rto = static_cast<IUINT32>(kcp->rx_rto);
            seg->resendts = current + seg->rto + rtomin;
        } else if (timediff(current, seg->resendts) >= 0) {
            needsend = true;
            ++seg->xmit;
            ++kcp->xmit;
            // From an rto of 200 with rx_rto also 200, the timeouts become 400 and 800 without
            // nodelay, 300 and 450 with nodelay 1, and 300 and 400 with nodelay 2 or more, where
            // half of rx_rto is added each time.
            if (kcp->nodelay == 0) {
                seg->rto += umax(seg->rto, static_cast<IUINT32>(kcp->rx_rto));
            } else {
                IINT32 step = kcp->nodelay < 2 ? static_cast<IINT32>(seg->rto) : kcp->rx_rto;
                seg->rto += static_cast<IUINT32>(step / 2);
            }
            seg->resendts = current + seg->rto;
            lost = true;
        } else if (seg->fastack >= resent) {
            // fastlimit compares against the total number of sendings; beyond it only the timeout
            // repeats the segment. Zero or less removes the limit.
            if (static_cast<int>(seg->xmit) <= kcp->fastlimit || kcp->fastlimit <= 0) {
                needsend = true;
                ++seg->xmit;
                seg->fastack = 0;
                seg->resendts = current + seg->rto;
                change = true;
            }
        }
        if (needsend) {
            // Refreshed at each sending: ts so that the ack measures this sending and not the
            // first, wnd and una so that the peer gets current values.
            seg->ts = current;
            seg->wnd = wnd;
            seg->una = kcp->rcv_nxt;
            make_room(IKCP_OVERHEAD + seg->len);
            ptr = encode_seg(ptr, seg);
            if (seg->len > 0) {
                memcpy(ptr, seg->data, seg->len);
                ptr += seg->len;
            }
            // Marks the link as dead once a single segment has been sent dead_link times; the
            // flush itself carries on.
            if (seg->xmit >= kcp->dead_link) {
                kcp->state = 0xffffffffu;
            }
        }
    }

    if (ptr > buffer) {
        call_output(kcp, buffer, static_cast<int>(ptr - buffer));
    }

    // After a fast resend later segments are still arriving, so the window shrinks to about half:
    // 20 in flight and a threshold of 2 give ssthresh 10 and cwnd 12.
    if (change) {
        IUINT32 inflight = kcp->snd_nxt - kcp->snd_una;
        kcp->ssthresh = umax(inflight / 2, kThreshMin);
        kcp->cwnd = kcp->ssthresh + resent;
        kcp->incr = kcp->cwnd * kcp->mss;
    }
    // Comes after the fast resend case so that a timeout in the same flush wins and sending starts
    // again from one segment.
    if (lost) {
        kcp->ssthresh = umax(cwnd / 2, kThreshMin);
        kcp->cwnd = 1;
        kcp->incr = kcp->mss;
    }
    // A new control block has cwnd 0, so with the congestion window in use its first flush sends
    // no data; this opens the window for the next one.
    if (kcp->cwnd < 1) {
        kcp->cwnd = 1;
        kcp->incr = kcp->mss;
    }
}

// current is a millisecond clock that may wrap. The first call flushes at once; later ones only
// store the time until ts_flush is reached.
void ikcp_update(IKCPCB* kcp, IUINT32 current) {
    CHECK(kcp);
    kcp->current = current;
    if (kcp->updated == 0) {
        kcp->updated = 1;
        kcp->ts_flush = current;
    }
    IINT32 slap = timediff(current, kcp->ts_flush);
    // A clock jump (or a long stall) resets the schedule instead of flushing in a burst.
    if (slap >= 10000 || slap < -10000) {
        kcp->ts_flush = current;
        slap = 0;
    }
    if (slap >= 0) {
        // Advances from the planned time to avoid drift, unless that is already past. With
        // interval 100 and ts_flush 1000, a call at 1030 plans 1100, while a call at 1250 plans
        // 1350.
        kcp->ts_flush += kcp->interval;
        if (timediff(current, kcp->ts_flush) >= 0) {
            kcp->ts_flush = current + kcp->interval;
        }
        ikcp_flush(kcp);
    }
}

// Computes when ikcp_update is next worth calling, without changing anything: the earlier of the
// next flush and the nearest resend, at most one interval ahead. A flush due in 40 and a resend
// due in 25 give current + 25. Data waiting in snd_queue does not bring the time forward.
IUINT32 ikcp_check(const IKCPCB* kcp, IUINT32 current) {
    CHECK(kcp);
    if (kcp->updated == 0) {
        return current;
    }
    IUINT32 ts_flush = kcp->ts_flush;
    if (timediff(current, ts_flush) >= 10000 || timediff(current, ts_flush) < -10000) {
        ts_flush = current;
    }
    if (timediff(current, ts_flush) >= 0) {
        return current;
    }
    IINT32 tm_flush = timediff(ts_flush, current);
    IINT32 tm_packet = 0x7fffffff;
    IUINT32 left = kcp->nsnd_buf;
    for (IUINT32 sn = kcp->snd_una; left > 0 && sn != kcp->snd_nxt; ++sn) {
        const IKCPSEG* seg = kcp->snd_buf.slot[sn & kcp->snd_buf.mask];
        if (seg == nullptr) {
            continue;
        }
        --left;
        IINT32 diff = timediff(seg->resendts, current);
        if (diff <= 0) {
            return current;
        }
        if (diff < tm_packet) {
            tm_packet = diff;
        }
    }
    IUINT32 minimal = static_cast<IUINT32>(tm_packet < tm_flush ? tm_packet : tm_flush);
    if (minimal >= kcp->interval) {
        minimal = kcp->interval;
    }
    return current + minimal;
}

// A value out of range returns -1 and changes nothing. Segments already queued keep their length;
// the new mss applies to later ikcp_send calls.
int ikcp_setmtu(IKCPCB* kcp, int mtu) {
    CHECK(kcp);
    if (mtu < static_cast<int>(kMtuMin) || mtu > static_cast<int>(kMtuMax)) {
        return -1;
    }
    kcp->mtu = static_cast<IUINT32>(mtu);
    kcp->mss = kcp->mtu - IKCP_OVERHEAD;
    // Pooled segments follow the mss both ways: a smaller pool could not hold a full segment,
    // a larger one would keep every later segment at an MTU no longer in use.
    if (kcp->mss != kcp->pool_cap) {
        pool_drain(kcp);
        kcp->pool_cap = kcp->mss;
    }
    return 0;
}

int ikcp_interval(IKCPCB* kcp, int interval) {
    CHECK(kcp);
    // Values outside 10..5000 are pulled to the nearer end instead of being refused.
    kcp->interval = static_cast<IUINT32>(interval > 5000 ? 5000 : (interval < 10 ? 10 : interval));
    return 0;
}

// A negative argument leaves its setting as it is. The new minimum RTO takes hold when the next
// ack updates the estimate, not at once.
int ikcp_nodelay(IKCPCB* kcp, int nodelay, int interval, int resend, int nc) {
    CHECK(kcp);
    if (nodelay >= 0) {
        kcp->nodelay = static_cast<IUINT32>(nodelay);
        kcp->rx_minrto = static_cast<IINT32>(nodelay != 0 ? kRtoNoDelay : kRtoMin);
    }
    if (interval >= 0) {
        ikcp_interval(kcp, interval);
    }
    if (resend >= 0) {
        kcp->fastresend = resend;
    }
    if (nc >= 0) {
        kcp->nocwnd = nc;
    }
    return 0;
}

// Zero or less leaves a window as it is. The receive window has to cover the fragment count of the
// longest expected message, because ikcp_recv hands a message over only when all of it is in the
// queue.
int ikcp_wndsize(IKCPCB* kcp, int sndwnd, int rcvwnd) {
    CHECK(kcp);
    if (sndwnd > 0) {
        kcp->snd_wnd = static_cast<IUINT32>(sndwnd);
    }
    if (rcvwnd > 0) {
        kcp->rcv_wnd = umax(static_cast<IUINT32>(rcvwnd), kWndRcv);
    }
    return 0;
}

// Counts segments, not messages or bytes: those waiting to be sent plus those sent but not
// acknowledged. A sender can watch it to hold back when the link is slow.
int ikcp_waitsnd(const IKCPCB* kcp) {
    CHECK(kcp);
    return static_cast<int>(kcp->nsnd_buf + kcp->nsnd_que);
}

// Reads the first four bytes, so that a caller can find the control block for a datagram before
// passing it to ikcp_input. ptr must point to at least that many.
IUINT32 ikcp_getconv(const void* ptr) {
    IUINT32 conv;
    decode32u(static_cast<const char*>(ptr), &conv);
    return conv;
}

// Sends a lone header at once, outside the flush schedule. The shared buffer is free for it
// because ikcp_flush sends what it has built before returning. Nothing is released here; that
// takes ikcp_release.
int ikcp_close(IKCPCB* kcp) {
    CHECK(kcp);
    encode_header(kcp->buffer, kcp->conv, IKCP_CMD_CLOSE, 0, wnd_unused(kcp), 0, 0, kcp->rcv_nxt, 0);
    return call_output(kcp, kcp->buffer, IKCP_OVERHEAD);
}

// Zero or less switches the records off, which is also the state after ikcp_create.
int ikcp_set_timing_interval(IKCPCB* kcp, int interval) {
    CHECK(kcp);
    kcp->timing_interval = interval;
    return 0;
}

// Hands over the oldest record once it is finished and removes it, so each is reported at most
// once. On -1 the out parameters are left unset.
int ikcp_timing_stats(IKCPCB* kcp, int* start_ts, int* end_ts, int* bytes, int* srtt) {
    CHECK(kcp);
    if (list_empty(&kcp->timing)) {
        return -1;
    }
    IKCPTIMING* rec = timing_of(kcp->timing.next);
    if (!rec->finished) {
        return -1;
    }
    *start_ts = static_cast<int>(rec->start_ts);
    *end_ts = static_cast<int>(rec->end_ts);
    *bytes = static_cast<int>(rec->bytes);
    *srtt = rec->srtt;
    if (canlog(kcp, IKCP_LOG_TIMING)) {
        ikcp_log(kcp, IKCP_LOG_TIMING, "interval timing %d,%d\n", static_cast<int>(rec->end_ts - rec->start_ts),
                 static_cast<int>(rec->bytes));
    }
    list_del(&rec->node);
    kcp_free(rec);
    return 0;
}
