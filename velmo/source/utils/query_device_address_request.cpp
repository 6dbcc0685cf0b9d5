/*
 * Asks the device-access API for a device's address and turns its reply into one answer for the
 * caller. Execute checks the settings, submits the form and leaves decoding to a task on the
 * caller's context. There DecodeAnswer checks the HTTP status, the outer JSON and its code, then
 * has DecodeAes open the data member and reads address and port from the JSON inside. Failures
 * before a reply take the shorter path through Deliver.
 */
#include "source/utils/query_device_address_request.h"


#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "common/net/http_client.h"
#include "common/uvw2/json.h"
#include "common/uvw2/logger.h"
#include "common/uvw2/source_location.h"
#include "common/uvw2/uvcontext.h"
#include "source/utils/base64.h"
#include "source/utils/clipped_text.h"
#include "source/utils/json_members.h"
#include "source/utils/service_config.h"

namespace orrin::core {

namespace {

// The AES block size in bytes, which is also the length of an AES-128 key.
constexpr size_t kBlock = 16;

// Queues the answer on the context's loop, so the callback never runs inside this call's caller.
// When the context is gone the answer is logged as lost and dropped.
void Deliver(const std::weak_ptr<uvw2::UVContext>& weak_context, const QueryDeviceAddressRequest::Callback& callback,
             DeviceAddressAnswer answer)
{
    auto context = weak_context.lock();
    if (!context) {
        LOG_ERROR << "query device error";
        return;
    }
    context->AddTask(
        UV_FROM_HERE, [callback, answer = std::move(answer)] { callback(answer.code, answer.message, answer.public_ip, answer.port); },
        false);
}

}  // namespace

QueryDeviceAddressRequest::QueryDeviceAddressRequest(bool is_oversea, const std::string& app_key,
                                                     const std::string& device_id, const std::string& uid,
                                                     const std::string& token)
    : is_oversea_(is_oversea), app_key_(app_key), device_id_(device_id), uid_(uid), token_(token)
{
}

void QueryDeviceAddressRequest::Execute(Callback callback, const std::shared_ptr<uvw2::UVContext>& context)
{
    if (!callback) {
        return;
    }
    // Held weakly so that a pending request does not keep the context alive.
    const std::weak_ptr<uvw2::UVContext> weak_context = context;
    const ServiceConfig config = GetServiceConfig();
    const std::string& host = config.device_access.For(is_oversea_);
    const char* missing = nullptr;
    // The host is tested first, so when both settings are missing the answer names the host
    // setting.
    if (host.empty()) {
        missing = is_oversea_ ? setting::kDeviceAccessOversea : setting::kDeviceAccessDomestic;
    } else if (config.answer_key.empty()) {
        missing = setting::kAnswerKey;
    }
    if (missing != nullptr) {
        LOG_ERROR << "query device address not sent: " << missing << " is not configured";
        Deliver(weak_context, callback, DeviceAddressAnswer{kNotConfigured, NotConfiguredMessage(missing), "", 0});
        return;
    }

    net::HttpRequest::Req req;
    req.method = "POST";
    req.params.emplace("ucid", app_key_);
    req.params.emplace("deviceId", device_id_);
    req.timeout = kTimeoutMs;
    // Needs the request to be owned by a shared_ptr, otherwise shared_from_this throws. The
    // captured copy keeps it alive until the HTTP callbacks are released.
    auto self = shared_from_this();
    const std::string key = Base64Decode(config.answer_key);
    req.response_callback = [self, weak_context, callback, key](int status, const std::string& body,
                                                               const net::HttpRequest::Headers&) {
        LOG_DEBUG << "response code:" << status << ", body:" << ClipText(body);
        auto context = weak_context.lock();
        if (!context) {
            LOG_ERROR << "query device error";
            return;
        }
        // Only the raw body is handed over; JSON parsing and decryption run in the task, not in
        // the HTTP callback.
        context->AddTask(
            UV_FROM_HERE,
            [self, callback, key, status, body] {
                const auto answer = DecodeAnswer(status, body, key);
                callback(answer.code, answer.message, answer.public_ip, answer.port);
            },
            false);
    };
    req.error_callback = [self, weak_context, callback](int code, const std::string& message) {
        if (weak_context.expired()) {
            LOG_ERROR << "http req fail,code:" << code << ",msg:" << message;
            return;
        }
        // The HTTP client's own error code and message reach the caller unchanged, with no address
        // and port 0.
        Deliver(weak_context, callback, DeviceAddressAnswer{code, message, "", 0});
    };
    net::GetHttpClient()->Submit(ServiceUrl(host, kPath), req);
}

int32_t QueryDeviceAddressRequest::DecodeAes(const std::string& cipher, const std::string& key, std::string& plain)
{
    plain.clear();
    if (cipher.empty() || key.size() != kBlock || cipher.size() % kBlock != 0) {
        return -1;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return -1;
    }
    // With padding handling off, decryption gives exactly as many bytes as it takes in, so this
    // buffer fits and a different total below counts as failure.
    std::string out(cipher.size(), '\0');
    int written = 0;
    // Padding is checked here rather than by OpenSSL, so every way it can be wrong gives the same -1.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &written,
                                reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) == 1;
    int tail = 0;
    ok = ok && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + written, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || static_cast<size_t>(written + tail) != cipher.size()) {
        return -1;
    }
    // The last byte tells how many bytes were added, 1 to 16. Its range is checked before it is
    // subtracted from the size, since a larger value could underflow the loop's start.
    const auto pad = static_cast<unsigned char>(out.back());
    if (pad < 1 || pad > kBlock) {
        return -1;
    }
    // Collects the differences of all padding bytes: a last byte of 5 requires the last five to be
    // 5, and 32 decrypted bytes then leave 27 of text. A single block of sixteen 16s leaves an
    // empty text, still a success here.
    unsigned char mismatch = 0;
    for (size_t i = out.size() - pad; i < out.size(); ++i) {
        mismatch |= static_cast<unsigned char>(out[i]) ^ pad;
    }
    if (mismatch != 0) {
        return -1;
    }
    out.resize(out.size() - pad);
    plain = std::move(out);
    return 0;
}

