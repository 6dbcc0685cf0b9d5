#pragma once

#include <nlohmann/json.hpp>

// A copy of page data fit for a log line: the texts of "token", "auth_params", "password" and
// "content", and every text under "frontend-new-login-info" or "frontend-qorSdkLoginInfo" (as a
// member, or as the "value" of a setting whose "key" names one), keep only their first and last
// four characters; texts under sixteen characters are masked whole. Non-text values there are
// masked by their JSON text.
class LogRedactor {
public:
    static nlohmann::json redactForLog(const nlohmann::json& data);
    static std::string maskText(const std::string& text);
};
