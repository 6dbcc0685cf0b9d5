#pragma once

// KCP automatic-repeat-request engine. Sans-IO: the caller passes the time in milliseconds,
// feeds received datagrams to ikcp_input and gets the datagrams to send through the output
// callback. The engine owns no thread, socket or clock; one control block is used by one thread.
//
// Wire format: datagrams are runs of segments, each a 24-byte little-endian header
// (conv u32, cmd u8, frg u8, wnd u16, ts u32, sn u32, una u32, len u32) and its payload.
// Commands 81..84 are standard KCP; 85 (close) is only ever sent by this side.

#include <cstddef>
#include <cstdint>

typedef uint32_t IUINT32;
typedef int32_t IINT32;
typedef uint16_t IUINT16;
typedef uint8_t IUINT8;

// Intrusive doubly linked list node.
struct IQUEUEHEAD {
    IQUEUEHEAD* next;
    IQUEUEHEAD* prev;
};

struct IKCPSEG {
    IQUEUEHEAD node;
    IUINT32 conv;
    IUINT32 cmd;
    IUINT32 frg;
    IUINT32 wnd;
    IUINT32 ts;
    IUINT32 sn;
    IUINT32 una;
    IUINT32 len;
    IUINT32 resendts;
    IUINT32 rto;
    IUINT32 fastack;
    IUINT32 xmit;
    IUINT32 cap;  // payload bytes this allocation can hold (segments are pooled and reused)
    char data[1];
};

// Interval timing record: how long the segments [start_sn, end_sn) took from first send to ack.
struct IKCPTIMING {
    IQUEUEHEAD node;
    IUINT32 start_sn;
    IUINT32 end_sn;
    IUINT32 start_ts;
    IUINT32 end_ts;
    IUINT32 bytes;
    IINT32 srtt;
    IUINT8 end_set;
    IUINT8 finished;
};

// Segments of the send and receive buffers sit in rings indexed by sequence number, so that an
// acknowledgement, a duplicate check or an in-order insertion costs O(1) instead of a list walk
// over the whole window (the device link runs windows of 512 and 4096 segments).
struct IKCPRING {
    IKCPSEG** slot;
    IUINT32 mask;  // capacity - 1; capacity is a power of two, 0 slots when slot is null
};

struct IKCPCB;
typedef int (*ikcp_output_fn)(const char* buf, int len, IKCPCB* kcp, void* user);
typedef void (*ikcp_writelog_fn)(const char* log, IKCPCB* kcp, void* user);

struct IKCPCB {
    IUINT32 conv, mtu, mss, state;
    IUINT32 snd_una, snd_nxt, rcv_nxt;
    IUINT32 ts_recent, ts_lastack;  // reserved, never used by the engine
    IUINT32 ssthresh;
    IINT32 rx_rttval, rx_srtt, rx_rto, rx_minrto;
    IUINT32 snd_wnd, rcv_wnd, rmt_wnd, cwnd, probe;
    IUINT32 current, interval, ts_flush, xmit;
    IUINT32 nrcv_buf, nsnd_buf;
    IUINT32 nrcv_que, nsnd_que;
    IUINT32 nodelay, updated;
    IUINT32 ts_probe, probe_wait;
    IUINT32 dead_link, incr;
    IQUEUEHEAD snd_queue;
    IQUEUEHEAD rcv_queue;
    IKCPRING snd_buf;  // segments with snd_una <= sn < snd_nxt, not yet acknowledged
    IKCPRING rcv_buf;  // out-of-order segments with rcv_nxt <= sn < rcv_nxt + capacity
    IUINT32* acklist;
    IUINT32 ackcount;
    IUINT32 ackblock;
    void* user;
    char* buffer;
    int fastresend;
    int fastlimit;
    int nocwnd, stream;
    int logmask;
    ikcp_output_fn output;
    ikcp_writelog_fn writelog;
    // Interval timing records, off while timing_interval is 0.
    IINT32 timing_interval;
    IQUEUEHEAD timing;
    // Free segments kept for reuse, all of capacity pool_cap (our own mss).
    IKCPSEG* pool;
    IUINT32 npool;
    IUINT32 pool_cap;
};

typedef IKCPCB ikcpcb;

#define IKCP_CMD_PUSH 81
#define IKCP_CMD_ACK 82
#define IKCP_CMD_WASK 83
#define IKCP_CMD_WINS 84
#define IKCP_CMD_CLOSE 85

#define IKCP_OVERHEAD 24
#define IKCP_BUFFER_SIZE 8192

#define IKCP_LOG_OUTPUT 1
#define IKCP_LOG_INPUT 2
#define IKCP_LOG_SEND 4
#define IKCP_LOG_RECV 8
#define IKCP_LOG_IN_DATA 16
#define IKCP_LOG_IN_ACK 32
#define IKCP_LOG_IN_PROBE 64
#define IKCP_LOG_IN_WINS 128
#define IKCP_LOG_OUT_DATA 256
#define IKCP_LOG_OUT_ACK 512
#define IKCP_LOG_OUT_PROBE 1024
#define IKCP_LOG_OUT_WINS 2048
#define IKCP_LOG_TIMING 4096

// Returns null when an allocation fails.
IKCPCB* ikcp_create(IUINT32 conv, void* user);
void ikcp_release(IKCPCB* kcp);
void ikcp_setoutput(IKCPCB* kcp, ikcp_output_fn output);

// 0, or -1 when len is negative. In message mode -2 when the message would need more than 255
// fragments: the fragment count is one byte on the wire.
int ikcp_send(IKCPCB* kcp, const char* buffer, int len);
// Bytes delivered, -1 queue empty, -2 next message incomplete, -3 buffer too small.
// A negative len peeks |len| bytes without removing anything.
int ikcp_recv(IKCPCB* kcp, char* buffer, int len);
int ikcp_peeksize(const IKCPCB* kcp);
// 0, -1 (null, short or foreign conv), -2 (bad length field), -3 (unknown command).
// Segments before a faulty one stay applied.
int ikcp_input(IKCPCB* kcp, const char* data, long size);

void ikcp_update(IKCPCB* kcp, IUINT32 current);
IUINT32 ikcp_check(const IKCPCB* kcp, IUINT32 current);
void ikcp_flush(IKCPCB* kcp);

int ikcp_setmtu(IKCPCB* kcp, int mtu);
int ikcp_interval(IKCPCB* kcp, int interval);
int ikcp_nodelay(IKCPCB* kcp, int nodelay, int interval, int resend, int nc);
int ikcp_wndsize(IKCPCB* kcp, int sndwnd, int rcvwnd);
int ikcp_waitsnd(const IKCPCB* kcp);
IUINT32 ikcp_getconv(const void* ptr);

// Process-wide; set before any control block exists. Null restores the system allocator.
void ikcp_allocator(void* (*new_malloc)(size_t), void (*new_free)(void*));

void ikcp_log(IKCPCB* kcp, int mask, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Sends one bare close segment (command 85) at once; changes no state.
int ikcp_close(IKCPCB* kcp);
int ikcp_set_timing_interval(IKCPCB* kcp, int interval);
// 0 and the oldest finished record's figures, or -1 when it is missing or unfinished.
int ikcp_timing_stats(IKCPCB* kcp, int* start_ts, int* end_ts, int* bytes, int* srtt);
