/*
 * Finds one address for a host name without blocking the loop that asks. Start hands the name to a
 * DnsSession, whose callback runs on the DNS thread and posts the outcome to the loop, where
 * Deliver calls the user's callback. Cancel and Deliver both claim cancelled_, so whichever comes
 * first silences the other.
 */
#include "common/net/host_lookup.h"

#include <arpa/inet.h>

#include <utility>
#include <vector>

#include "common/net/dns_session.h"
#include "common/uvw2/logger.h"
#include "common/uvw2/uvcontext.h"

namespace orrin::net {

bool HostLookup::IsLiteral(const std::string& host)
{
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

HostLookup::HostLookup(std::shared_ptr<uvw2::UVContext> loop, Callback callback)
    : loop_(std::move(loop)), callback_(std::move(callback))
{
}

HostLookup::~HostLookup()
{
    if (session_) {
        session_->Cancel();
    }
}

std::shared_ptr<HostLookup> HostLookup::Start(std::shared_ptr<uvw2::UVContext> loop, const std::string& host,
                                              uint32_t timeout_ms, std::shared_ptr<DnsResolver> resolver,
                                              Callback callback)
{
    // The private constructor rules out make_shared.
    std::shared_ptr<HostLookup> lookup(new HostLookup(std::move(loop), std::move(callback)));
    lookup->session_ = std::make_shared<DnsSession>(host, std::move(resolver));
    // Weak, because the lookup owns the session: a strong reference in the session's callback
    // would keep a dropped lookup alive until the answer.
    std::weak_ptr<HostLookup> weak = lookup;
    auto loop_ref = lookup->loop_;
    lookup->session_->Resolve(
        timeout_ms, [weak, loop_ref, host](DnsSession::Result result, const std::vector<std::string>& addresses) {
            Outcome outcome = Outcome::kFailed;
            std::string address;
            if (result == DnsSession::kSuccess && !addresses.empty()) {
                outcome = Outcome::kAddress;
                address = addresses.front();
            } else if (result == DnsSession::kTimeout) {
                outcome = Outcome::kTimeout;
            }
            LOG_INFO << "dns " << host << " result:" << static_cast<int>(result)
                     << (address.empty() ? std::string() : ", address:" + address);
            // On the DNS thread: the answer goes to the loop that asked.
            loop_ref->AddTask(
                UV_FROM_HERE,
                [weak, outcome, address] {
                    if (auto self = weak.lock()) {
                        self->Deliver(outcome, address);
                    }
                },
                false);
        });
    return lookup;
}

void HostLookup::Cancel()
{
    if (cancelled_.exchange(true)) {
        return;
    }
    // Frees what the callback captured now, not when the lookup goes.
    callback_ = nullptr;
    if (session_) {
        session_->Cancel();
    }
}

void HostLookup::Deliver(Outcome outcome, const std::string& address)
{
    if (cancelled_.exchange(true)) {
        return;
    }
    // Moved to a local, so its captures are released once this call ends, even if the lookup lives
    // on.
    auto callback = std::move(callback_);
    callback_ = nullptr;
    if (callback) {
        callback(outcome, address);
    }
}

}  // namespace orrin::net
