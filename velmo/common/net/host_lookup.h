#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orrin::uvw2 {
class UVContext;
}

namespace orrin::net {

class DnsResolver;
class DnsSession;

// The address a connection of a loop connects to, found without holding up that loop: an IP
// literal is its own address, a host name is looked up by a DnsSession (on a thread of its own)
// and its answer comes back as a task of the loop that asked.
//
// libwebsockets 4.1 would look the name up with a blocking getaddrinfo on the loop's thread,
// stalling every other connection of that loop meanwhile: its connections are therefore always
// handed the address, and keep the name for the Host header and TLS.
class HostLookup : public std::enable_shared_from_this<HostLookup> {
public:
    enum class Outcome {
        kAddress,  // the first IPv4 address of the answer
        kFailed,   // the resolver failed or answered without an IPv4 address
        kTimeout,  // no answer within the time limit
    };
    using Callback = std::function<void(Outcome outcome, const std::string& address)>;

    // True when host is an IPv4 or IPv6 literal, which needs no lookup.
    static bool IsLiteral(const std::string& host);

    // Looks host up within timeout_ms; the callback runs once as a task of loop, unless Cancel
    // came first or the returned lookup is gone by then. resolver: the system's when null.
    static std::shared_ptr<HostLookup> Start(std::shared_ptr<uvw2::UVContext> loop, const std::string& host,
                                             uint32_t timeout_ms, std::shared_ptr<DnsResolver> resolver,
                                             Callback callback);

    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // On the loop: no answer is reported from now on, and the lookup itself is called off.
    void Cancel();

private:
    HostLookup(std::shared_ptr<uvw2::UVContext> loop, Callback callback);
    void Deliver(Outcome outcome, const std::string& address);

    const std::shared_ptr<uvw2::UVContext> loop_;
    Callback callback_;
    std::shared_ptr<DnsSession> session_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace orrin::net
