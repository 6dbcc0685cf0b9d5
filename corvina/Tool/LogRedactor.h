#pragma once

#include <nlohmann/json.hpp>

// A copy of page data fit for a log line: the texts of "token", "auth_params", "password" and
// "content", and every text under "frontend-new-login-info" or "frontend-qorSdkLoginInfo" (as a
// member, or as the "value" of a setting whose "key" names one), keep only their first and last
// four characters; texts under sixteen characters are masked whole. Non-text values there are
// masked by their JSON text. "login-usertoken" is such a setting too. A text that holds a JSON
// object or array is read and shown with the same masks (32 levels deep and three texts within
// texts at most; beyond that it is masked whole). A secret text once masked (eight characters or
// more, the newest 64 kept) is masked wherever it appears later, under any key. Any thread.
class LogRedactor {
public:
    static nlohmann::json redactForLog(const nlohmann::json& data);
    static std::string maskText(const std::string& text);
    // One text as redactForLog shows it.
    static std::string redactText(const std::string& text);
    // Masks `text` (and any text holding it) from now on.
    static void rememberSecret(const std::string& text);
};
