/*
 * Configures an OpenSSL client context and ties it to a shared owner: Create frees it on a failed
 * load, otherwise the destructor does.
 */
#include "common/net/tls_client_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/uvw2/logger.h"

namespace orrin::net {

std::shared_ptr<TlsClientContext> TlsClientContext::Create(const std::string& ca_file)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                       : SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
    if (loaded != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        LOG_ERROR << "cannot load CA bundle:" << ca_file << ", " << reason;
        // ERR_get_error took only the oldest entry; any others would stay in this thread's queue
        // and could be mistaken for a later call's failure.
        ERR_clear_error();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // The constructor is private, which rules out make_shared.
    return std::shared_ptr<TlsClientContext>(new TlsClientContext(ctx));
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(ctx_); }

}  // namespace orrin::net
