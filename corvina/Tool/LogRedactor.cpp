#include "LogRedactor.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "BoundedJson.h"
#include "LogText.h"
#include "RememberedSecrets.h"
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
constexpr size_t kMinRememberedToken = 8;
constexpr size_t kMinRememberedWhole = 6;

RememberedSecrets& remembered()
{
    return LogRedactor::rememberedSecrets();
}

std::string maskAs(const std::string& text, LogRedactor::Kind kind)
{
    return kind == LogRedactor::Kind::token ? LogRedactor::maskToken(text) : LogRedactor::maskText(text);
}

// One redaction: whether the secrets it meets are remembered, where the line that shows it is
// cut (npos: nowhere), and whether it has masked anything in the text being read.
struct Walk {
    LogRedactor::Learning learning;
    size_t limit;
    bool masked = false;
};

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

// A secret value shown masked. Its texts are remembered, in a redaction that learns, when
// `remember` says they are secrets the page gave as such (under a secret's name); a login
// record's other members (its user's name and id, its devices) are masked here only.
nlohmann::json maskAll(const nlohmann::json& value, LogRedactor::Kind kind, bool remember, Walk& walk, int textLevel = 0)
{
    if (value.is_string()) {
        walk.masked = true;
        const std::string& text = value.get_ref<const std::string&>();
        if (remember && walk.learning == LogRedactor::Learning::remember) {
            LogRedactor::rememberSecret(text, kind);
        }
        // A record stored as JSON text ("set" of a login record) keeps its members apart: each
        // one, a password or a token, is masked wherever it shows later on its own.
        if (nlohmann::json parsed; readText(text, textLevel, parsed) == TextForm::json) {
            maskAll(parsed, kind, remember, walk, textLevel + 1);
        }
        // A text masked whole once shows none of its characters under a token's name either.
        const bool whole = kind == LogRedactor::Kind::whole || remembered().keptWhole(text);
        return maskAs(text, whole ? LogRedactor::Kind::whole : kind);
    }
    if (value.is_object()) {
        nlohmann::json out = value;
        for (auto& [name, child] : out.items()) {
            // A password stays masked whole under any record, a token's record included.
            const bool token = namesToken(name);
            const bool secret = contains(kSecretKeys, name);
            const auto childKind = token ? LogRedactor::Kind::token : secret ? LogRedactor::Kind::whole : kind;
            child = maskAll(child, childKind, remember || token || secret, walk, textLevel);
        }
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = value;
        for (auto& child : out) {
            child = maskAll(child, kind, remember, walk, textLevel);
        }
        return out;
    }
    if (value.is_null()) {
        return value;
    }
    walk.masked = true;
    return maskAs(WebFields::describe(value), kind);
}

nlohmann::json redact(const nlohmann::json& value, Walk& walk, int textLevel = 0);

// A text as it may be logged: a JSON object or array text with its secrets masked, the secrets
// seen before masked wherever they stand in it. Cut where the walk's line is: a JSON text is
// read whole (a secret's name may come after the cut), each text in it masked up to the cut.
nlohmann::json showText(const std::string& text, Walk& walk, int textLevel)
{
    nlohmann::json parsed;
    switch (readText(text, textLevel, parsed)) {
    case TextForm::tooDeep: walk.masked = true; return LogRedactor::maskText(text);
    case TextForm::json: {
        const bool maskedBefore = walk.masked;
        walk.masked = false;
        const nlohmann::json shown = redact(parsed, walk, textLevel + 1);
        const bool masked = walk.masked;
        walk.masked = maskedBefore || masked;
        return masked ? nlohmann::json(shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                      : nlohmann::json(text);
    }
    case TextForm::plain: break;
    }
    std::string shown = remembered().mask(text, walk.limit);
    if (text.compare(0, shown.size(), shown) != 0) {
        walk.masked = true;
    }
    return shown;
}

nlohmann::json redact(const nlohmann::json& value, Walk& walk, int textLevel)
{
    if (value.is_string()) {
        return showText(value.get_ref<const std::string&>(), walk, textLevel);
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& child : value) {
            out.push_back(redact(child, walk, textLevel));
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
        // Under a secret's name the value is the secret; under a login record's, only its secret
        // members are, and a bare token stored under a token's name.
        if (contains(kSecretKeys, name)) {
            out[name] = maskAll(child, namesToken(name) ? LogRedactor::Kind::token : LogRedactor::Kind::whole, true, walk);
        } else if (contains(kSecretTrees, name)) {
            const bool token = namesToken(name);
            out[name] = maskAll(child, token ? LogRedactor::Kind::token : LogRedactor::Kind::whole, token, walk);
        } else if (secretSetting && name == "value") {
            const bool token = namesToken(*key);
            out[name] = maskAll(child, token ? LogRedactor::Kind::token : LogRedactor::Kind::whole, token, walk);
        } else {
            out[name] = redact(child, walk, textLevel);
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

nlohmann::json LogRedactor::redactForLog(const nlohmann::json& data)
{
    Walk walk{Learning::remember, std::string::npos};
    return redact(data, walk);
}

RememberedSecrets& LogRedactor::rememberedSecrets()
{
    static RememberedSecrets secrets;
    return secrets;
}

void LogRedactor::rememberSecret(const std::string& text, Kind kind)
{
    if (LogText::characterCount(text) < (kind == Kind::token ? kMinRememberedToken : kMinRememberedWhole)) {
        return;
    }
    remembered().remember(text, maskAs(text, kind), kind == Kind::whole);
}

std::string LogRedactor::redactText(const std::string& text)
{
    Walk walk{Learning::remember, std::string::npos};
    const nlohmann::json shown = showText(text, walk, 0);
    return shown.is_string() ? shown.get<std::string>() : text;
}

std::string LogRedactor::redactLine(const std::string& text, size_t limit, Learning learning)
{
    Walk walk{learning, limit};
    const nlohmann::json shown = showText(text, walk, 0);
    return LogText::outside(shown.get_ref<const std::string&>(), limit, text.size());
}
