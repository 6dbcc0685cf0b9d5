#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/uvw2/singleton.h"

namespace orrin::uvw2 {
class UVContext;
}

namespace orrin::core {

// The client's public IP address as the IP-region service sees it. One probe at a time: callers
// that ask while one runs wait for it; a found address is kept for a minute. Every answer is
// posted to the caller's own context.
class PublicIpProber : public uvw2::SingletonBase<PublicIpProber>,
                       public std::enable_shared_from_this<PublicIpProber> {
public:
    using Callback = std::function<void(const std::string& ip)>;
    using Clock = std::function<uint64_t()>;

    static constexpr uint64_t kCacheLifetimeMs = 60000;
    static constexpr uint32_t kTimeoutMs = 5000;
    static constexpr const char* kPath = "/api/rest/sys/ip/region";

    // The callback runs once, as a task on context's loop, with the address or "" when the probe
    // failed, unless Reset drops it first. Nothing happens without a context or a callback.
    void Probe(const std::shared_ptr<uvw2::UVContext>& context, Callback callback);
    // Drops the cache and every waiter (never called) and ignores the answer of a running probe.
    void Reset();

    // Replaces the steady clock the cache is timed with; an empty clock restores it.
    void SetClock(Clock clock);

    // The address in an answer of the IP-region service, "" for anything else. Pure.
    static std::string DecodeAnswer(int status, const std::string& body);

protected:
    PublicIpProber() = default;

private:
    using Waiter = std::pair<std::weak_ptr<uvw2::UVContext>, Callback>;

    bool HasValidCache(uint64_t now) const;
    uint64_t Now() const;
    static void PostResult(const Waiter& waiter, const std::string& ip);
    void StartProbe(uint64_t generation);
    void FinishProbe(uint64_t generation, const std::string& ip);

    mutable std::shared_mutex mutex_;
    std::string cached_ip_;
    uint64_t cache_expiry_ms_ = 0;
    bool probing_ = false;
    uint64_t generation_ = 0;
    std::deque<Waiter> waiters_;
    Clock clock_;
};

std::shared_ptr<PublicIpProber> GetPublicIpProber();

}  // namespace orrin::core
