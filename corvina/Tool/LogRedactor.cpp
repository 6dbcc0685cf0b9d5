#include "LogRedactor.h"

#include <array>
#include <string_view>

#include "TokenMasker.h"
#include "WebFields.h"

namespace {

constexpr std::array<std::string_view, 4> kSecretKeys = {"token", "auth_params", "password", "content"};
constexpr std::array<std::string_view, 2> kSecretTrees = {"frontend-new-login-info", "frontend-qorSdkLoginInfo"};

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

nlohmann::json redact(const nlohmann::json& value)
{
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& child : value) {
            out.push_back(redact(child));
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
            out[name] = redact(child);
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
