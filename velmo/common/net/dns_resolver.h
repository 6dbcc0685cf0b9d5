#pragma once

#include <functional>
#include <memory>
#include <string>

#include <netdb.h>

#include "common/uvw2/uvcontext.h"

namespace orrin::net {

// How a DnsSession asks for addresses: the system resolver through libuv, or, in tests, a
// resolver that answers late, fails or never answers. Every member runs on the session's DNS
// thread, and the rule is libuv's: Start either fails and calls nothing, or calls exactly one of
// the two handlers later on that thread (unless Reset drops them first).
class DnsResolver {
public:
    using Answer = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;
    struct Handlers {
        std::function<void(Answer)> on_answer;
        std::function<void(int code)> on_error;  // a libuv error; UV_EAI_CANCELED after Cancel
    };

    virtual ~DnsResolver() = default;

    // 0 when the lookup runs, else a libuv error.
    virtual int Start(uvw2::UVContext& context, const std::string& host, const addrinfo& hints, Handlers handlers) = 0;
    // Asks a pending lookup to end with UV_EAI_CANCELED; one the resolver already works on ends
    // normally. Nothing to do when none is pending.
    virtual void Cancel() = 0;
    // Forgets the handlers and the lookup: nothing is called any more.
    virtual void Reset() = 0;

    // getaddrinfo on libuv's thread pool.
    static std::shared_ptr<DnsResolver> System();
};

// Makes one resolver for each lookup (a resolver serves one DnsSession at a time).
using DnsResolverFactory = std::function<std::shared_ptr<DnsResolver>()>;

}  // namespace orrin::net
