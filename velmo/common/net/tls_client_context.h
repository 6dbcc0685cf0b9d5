#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;

namespace orrin::net {

// The TLS settings of the library's client connections: TLS 1.2 or newer, server certificates
// verified against one CA bundle (the host name is checked per connection). Shared by every
// libwebsockets context that a client creates, so the bundle is read once.
class TlsClientContext {
public:
    // ca_file empty: OpenSSL's default locations. Null when the bundle cannot be read.
    static std::shared_ptr<TlsClientContext> Create(const std::string& ca_file);

    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    ssl_ctx_st* get() const { return ctx_; }

private:
    explicit TlsClientContext(ssl_ctx_st* ctx) : ctx_(ctx) {}

    ssl_ctx_st* ctx_;
};

}  // namespace orrin::net
