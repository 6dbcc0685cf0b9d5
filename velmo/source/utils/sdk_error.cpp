/*
 * Pairs a result code with a message, taken from a fixed table, from the caller or from a server's
 * reply. Codes are held in 64 bits, and Text narrows them to 32 for the lookup, so both widened
 * forms of a negative code find the same row.
 */
#include "source/utils/sdk_error.h"

#include <utility>

#include "common/sdk/protocol/pb_lite/qor_common.pb.h"

namespace orrin::core {

// Built before every other static object of the library, so that a result made during another
// object's static initialisation still finds its text.
__attribute__((init_priority(101))) const std::map<int, std::string> errorMap = {
    {QOR_SDK_OK, "no error"},
    {QOR_SDK_ERR_UNKNOWN, "Unknown error"},
    {QOR_SDK_ERR_INVALID_PARAM, "Invalid parameter"},
    {QOR_SDK_ERR_AUTH_FAILED, "Authentication failed"},
    {QOR_SDK_ERR_DEVICE_NOT_FOUND, "Device not found"},
    {QOR_SDK_ERR_SERVER_INTERNAL, "Server internal error"},
    {QOR_SDK_ERR_TIMEOUT, "Timeout error"},
    {QOR_SDK_ERR_NETWORK, "Network error"},
    {QOR_SDK_ERR_PARSE_PROTOCOL, "Parse protocol error"},
    {QOR_SDK_ERR_NOT_INITIALIZED, "Not initialized"},
    {QOR_SDK_ERR_ALREADY_INITIALIZED, "Already initialized"},
    {QOR_SDK_ERR_DEVICE_NOT_REGISTERED, "Device not found"},
    {QOR_SDK_ERR_INVALID_DEVICE, "Invalid device"},
    {QOR_SDK_ERR_DEVICE_BUSY, "Device busy"},
    {QOR_SDK_ERR_ALREADY_CONNECTED, "Already connected"},
    {QOR_SDK_ERR_NOT_CONNECTED, "Not connected"},
    {QOR_SDK_ERR_CONNECTION_FAILED, "Connection failed"},
    {QOR_SDK_ERR_DNS_FAILED, "DNS resolution failed"},
    {QOR_SDK_ERR_UNSUPPORTED, "Unsupported operation"},
};

// Shares the table's early priority because Text returns a reference to it when a code has no row.
__attribute__((init_priority(101))) const std::string noDesc = "no desc";

// Widens through uint32_t, so an enum value of -1 would be stored as 4294967295. Text can read
// code_ here because that member is declared, and so initialised, before message_.
SdkError::SdkError(QorSdkCode code)
    : code_(static_cast<int64_t>(static_cast<uint32_t>(code))), message_(Text(code_))
{
}

SdkError::SdkError(int64_t code, std::string message) : code_(code), message_(std::move(message)) {}

// The table is not consulted: an empty result text gives an empty message.
SdkError::SdkError(const qor_protobuf::CommonRes& res)
    : code_(static_cast<int64_t>(static_cast<int32_t>(res.code()))), message_(res.result())
{
}

const std::string& SdkError::Text(int64_t code)
{
    // 4294967295 and -1 both become key -1 here.
    const auto it = errorMap.find(static_cast<int32_t>(static_cast<uint32_t>(code)));
    return it == errorMap.end() ? noDesc : it->second;
}

std::shared_ptr<SdkError> SdkError::Err(QorSdkCode code, std::string message)
{
    return std::make_shared<SdkError>(static_cast<int64_t>(static_cast<uint32_t>(code)), std::move(message));
}

}  // namespace orrin::core
