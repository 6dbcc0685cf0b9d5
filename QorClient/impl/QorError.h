#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The error QorClient reports: velmo's result code in the domain "QorSDKDomain" with an optional
// message. Completions receive std::optional<QorError>; nullopt is success.
struct QorError {
    static constexpr const char* kDomain = "QorSDKDomain";

    std::string domain = kDomain;
    int64_t code = 0;
    std::optional<std::string> msg;

    // A missing or invalid argument: code 2, "请求参数错误".
    static QorError paramsError();
    // A failure velmo reported: its code and message (empty for a null message; ill-formed
    // UTF-8 is kept with U+FFFD in place of the bad bytes).
    static QorError errorResCode(int64_t code, const char* msg);
    static QorError errorCode(int64_t code);
    // The message is the "msg" member of userInfo when that is a text.
    static QorError errorCode(int64_t code, const std::optional<nlohmann::json>& userInfo);

    std::string localizedDescription() const { return msg.value_or(std::string()); }
    bool operator==(const QorError&) const = default;
};
