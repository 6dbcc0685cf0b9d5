#pragma once

#include <nlohmann/json.hpp>

// A copy of page data fit for a log line. Secrets are the texts under "token", "auth_params",
// "password" and "content", and every text under "frontend-new-login-info",
// "frontend-qorSdkLoginInfo" or "login-usertoken" (as a member, or as the "value" of a setting
// whose "key" names one). A token - a secret under a name holding "token" - keeps its first and
// last four characters (sixteen characters and more; shorter ones are masked whole); every other
// secret, a password above all, is masked whole, one '*' per character (a password also in a
// token's record). Non-text values there are masked by their JSON text; a secret text that holds
// a JSON object or array (a login record the page stores as text) is masked whole, and its
// members are masked as an object's would be. A text that holds a JSON object or array is read and shown with
// the same masks (32 levels deep and three texts within texts at most; beyond that it is masked
// whole). A secret once masked (a token of eight characters or more, another secret of six or
// more; the newest 64 kept) is masked by value wherever it appears later, in any text. Any thread.
class LogRedactor {
public:
    enum class Kind { token, whole };

    static nlohmann::json redactForLog(const nlohmann::json& data);
    // A secret masked whole: one '*' per character.
    static std::string maskText(const std::string& text);
    // A token: its first and last four characters kept from sixteen characters on.
    static std::string maskToken(const std::string& text);
    // One text as redactForLog shows it.
    static std::string redactText(const std::string& text);
    // Masks `text`, as `kind` says, wherever it appears from now on.
    static void rememberSecret(const std::string& text, Kind kind = Kind::token);
};
