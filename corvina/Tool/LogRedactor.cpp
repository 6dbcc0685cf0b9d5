#include "LogRedactor.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "BoundedJson.h"
#include "LogText.h"
#include "TokenMasker.h"
#include "WebFields.h"

namespace {

constexpr std::array<std::string_view, 4> kSecretKeys = {"token", "auth_params", "password", "content"};
constexpr std::array<std::string_view, 3> kSecretTrees = {"frontend-new-login-info", "frontend-qorSdkLoginInfo",
                                                          "login-usertoken"};
// A text that holds JSON is read (up to this nesting, and this many texts within texts) and
// logged with its secrets masked; deeper, it is masked whole.
constexpr size_t kMaxTextDepth = 32;
constexpr int kMaxTextLevels = 3;
// Secret texts seen under a secret key, masked wherever they appear later (newest kept).
constexpr size_t kMaxRemembered = 64;
constexpr size_t kMinRememberedToken = 8;
constexpr size_t kMinRememberedWhole = 6;

struct Remembered {
    std::string text;
    LogRedactor::Kind kind;
};

std::mutex& rememberedLock()
{
    static std::mutex lock;
    return lock;
}

std::deque<Remembered>& remembered()
{
    static std::deque<Remembered> secrets;
    return secrets;
}

std::string maskAs(const std::string& text, LogRedactor::Kind kind)
{
    return kind == LogRedactor::Kind::token ? LogRedactor::maskToken(text) : LogRedactor::maskText(text);
}

// Every secret seen before replaced by its mask, the longest first, so a secret that holds a
// shorter one is masked as itself.
std::string maskRemembered(std::string text)
{
    std::vector<Remembered> secrets;
    {
        std::lock_guard<std::mutex> lock(rememberedLock());
        for (const auto& secret : remembered()) {
            if (text.find(secret.text) != std::string::npos) {
                secrets.push_back(secret);
            }
        }
    }
    std::stable_sort(secrets.begin(), secrets.end(),
                     [](const Remembered& a, const Remembered& b) { return a.text.size() > b.text.size(); });
    for (const auto& secret : secrets) {
        const std::string mask = maskAs(secret.text, secret.kind);
        for (size_t at = text.find(secret.text); at != std::string::npos; at = text.find(secret.text, at + mask.size())) {
            text.replace(at, secret.text.size(), mask);
        }
    }
    return text;
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view key)
{
    for (auto entry : list) {
        if (entry == key) {
            return true;
        }
    }
    return false;
}

// A token is named so: "token", "userToken", "login-usertoken".
bool namesToken(std::string_view name)
{
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("token") != std::string::npos;
}

// What a text holds: a JSON object or array (read into `parsed`), such a text beyond the limits
// on reading texts, or anything else.
enum class TextForm { plain, tooDeep, json };

TextForm readText(const std::string& text, int textLevel, nlohmann::json& parsed)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (text[first] != '{' && text[first] != '[')) {
        return TextForm::plain;
    }
    if (textLevel >= kMaxTextLevels || !BoundedJson::depthWithin(text, kMaxTextDepth)) {
        return TextForm::tooDeep;
    }
    parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_discarded() ? TextForm::plain : TextForm::json;
}

nlohmann::json maskAll(const nlohmann::json& value, LogRedactor::Kind kind, int textLevel = 0)
{
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        LogRedactor::rememberSecret(text, kind);
        // A record stored as JSON text ("set" of a login record) keeps its members apart: each
        // one, a password or a token, is masked wherever it shows later on its own.
        if (nlohmann::json parsed; readText(text, textLevel, parsed) == TextForm::json) {
            maskAll(parsed, kind, textLevel + 1);
        }
        return maskAs(text, kind);
    }
    if (value.is_object()) {
        nlohmann::json out = value;
        for (auto& [name, child] : out.items()) {
            // A password stays masked whole under any record, a token's record included.
            const auto childKind = namesToken(name)               ? LogRedactor::Kind::token
                                   : contains(kSecretKeys, name) ? LogRedactor::Kind::whole
                                                                 : kind;
            child = maskAll(child, childKind, textLevel);
        }
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = value;
        for (auto& child : out) {
            child = maskAll(child, kind, textLevel);
        }
        return out;
    }
    if (value.is_null()) {
        return value;
    }
    return maskAs(WebFields::describe(value), kind);
}

nlohmann::json redact(const nlohmann::json& value, int textLevel = 0);

// A text as it may be logged: a JSON object or array text with its secrets masked, the secrets
// seen before masked wherever they stand in it.
nlohmann::json redactText(const std::string& text, int textLevel)
{
    nlohmann::json parsed;
    switch (readText(text, textLevel, parsed)) {
    case TextForm::tooDeep: return LogRedactor::maskText(text);
    case TextForm::json: {
        const nlohmann::json shown = redact(parsed, textLevel + 1);
        return shown == parsed ? nlohmann::json(text)
                               : nlohmann::json(shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    case TextForm::plain: break;
    }
    return maskRemembered(text);
}

nlohmann::json redact(const nlohmann::json& value, int textLevel)
{
    if (value.is_string()) {
        return redactText(value.get<std::string>(), textLevel);
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& child : value) {
            out.push_back(redact(child, textLevel));
        }
        return out;
    }
    if (!value.is_object()) {
        return value;
    }
    // A setting write names its key beside the value it stores.
    const auto key = WebFields::text(value, "key");
    const bool secretSetting = key && contains(kSecretTrees, *key);
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, child] : value.items()) {
        if (contains(kSecretKeys, name) || contains(kSecretTrees, name)) {
            out[name] = maskAll(child, namesToken(name) ? LogRedactor::Kind::token : LogRedactor::Kind::whole);
        } else if (secretSetting && name == "value") {
            out[name] = maskAll(child, namesToken(*key) ? LogRedactor::Kind::token : LogRedactor::Kind::whole);
        } else {
            out[name] = redact(child, textLevel);
        }
    }
    return out;
}

}  // namespace

std::string LogRedactor::maskText(const std::string& text)
{
    return std::string(LogText::characterCount(text), '*');
}

std::string LogRedactor::maskToken(const std::string& text)
{
    return LogText::characterCount(text) < 16 ? maskText(text) : TokenMasker::mask(text);
}

nlohmann::json LogRedactor::redactForLog(const nlohmann::json& data) { return redact(data); }

void LogRedactor::rememberSecret(const std::string& text, Kind kind)
{
    if (text.size() < (kind == Kind::token ? kMinRememberedToken : kMinRememberedWhole)) {
        return;
    }
    std::lock_guard<std::mutex> lock(rememberedLock());
    auto& secrets = remembered();
    for (auto& secret : secrets) {
        if (secret.text == text) {
            // Masked whole once, masked whole from then on.
            if (kind == Kind::whole) {
                secret.kind = kind;
            }
            return;
        }
    }
    secrets.push_back({text, kind});
    if (secrets.size() > kMaxRemembered) {
        secrets.pop_front();
    }
}

std::string LogRedactor::redactText(const std::string& text)
{
    const nlohmann::json shown = redact(nlohmann::json(text));
    return shown.is_string() ? shown.get<std::string>() : text;
}
