/*
 * Resolves a host name with a signed HTTPS POST and turns the reply into IPv4 addresses or an
 * error code with a message. Execute checks the settings, takes one timestamp, signs the name with
 * it, builds the JSON body from the same values and submits the request. The reply returns through
 * two lambdas that both end in Answer; DecodeAnswer judges the status and body. The object must
 * already be owned by a shared_ptr when Execute is called, because the lambdas hold a reference to
 * it.
 */
#include "source/utils/query_http_dns.h"

#include <arpa/inet.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <nlohmann/json.hpp>

#include "common/net/http_client.h"
#include "common/uvw2/clock.h"
#include "common/uvw2/json.h"
#include "common/uvw2/logger.h"
#include "source/utils/base64.h"
#include "source/utils/clipped_text.h"
#include "source/utils/json_members.h"
#include "source/utils/service_config.h"

namespace orrin::core {

namespace {

constexpr size_t kDigestSize = 32;

// Takes the oldest entry of OpenSSL's per-thread error queue and drops the rest, so a later
// failure is not reported with a leftover reason. The result is never 0, which callers read as
// success: an empty queue or an entry without a reason gives 1.
int32_t ErrorCode()
{
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    return error != 0 ? static_cast<int32_t>(ERR_GET_REASON(error) != 0 ? ERR_GET_REASON(error) : 1) : 1;
}

// HMAC-SHA256 of data under key into out (32 bytes): 0, or a non-zero error code.
int32_t hmac_sha256(const uint8_t* key, size_t key_length, const uint8_t* data, size_t data_length, uint8_t* out,
                    size_t* out_length)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) {
        return ErrorCode();
    }
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    // Length 0 makes OpenSSL measure the string itself. The parameter only points at digest, so
    // that array has to live until EVP_MAC_init has read it.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    size_t written = 0;
    // The chain stops at the first step that fails, so a null context never reaches EVP_MAC_init.
    const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key, key_length, params) == 1 &&
                    EVP_MAC_update(ctx, data, data_length) == 1 && EVP_MAC_final(ctx, out, &written, kDigestSize) == 1 &&
                    written == kDigestSize;
    const int32_t result = ok ? 0 : ErrorCode();
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (ok) {
        *out_length = written;
    }
    return result;
}

bool IsIpv4Literal(const std::string& text)
{
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// The address list is passed by reference and dies when this call returns, so a callback that
// needs it later has to copy it.
void Answer(const QueryHttpDns::Callback& callback, HttpDnsAnswer answer)
{
    if (callback) {
        callback(answer.code, std::move(answer.message), answer.ips);
    }
}

}  // namespace

// The key is fixed at construction, while Execute reads the host from the configuration in force
// when it is called.
QueryHttpDns::QueryHttpDns(bool is_oversea, std::string host_name)
    : is_oversea_(is_oversea), host_name_(std::move(host_name)), sign_key_(GetServiceConfig().sign_key)
{
}

std::string QueryHttpDns::SignString(const std::string& host_name, const std::string& timestamp)
{
    return "POST\n/resolve?name=" + host_name + "&timestamp=" + timestamp;
}

int32_t QueryHttpDns::Sign(const std::string& key, const std::string& text, std::string* signature)
{
    uint8_t digest[kDigestSize];
    size_t length = 0;
    const int32_t r = hmac_sha256(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                                  reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest, &length);
    if (r == 0) {
        *signature = Base64::Encode(digest, length);
    }
    // Wipes the stack copy with a call the compiler may not optimise away, after a failure too.
    OPENSSL_cleanse(digest, sizeof digest);
    return r;
}

bool QueryHttpDns::RequestBody(const std::string& signature, const std::string& host_name,
                               const std::string& timestamp, std::string* body)
{
    // An ordered JSON object keeps the members in the order the service documents.
    nlohmann::ordered_json object;
    object["key"] = signature;
    object["name"] = host_name;
    object["timestamp"] = timestamp;
    // dump() throws on a string that is not valid UTF-8; *body then keeps its old value.
    try {
        *body = object.dump();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void QueryHttpDns::Execute(const Callback& callback)
{
    const ServiceConfig config = GetServiceConfig();
    // Refers into the local copy above, which therefore has to stay alive as long as host is used.
    const std::string& host = config.http_dns.For(is_oversea_);
    const char* missing = nullptr;
    if (host.empty()) {
        missing = is_oversea_ ? setting::kHttpDnsOversea : setting::kHttpDnsDomestic;
    } else if (sign_key_.empty()) {
        missing = setting::kSignKey;
    }
    if (missing != nullptr) {
        LOG_ERROR << "http dns not sent: " << missing << " is not configured";
        Answer(callback, {1, NotConfiguredMessage(missing), {}});
        return;
    }
    // The service compares the time with its own clock: wall-clock milliseconds.
    const std::string timestamp = std::to_string(uvw2::Time::Now(true));
    std::string signature;
    const int32_t r = Sign(sign_key_, SignString(host_name_, timestamp), &signature);
    if (r != 0) {
        LOG_ERROR << "sign fail ,code:" << r;
        Answer(callback, {1, "sign fail!", {}});
        return;
    }
    std::string body;
    if (!RequestBody(signature, host_name_, timestamp, &body)) {
        LOG_ERROR << "http dns not sent: the host name is not UTF-8 text, len:" << host_name_.size();
        Answer(callback, {1, "invalid host name", {}});
        return;
    }

    net::HttpRequest::Req req;
    req.method = "POST";
    req.body = std::make_shared<std::string>(std::move(body));
    req.timeout = kTimeoutMs;
    // Keeps this object alive for as long as the client holds either callback, even if the caller
    // drops its own reference.
    auto self = shared_from_this();
    req.response_callback = [self, callback](int status, const std::string& answer_body,
                                             const net::HttpRequest::Headers&) {
        Answer(callback, DecodeAnswer(status, answer_body));
    };
    req.error_callback = [self, callback](int code, const std::string& reason) {
        Answer(callback, {1, "http client error,code:" + std::to_string(code) + ",reason:" + reason, {}});
    };
    net::GetHttpClient()->Submit(ServiceUrl(host, kPath), req);
}

// The checks run from the transport inwards, and the first that fails sets the code: 7 for a
// status other than 200, 10 for a body that does not parse, 5 for a non-zero service code, 1 for
// no usable address.
HttpDnsAnswer QueryHttpDns::DecodeAnswer(int status, const std::string& body)
{
    if (status != 200) {
        return {7, "http code:" + std::to_string(status), {}};
    }
    const auto json = uvw2::Json::Parse(body);
    if (!json) {
        return {10, "json parse error,body:" + ClipText(body), {}};
    }
    const int32_t code = Int32Member(*json, "code", -1);
    if (code != 0) {
        const std::string message = uvw2::Json::GetValue(*json, "message", std::string("server error!"));
        return {5, "server error, code:" + std::to_string(code) + ",msg:" + ClipText(message), {}};
    }
    // Only IPv4 literals are addresses the links can use; anything else in the list is skipped,
    // not handed on as an address.
    HttpDnsAnswer answer{0, std::string(), {}};
    const auto data = json->find("data");
    if (data != json->end() && data->is_array()) {
        for (const auto& item : *data) {
            if (item.is_string() && IsIpv4Literal(item.get_ref<const std::string&>())) {
                answer.ips.push_back(item.get<std::string>());
            }
        }
    }
    if (answer.ips.empty()) {
        return {1, "ips was empty", {}};
    }
    return answer;
}

}  // namespace orrin::core
