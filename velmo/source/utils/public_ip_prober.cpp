/*
 * Answers public IP queries from a timed cache or from a single shared HTTP request. Probe posts a
 * cached address at once; otherwise it queues the caller, and the first one queued starts the
 * request. Both HTTP callbacks and the unconfigured case end in FinishProbe, which stores a found
 * address and posts the result to the queue. The cache, queue and probe state share mutex_, and a
 * generation number ties each answer to the probe that asked for it.
 */
#include "source/utils/public_ip_prober.h"

#include <arpa/inet.h>

#include <mutex>
#include <vector>

#include "common/net/http_client.h"
#include "common/uvw2/clock.h"
#include "common/uvw2/json.h"
#include "common/uvw2/logger.h"
#include "common/uvw2/source_location.h"
#include "common/uvw2/uvcontext.h"
#include "source/utils/clipped_text.h"
#include "source/utils/service_config.h"

namespace orrin::core {

namespace {

bool IsIpLiteral(const std::string& text)
{
    // Large enough for both families: inet_pton writes 4 bytes for IPv4 and 16 for IPv6.
    in6_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1 || inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace

std::shared_ptr<PublicIpProber> GetPublicIpProber() { return PublicIpProber::GetInstance(); }

uint64_t PublicIpProber::Now() const { return clock_ ? clock_() : uvw2::Time::Now(false); }

// The caller holds mutex_, shared or exclusive, as Now reads clock_ too. The expiry instant itself
// is too late: an address stored at 1000 is served up to 60999.
bool PublicIpProber::HasValidCache(uint64_t now) const { return !cached_ip_.empty() && now < cache_expiry_ms_; }

void PublicIpProber::SetClock(Clock clock)
{
    std::unique_lock<std::shared_mutex> lock(mutex_);
    clock_ = std::move(clock);
}

void PublicIpProber::Probe(const std::shared_ptr<uvw2::UVContext>& context, Callback callback)
{
    if (!context || !callback) {
        return;
    }
    Waiter waiter{context, std::move(callback)};
    std::string ip;
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        if (HasValidCache(Now())) {
            ip = cached_ip_;
        }
    }
    if (!ip.empty()) {
        PostResult(waiter, ip);
        return;
    }
    uint64_t started = 0;
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        // Checked again because a probe may have finished between the two locks. The waiter is
        // moved only in the other branch, so it is still intact for PostResult below.
        if (HasValidCache(Now())) {
            ip = cached_ip_;
        } else {
            waiters_.push_back(std::move(waiter));
            if (!probing_) {
                probing_ = true;
                // A non-zero number marks the caller that must start the probe. It does so after
                // the lock is released, since StartProbe can reach FinishProbe directly, which
                // locks mutex_ itself.
                started = ++generation_;
            }
        }
    }
    if (!ip.empty()) {
        PostResult(waiter, ip);
    } else if (started != 0) {
        StartProbe(started);
    }
}

void PublicIpProber::Reset()
{
    std::unique_lock<std::shared_mutex> lock(mutex_);
    cached_ip_.clear();
    cache_expiry_ms_ = 0;
    probing_ = false;
    // Outdates a running probe even if a new one starts before its answer arrives: with probe 1
    // running, Reset moves to 2 and the next probe is 3, so answer 1 matches nothing.
    ++generation_;
    waiters_.clear();
}

void PublicIpProber::PostResult(const Waiter& waiter, const std::string& ip)
{
    auto context = waiter.first.lock();
    if (!context || !waiter.second) {
        return;
    }
    context->AddTask(UV_FROM_HERE, [callback = waiter.second, ip] { callback(ip); }, false);
}

void PublicIpProber::StartProbe(uint64_t generation)
{
    const std::string host = GetServiceConfig().ip_region;
    if (host.empty()) {
        LOG_ERROR << "PublicIpProber[" << generation << "], not sent: " << setting::kIpRegion << " is not configured";
        // Finishing with "" releases the waiters and clears probing_, so a later call can try
        // again.
        FinishProbe(generation, std::string());
        return;
    }
    LOG_INFO << "PublicIpProber[" << generation << "], start probe.";
    net::HttpRequest::Req req;
    req.method = "GET";
    req.timeout = kTimeoutMs;
    auto self = shared_from_this();
    req.response_callback = [self, generation](int status, const std::string& body, const net::HttpRequest::Headers&) {
        LOG_INFO << "PublicIpProber[" << generation << "], response <" << status << "> " << ClipText(body);
        self->FinishProbe(generation, DecodeAnswer(status, body));
    };
    req.error_callback = [self, generation](int code, const std::string& message) {
        LOG_ERROR << "PublicIpProber[" << generation << "], error <" << code << "> " << message;
        self->FinishProbe(generation, std::string());
    };
    net::GetHttpClient()->Submit(ServiceUrl(host, kPath), req);
}

void PublicIpProber::FinishProbe(uint64_t generation, const std::string& ip)
{
    std::deque<Waiter> waiters;
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        if (!probing_ || generation != generation_) {
            return;  // a probe from before a Reset: its waiters are gone
        }
        // A failure is not cached; the next Probe after it sends a new request.
        if (!ip.empty()) {
            cached_ip_ = ip;
            cache_expiry_ms_ = Now() + kCacheLifetimeMs;
        }
        probing_ = false;
        // Taken out under the lock and posted outside it. A caller arriving after this finds the
        // cache filled or starts a new probe.
        waiters.swap(waiters_);
    }
    for (const auto& waiter : waiters) {
        PostResult(waiter, ip);
    }
}

std::string PublicIpProber::DecodeAnswer(int status, const std::string& body)
{
    if (status < 200 || status > 299 || body.empty()) {
        return std::string();
    }
    const auto json = uvw2::Json::Parse(body);
    if (!json) {
        return std::string();
    }
    const auto ip = uvw2::Json::GetValueEx(*json, "/data/ip");
    // The address travels on in reports to the device: only an IP literal is taken as one.
    return ip && IsIpLiteral(*ip) ? *ip : std::string();
}

}  // namespace orrin::core
