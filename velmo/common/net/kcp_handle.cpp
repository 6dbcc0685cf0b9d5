#include "common/net/kcp_handle.h"

#include <limits>

#include "common/uvw2/clock.h"
#include "common/uvw2/logger.h"

namespace orrin::net {

namespace {

constexpr int kSendWindow = 512;
constexpr int kRecvWindow = 4096;

void DiscardLog(const char*, IKCPCB*, void*) {}

}  // namespace

KcpHandle::KcpHandle(uint32_t conv, void* user, ikcp_output_fn output) : kcp_(ikcp_create(conv, user))
{
    if (kcp_ == nullptr) {
        LOG_ERROR << "kcp create failed";
        return;
    }
    ikcp_setoutput(kcp_, output);
    kcp_->writelog = &DiscardLog;
    kcp_->stream = 1;
    // No delay, 10 ms interval, resend after 4 duplicate acknowledgements, no congestion window.
    ikcp_nodelay(kcp_, 1, 10, 4, 1);
    ikcp_wndsize(kcp_, kSendWindow, kRecvWindow);
    ikcp_setmtu(kcp_, static_cast<int>(kInitialMtu));
}

KcpHandle::~KcpHandle()
{
    if (kcp_ != nullptr) {
        ikcp_release(kcp_);
    }
}

void KcpHandle::Update(uint32_t current)
{
    if (kcp_ != nullptr) {
        ikcp_update(kcp_, current);
    }
}

bool KcpHandle::Idle() const
{
    if (kcp_ == nullptr) {
        return true;
    }
    return kcp_->updated != 0 && kcp_->nsnd_que == 0 && kcp_->nsnd_buf == 0 && kcp_->ackcount == 0 &&
           kcp_->probe == 0 && kcp_->rmt_wnd != 0 && kcp_->probe_wait == 0 && kcp_->cwnd >= 1;
}

void KcpHandle::Send(const char* data, uint32_t size)
{
    if (kcp_ == nullptr) {
        return;
    }
    // A size past INT_MAX becomes a negative length, which the engine refuses like any other.
    const int ret = ikcp_send(kcp_, data, static_cast<int>(size));
    if (ret < 0) {
        LOG_ERROR << "kcp send failed, ret:" << ret;
        return;
    }
    kcp_->current = uvw2::iclock();
    ikcp_flush(kcp_);
}

bool KcpHandle::Recv(const char* data, uint32_t size, std::string& out, bool ack_later)
{
    if (kcp_ == nullptr) {
        return false;
    }
    const size_t before = out.size();
    // Round-trip times of the acknowledgements in this datagram are measured against now.
    kcp_->current = uvw2::iclock();
    const int ret = ikcp_input(kcp_, data, static_cast<long>(size));
    if (ret < 0) {
        // The engine keeps the segments before the faulty one. Whatever they completed is
        // delivered now, not held back until some later datagram happens to be accepted.
        LOG_ERROR << "kcp input failed, ret:" << ret;
    }
    for (;;) {
        const int peek = ikcp_peeksize(kcp_);
        if (peek < 1) {
            break;
        }
        const size_t round = out.size();
        out.resize(round + static_cast<size_t>(peek));
        const int got = ikcp_recv(kcp_, out.data() + round, peek);
        if (got < 1) {
            out.resize(round);
            break;
        }
        out.resize(round + static_cast<size_t>(got));
    }
    // What waits in the receive buffer now came after a segment still missing.
    if (kcp_->ackcount > 0 && (!ack_later || kcp_->nrcv_buf > 0)) {
        ikcp_flush(kcp_);
    }
    return out.size() > before;
}

void KcpHandle::FlushAcks()
{
    if (kcp_ != nullptr && kcp_->ackcount > 0) {
        kcp_->current = uvw2::iclock();
        ikcp_flush(kcp_);
    }
}

void KcpHandle::SetMtu(uint32_t mtu)
{
    if (kcp_ == nullptr || mtu == mtu_) {
        return;
    }
    // Stored before trying, so a value the engine refuses is neither retried nor logged again.
    mtu_ = mtu;
    const int ret = ikcp_setmtu(kcp_, mtu > static_cast<uint32_t>(std::numeric_limits<int>::max())
                                          ? -1
                                          : static_cast<int>(mtu));
    if (ret < 0) {
        LOG_ERROR << "kcp setmtu failed, ret:" << ret;
    }
}

int KcpHandle::EnableTimingStats(uint32_t interval)
{
    if (kcp_ == nullptr) {
        return -1;
    }
    LOG_INFO << "kcp enable timing stats " << interval;
    return ikcp_set_timing_interval(kcp_, static_cast<int>(interval));
}

void KcpHandle::SetSendWndSize(int size)
{
    if (kcp_ != nullptr) {
        ikcp_wndsize(kcp_, size, kRecvWindow);
    }
}

void KcpHandle::SetDeadLink(uint32_t transmissions)
{
    if (kcp_ != nullptr && transmissions > 0) {
        kcp_->dead_link = transmissions;
    }
}

void KcpHandle::Close()
{
    if (kcp_ != nullptr) {
        ikcp_close(kcp_);
    }
}

int KcpHandle::GetWaitSnd() const
{
    return kcp_ == nullptr ? 0 : ikcp_waitsnd(kcp_);
}

}  // namespace orrin::net
