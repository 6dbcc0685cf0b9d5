#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/net/dns_resolver.h"
#include "common/uvw2/uvthread.h"

namespace orrin::net {

// Resolves one host name to its IPv4 addresses with a time limit and reports exactly once. The
// lookup runs on a short-lived loop thread "query_dns" of its own, stopped afterwards by a reaper
// thread (a loop thread cannot join itself).
class DnsSession : public std::enable_shared_from_this<DnsSession> {
public:
    enum Result {
        kSuccess = 1,  // at least one IPv4 address, in resolver order
        kTimeout = 2,
        kError = 3,  // the lookup failed to start or the resolver failed
        kEmpty = 4,  // answered without a usable address
    };
    using Callback = std::function<void(Result, const std::vector<std::string>&)>;

    // resolver: the system resolver unless a test gives its own.
    explicit DnsSession(const std::string& host, std::shared_ptr<DnsResolver> resolver = nullptr);
    ~DnsSession();
    DnsSession(const DnsSession&) = delete;
    DnsSession& operator=(const DnsSession&) = delete;

    // One per session. The callback runs on the DNS thread, once, unless Cancel comes first; the
    // session keeps itself alive until then, whatever the caller does with its reference.
    void Resolve(uint32_t timeout_ms, Callback callback);
    // From any thread, at any time: no result is reported from now on.
    void Cancel();

    // Waits up to `wait` for every lookup still running to finish and joins the threads that
    // stopped their DNS threads. True when none is left. Called by the library's clean-up.
    static bool JoinReapers(std::chrono::milliseconds wait);

private:
    void NotifyResult(Result result, const std::vector<std::string>& addresses);
    void StartFinalCleanup();
    void CloseTimer();
    void CancelQuery();
    void OnAnswer(DnsResolver::Answer answer);
    void OnError();
    void OnTimeout();

    std::shared_ptr<uvw2::UVThread> dns_thread_;
    const std::string host_;
    Callback callback_;
    std::shared_ptr<uvw::timer_handle> timer_;
    std::atomic<bool> notified_{false};
    std::atomic<bool> cleanup_{false};
    std::vector<std::string> addresses_;
    std::shared_ptr<DnsResolver> resolver_;
    std::shared_ptr<DnsSession> self_;
    bool resolving_ = false;
};

}  // namespace orrin::net
