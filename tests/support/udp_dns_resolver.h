#pragma once

// A resolver that asks one DNS server on loopback instead of the system's configuration: the
// query goes out over UDP from the lookup's own loop, written by the C library's res_mkquery, and
// the answer is read by its ns_initparse. One query per Start, no retries; a query never answered
// waits until it is cancelled.
#include <cstdint>
#include <memory>
#include <string>

#include <uv.h>

#include "common/net/dns_resolver.h"

namespace testsupport {

class UdpDnsResolver final : public orrin::net::DnsResolver {
public:
    explicit UdpDnsResolver(uint16_t server_port) : server_port_(server_port) {}
    ~UdpDnsResolver() override;

    // One resolver for each lookup, all of them asking the server on server_port.
    static orrin::net::DnsResolverFactory Factory(uint16_t server_port);

    int Start(orrin::uvw2::UVContext& context, const std::string& host, const addrinfo& hints,
              Handlers handlers) override;
    void Cancel() override;
    void Reset() override;

private:
    void OnDatagram(const char* data, size_t length);
    void Finish(int error, Answer answer);
    void CloseSocket();

    const uint16_t server_port_;
    Handlers handlers_;
    uv_udp_t* socket_ = nullptr;
    uv_timer_t* cancel_ = nullptr;  // a cancel is reported from the loop later, as libuv does
};

}  // namespace testsupport
