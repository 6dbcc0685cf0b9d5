#pragma once

#include <memory>
#include <string>

#include <netdb.h>

#include "common/uvw2/uvw/request.h"

namespace uvw {

struct addr_info_event {
    using deleter = void (*)(addrinfo*);
    std::unique_ptr<addrinfo, deleter> data;
};

// An asynchronous getaddrinfo on libuv's thread pool.
class get_addr_info_req final : public request<get_addr_info_req, uv_getaddrinfo_t> {
public:
    using request::request;

    // 0: addr_info_event or error_event follows (UV_EAI_CANCELED after cancel()); an error:
    // nothing follows.
    int node_addr_info(const std::string& node, const addrinfo* hints = nullptr);
    int service_addr_info(const std::string& service, const addrinfo* hints = nullptr);
    int addr_info(const std::string& node, const std::string& service, const addrinfo* hints = nullptr);

private:
    int lookup(const char* node, const char* service, const addrinfo* hints);
    static void addr_info_callback(uv_getaddrinfo_t* req, int status, addrinfo* res);
};

}  // namespace uvw
