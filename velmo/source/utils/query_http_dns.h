#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orrin::core {

// What the HTTP DNS service answered, as the lookup's callback receives it.
struct HttpDnsAnswer {
    int32_t code = 1;
    std::string message;
    std::vector<std::string> ips;
};

// One lookup of a host name at the HTTP DNS service: a JSON POST to "/resolve" signed with
// HMAC-SHA256 over the name and the wall-clock time.
class QueryHttpDns : public std::enable_shared_from_this<QueryHttpDns> {
public:
    using Callback = std::function<void(int32_t code, std::string message, const std::vector<std::string>& ips)>;

    static constexpr uint32_t kTimeoutMs = 2000;
    static constexpr const char* kPath = "/resolve";

    // The signing key is taken from the configuration here.
    QueryHttpDns(bool is_oversea, std::string host_name);

    // Signs and sends, and returns at once. The callback runs at most once: on the caller's thread
    // when nothing could be sent (signing failed, a setting is missing), otherwise on the HTTP
    // client's loop thread. An empty callback is allowed.
    void Execute(const Callback& callback);

    // "POST", a line feed, "/resolve?name=" + host_name + "&timestamp=" + timestamp.
    static std::string SignString(const std::string& host_name, const std::string& timestamp);
    // Base64 of HMAC-SHA256(key, text) into *signature: 0, or a non-zero OpenSSL error code.
    static int32_t Sign(const std::string& key, const std::string& text, std::string* signature);
    // The request body: {"key":..,"name":..,"timestamp":..} written compactly. False when the name
    // cannot be written as JSON text (it is not UTF-8).
    static bool RequestBody(const std::string& signature, const std::string& host_name, const std::string& timestamp,
                            std::string* body);
    // The answer for an HTTP status and body. Pure: no I/O, no state.
    static HttpDnsAnswer DecodeAnswer(int status, const std::string& body);

private:
    bool is_oversea_;
    std::string host_name_;
    std::string sign_key_;
};

}  // namespace orrin::core
