#include "common/net/kcp_conv.h"

#include <atomic>

#include "common/uvw2/clock.h"

namespace orrin::net {

namespace {

// The last number given, on the 64-bit clock: a number is never handed out twice while the clock
// has not run a whole 32-bit round (49 days) past it.
std::atomic<uint64_t> last_given{0};

}  // namespace

uint32_t KcpConv::Next() { return Next(uvw2::iclock64()); }

uint32_t KcpConv::Next(uint64_t now_ms)
{
    uint64_t last = last_given.load(std::memory_order_relaxed);
    uint64_t next = 0;
    do {
        next = now_ms > last ? now_ms : last + 1;
    } while (!last_given.compare_exchange_weak(last, next, std::memory_order_relaxed));
    return static_cast<uint32_t>(next);
}

}  // namespace orrin::net