DeviceAddressAnswer QueryDeviceAddressRequest::DecodeAnswer(int status, const std::string& body,
                                                            const std::string& key)
{
    DeviceAddressAnswer answer;
    answer.code = -1;
    if (status != 200) {
        answer.message = "network error!";
        return answer;
    }
    const auto json = uvw2::Json::Parse(body);
    if (!json) {
        answer.message = "json error!";
        return answer;
    }
    // A missing, non-integer or out-of-range code reads as -1 and so counts as a failure. Non-zero
    // codes go back with the service's message and no address.
    answer.code = Int32Member(*json, "code", -1);
    answer.message = uvw2::Json::GetValue(*json, "msg", std::string("server error!"));
    if (answer.code != 0) {
        return answer;
    }
    const std::string data = StringMember(*json, "data");
    if (data.empty()) {
        return DeviceAddressAnswer{-1, "data was empty!", "", 0};
    }
    // Shared by the failures from here on. It replaces the whole answer, because answer.code is
    // already 0 and would otherwise report success.
    const DeviceAddressAnswer bad_data{-1, "data_json error!", "", 0};
    std::string plain;
    if (DecodeAes(Base64Decode(data), key, plain) != 0) {
        return bad_data;
    }
    const auto payload = uvw2::Json::Parse(plain);
    if (!payload || !payload->is_object()) {
        return bad_data;
    }
    // Either spelling of the member is accepted, this one first; the other is read only if this is
    // missing, empty or not a string.
    std::string ip = StringMember(*payload, "publicIp");
    if (ip.empty()) {
        ip = StringMember(*payload, "PublicIp");
    }
    // 0 stands for not found, so an explicit 0 also falls through to the second spelling. The port
    // stays 64 bits wide until its range is checked: 65537 is refused rather than cut to 1.
    int64_t port = IntegerMember(*payload, "accessPort").value_or(0);
    if (port == 0) {
        port = IntegerMember(*payload, "AccessPort").value_or(0);
    }
    // A success without a usable address would send the device link to nowhere (or, narrowed to
    // 16 bits, to somebody else's port).
    if (ip.empty() || port < 1 || port > 65535) {
        return bad_data;
    }
    answer.public_ip = std::move(ip);
    answer.port = static_cast<uint16_t>(port);
    return answer;
}

}  // namespace orrin::core
