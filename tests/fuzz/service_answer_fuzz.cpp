// Fuzz target over the answers of the backend services, from the HTTP response bytes to the
// decoded result: the response parser (fed whole and in pieces, which must agree), then the
// HTTP-DNS, device-address and IP-region decoders on the body. The device address travels AES
// encrypted: one mode encrypts the input with the test key first, so that the fuzzer reaches the
// JSON inside as well as the Base64 and padding checks around it.
//
// Input: [mode][piece size][bytes]. Mode 0: an HTTP response; 1: a body; 2: the plain text of a
// device-address "data" field.
#include <arpa/inet.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/net/http_response_parser.h"
#include "source/utils/base64.h"
#include "source/utils/public_ip_prober.h"
#include "source/utils/query_device_address_request.h"
#include "source/utils/query_http_dns.h"

namespace {

// The test key of the device-address answers (16 bytes); no deployment uses it.
const std::string kKey = "fuzz-answer-key!";

std::string Encrypt(const std::string& plain)
{
    std::string out(plain.size() + 32, '\0');
    int written = 0;
    int tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()), nullptr);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &written,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + written, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(written + tail));
    return out;
}

void DecodeAll(int status, const std::string& body)
{
    const auto dns = orrin::core::QueryHttpDns::DecodeAnswer(status, body);
    const auto address = orrin::core::QueryDeviceAddressRequest::DecodeAnswer(status, body, kKey);
    const std::string ip = orrin::core::PublicIpProber::DecodeAnswer(status, body);
    // Success carries what it stands for.
    if (address.code == 0 && (address.public_ip.empty() || address.port == 0)) {
        std::abort();
    }
    if (dns.code == 0 && dns.ips.empty()) {
        std::abort();
    }
    in_addr parsed{};
    for (const auto& one : dns.ips) {
        if (inet_pton(AF_INET, one.c_str(), &parsed) != 1) {
            std::abort();
        }
    }
    in6_addr parsed6{};
    if (!ip.empty() && inet_pton(AF_INET, ip.c_str(), &parsed) != 1 && inet_pton(AF_INET6, ip.c_str(), &parsed6) != 1) {
        std::abort();
    }
}

orrin::net::HttpResponseParser::State Parse(orrin::net::HttpResponseParser& parser, const std::string& bytes,
                                            size_t piece)
{
    for (size_t at = 0; at < bytes.size() && parser.state() != orrin::net::HttpResponseParser::State::kError;
         at += piece) {
        parser.Feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    return parser.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const int mode = data[0] % 3;
    const size_t piece = static_cast<size_t>(data[1]) + 1;
    const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    if (mode == 0) {
        constexpr size_t kMaxBody = 64 * 1024;
        orrin::net::HttpResponseParser whole(kMaxBody);
        orrin::net::HttpResponseParser split(kMaxBody);
        const auto state = Parse(whole, bytes, bytes.size() + 1);
        if (Parse(split, bytes, piece) != state || whole.status() != split.status() ||
            (state == orrin::net::HttpResponseParser::State::kDone && whole.body() != split.body())) {
            std::abort();
        }
        if (whole.body().size() > kMaxBody) {
            std::abort();
        }
        if (state == orrin::net::HttpResponseParser::State::kDone) {
            DecodeAll(whole.status(), whole.body());
        }
    } else if (mode == 1) {
        DecodeAll(200, bytes);
    } else {
        const std::string body = "{\"code\":0,\"msg\":\"ok\",\"data\":\"" + orrin::Base64Encode(Encrypt(bytes)) + "\"}";
        DecodeAll(200, body);
    }
    return 0;
}
