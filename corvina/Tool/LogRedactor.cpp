#include "LogRedactor.h"

#include <array>
#include <deque>
#include <mutex>
#include <string_view>

#include "BoundedJson.h"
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
constexpr size_t kMinRemembered = 8;

std::mutex& rememberedLock()
{
    static std::mutex lock;
    return lock;
}

std::deque<std::string>& remembered()
{
    static std::deque<std::string> secrets;
    return secrets;
}

bool holdsRememberedSecret(const std::string& text)
{
    std::lock_guard<std::mutex> lock(rememberedLock());
    for (const auto& secret : remembered()) {
        if (text.find(secret) != std::string::npos) {
            return true;
        }
    }
    return false;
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

size_t codePoints(const std::string& text)
{
    size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

nlohmann::json maskAll(const nlohmann::json& value)
{
    if (value.is_string()) {
        LogRedactor::rememberSecret(value.get<std::string>());
        return LogRedactor::maskText(value.get<std::string>());
    }
    if (value.is_object() || value.is_array()) {
        nlohmann::json out = value;
        for (auto& child : out) {
            child = maskAll(child);
        }
        return out;
    }
    if (value.is_null()) {
        return value;
    }
    return LogRedactor::maskText(WebFields::describe(value));
}

nlohmann::json redact(const nlohmann::json& value, int textLevel = 0);

// A text as it may be logged: a JSON object or array text with its secrets masked, any text
// holding a secret seen before masked.
nlohmann::json redactText(const std::string& text, int textLevel)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && (text[first] == '{' || text[first] == '[')) {
        if (textLevel >= kMaxTextLevels || !BoundedJson::depthWithin(text, kMaxTextDepth)) {
            return LogRedactor::maskText(text);
        }
        const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_discarded()) {
            const nlohmann::json shown = redact(parsed, textLevel + 1);
            return shown == parsed ? nlohmann::json(text)
                                   : nlohmann::json(shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    }
    return holdsRememberedSecret(text) ? nlohmann::json(LogRedactor::maskText(text)) : nlohmann::json(text);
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
        if (contains(kSecretKeys, name) || contains(kSecretTrees, name) || (secretSetting && name == "value")) {
            out[name] = maskAll(child);
        } else {
            out[name] = redact(child, textLevel);
        }
    }
    return out;
}

}  // namespace

std::string LogRedactor::maskText(const std::string& text)
{
    if (codePoints(text) < 16) {
        return std::string(codePoints(text), '*');
    }
    return TokenMasker::mask(text);
}

nlohmann::json LogRedactor::redactForLog(const nlohmann::json& data) { return redact(data); }

void LogRedactor::rememberSecret(const std::string& text)
{
    if (text.size() < kMinRemembered) {
        return;
    }
    std::lock_guard<std::mutex> lock(rememberedLock());
    auto& secrets = remembered();
    for (const auto& secret : secrets) {
        if (secret == text) {
            return;
        }
    }
    secrets.push_back(text);
    if (secrets.size() > kMaxRemembered) {
        secrets.pop_front();
    }
}

std::string LogRedactor::redactText(const std::string& text)
{
    const nlohmann::json shown = redact(nlohmann::json(text));
    return shown.is_string() ? shown.get<std::string>() : text;
}
