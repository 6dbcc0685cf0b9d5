#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orrin::uvw2 {
class UVContext;
}

namespace orrin::core {

// What the device-access API answered, as the query's callback receives it.
struct DeviceAddressAnswer {
    int32_t code = -1;
    std::string message;
    std::string public_ip;
    uint16_t port = 0;
};

// One query of the device-access API for the public address and port of a device: an HTTPS form
// POST whose answer carries the address AES-128-ECB encrypted and Base64 encoded.
class QueryDeviceAddressRequest : public std::enable_shared_from_this<QueryDeviceAddressRequest> {
public:
    using Callback =
        std::function<void(int32_t code, const std::string& message, const std::string& public_ip, uint16_t port)>;

    static constexpr uint32_t kTimeoutMs = 5000;
    static constexpr const char* kPath = "/sdk/v1/auth/access";
    static constexpr int32_t kNotConfigured = 10009;

    QueryDeviceAddressRequest(bool is_oversea, const std::string& app_key, const std::string& device_id,
                              const std::string& uid, const std::string& token);

    // Returns at once. The callback runs at most once, as a task on context's loop; without a
    // callback nothing is sent. When a setting the query needs is missing it answers 10009 naming
    // it and sends nothing.
    void Execute(Callback callback, const std::shared_ptr<uvw2::UVContext>& context);

    // AES-128-ECB decryption with the PKCS#7 padding checked: 0 with the plain text, or -1 for an
    // empty cipher, a key that is not 16 bytes, partial blocks or an invalid padding.
    static int32_t DecodeAes(const std::string& cipher, const std::string& key, std::string& plain);

    // The answer for an HTTP status and body, with the raw 16-byte answer key. Pure: no I/O, no
    // state; every input gives one of the table's answers.
    static DeviceAddressAnswer DecodeAnswer(int status, const std::string& body, const std::string& key);

private:
    bool is_oversea_;
    std::string app_key_;
    std::string device_id_;
    std::string uid_;
    std::string token_;
};

}  // namespace orrin::core
