#pragma once

#include <cstdint>
#include <string>

#include "common/net/ikcp.h"

namespace orrin::net {

// One KCP control block as the device link uses it: stream mode, fast no-delay settings, large
// windows, MTU 1024 until the session changes it. Sends and inputs that leave acknowledgements
// pending are flushed at once instead of waiting for the next update. Used on its owner's loop
// thread only.
class KcpHandle {
public:
    static constexpr uint32_t kInitialMtu = 1024;

    // user is handed back to output with every datagram to send.
    KcpHandle(uint32_t conv, void* user, ikcp_output_fn output);
    ~KcpHandle();
    KcpHandle(const KcpHandle&) = delete;
    KcpHandle& operator=(const KcpHandle&) = delete;

    // Drives retransmissions and the periodic flush; the owner calls it every 10 ms while the
    // engine is busy.
    void Update(uint32_t current);
    // True when an update would neither send nor change anything: nothing queued or in flight,
    // no acknowledgement or window message pending, the peer's window open. The engine has been
    // updated at least once (before that a flush sends nothing).
    bool Idle() const;
    // Queues the bytes and flushes at once. A failure is logged; nothing is queued then.
    void Send(const char* data, uint32_t size);
    // Feeds one received datagram and appends every stream byte it made deliverable to out
    // (bytes already in out are kept). True exactly when out grew. Its acknowledgements leave at
    // once, unless ack_later: then, while no segment is missing, they wait for FlushAcks and
    // leave together, packed into as few datagrams as fit. Once one is missing they leave with
    // each datagram again: the peer resends it early after a number of later acknowledgements,
    // counted per datagram that carries them.
    bool Recv(const char* data, uint32_t size, std::string& out, bool ack_later = false);
    // Sends the acknowledgements Recv left waiting.
    void FlushAcks();
    void SetMtu(uint32_t mtu);
    int EnableTimingStats(uint32_t interval);
    void SetSendWndSize(int size);
    // Transmissions of one segment after which the engine marks the link dead.
    void SetDeadLink(uint32_t transmissions);
    // Sends the bare close segment; changes no state.
    void Close();

    IKCPCB* GetKcp() const { return kcp_; }
    int GetWaitSnd() const;

private:
    IKCPCB* kcp_ = nullptr;  // null only when creation failed
    uint32_t mtu_ = kInitialMtu;
};

}  // namespace orrin::net
