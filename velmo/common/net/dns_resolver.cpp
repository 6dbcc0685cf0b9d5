/*
 * Looks up host names with getaddrinfo through a libuv request taken from the caller's context,
 * and passes the outcome to one of the two handlers.
 */
#include "common/net/dns_resolver.h"

namespace orrin::net {

namespace {

class SystemDnsResolver final : public DnsResolver {
public:
    int Start(uvw2::UVContext& context, const std::string& host, const addrinfo& hints, Handlers handlers) override
    {
        request_ = context.GetResource<uvw::get_addr_info_req>();
        if (!request_) {
            return UV_ENOMEM;
        }
        // The handlers are attached before the query starts and moved into the request, so
        // resetting it also releases what they captured.
        request_->on<uvw::addr_info_event>(
            [on_answer = std::move(handlers.on_answer)](uvw::addr_info_event& e, uvw::get_addr_info_req&) {
                on_answer(std::move(e.data));
            });
        request_->on<uvw::error_event>([on_error = std::move(handlers.on_error)](
                                           uvw::error_event& e, uvw::get_addr_info_req&) { on_error(e.code()); });
        const int err = request_->node_addr_info(host, &hints);
        // A refused query calls no handler, so the request is dropped here and the caller learns
        // of it from the return value alone.
        if (err != 0) {
            Reset();
        }
        return err;
    }

    void Cancel() override
    {
        if (request_) {
            // The request is kept: a cancelled lookup still reports its end through the error
            // handler.
            request_->cancel();
        }
    }

    void Reset() override
    {
        if (request_) {
            request_->reset();
            request_.reset();  // a pending request keeps itself alive until libuv is done with it
        }
    }

private:
    std::shared_ptr<uvw::get_addr_info_req> request_;
};

}  // namespace

std::shared_ptr<DnsResolver> DnsResolver::System() { return std::make_shared<SystemDnsResolver>(); }

}  // namespace orrin::net
