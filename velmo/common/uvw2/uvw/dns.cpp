/*
 * Resolves names for a loop: the public calls differ only in which argument they pass as null, and
 * share lookup, whose callback turns the outcome into one event.
 */
#include "common/uvw2/uvw/dns.h"

namespace uvw {

int get_addr_info_req::node_addr_info(const std::string& node, const addrinfo* hints)
{
    return lookup(node.c_str(), nullptr, hints);
}

int get_addr_info_req::service_addr_info(const std::string& service, const addrinfo* hints)
{
    return lookup(nullptr, service.c_str(), hints);
}

int get_addr_info_req::addr_info(const std::string& node, const std::string& service, const addrinfo* hints)
{
    return lookup(node.c_str(), service.c_str(), hints);
}

int get_addr_info_req::lookup(const char* node, const char* service, const addrinfo* hints)
{
    return submit([&] {
        return uv_getaddrinfo(parent().raw(), raw(), &get_addr_info_req::addr_info_callback, node, service, hints);
    });
}

void get_addr_info_req::addr_info_callback(uv_getaddrinfo_t* req, int status, addrinfo* res)
{
    // Takes over the reference submit() stored, so the request outlives its listener even if
    // nobody else holds it.
    auto self = reserve(req);
    if (status != 0) {
        uv_freeaddrinfo(res);
        self->publish(error_event{status});
        return;
    }
    // The event owns the address list, which is freed after the listener unless moved out.
    self->publish(addr_info_event{{res, &uv_freeaddrinfo}});
}

}  // namespace uvw
