/*
 * Handles the web page's requests to write and read settings, which arrive through handle(). A
 * "set" is traced in masked form, checked against the keys the page may not write, and then sent
 * down one branch per group of keys, which differ in the value types they take and in what happens
 * besides storing. Login records go on to applyLoginRecord(), which updates the saved user and the
 * communicator. A "mac-get" looks the key up in the same settings and answers through the sender
 * under the request's id.
 */
#include "SettingMessageHandler.h"

#include <array>
#include <regex>

#include "BoundedJson.h"
#include "FileLogger.h"
#include "LanguageManager.h"
#include "LogRedactor.h"
#include "NotificationCenter.h"
#include "NotificationNames.h"
#include "PaskUserTool.h"
#include "WebFields.h"

namespace {

using json = nlohmann::json;

// Trace lines that show a whole message are built here, so that the data passes the redactor
// before it becomes text.
std::string MessageText(const std::string& type, const json& data)
{
    return "Web2NativeMessage(type: " + type + ", data: " + WebFields::describe(LogRedactor::redactForLog(data)) + ")";
}

// The value's text form for a trace line, masked where it holds a login record.
std::string ValueText(const std::string& key, const json& value)
{
    // The redactor gets the value together with its key, in the shape of a "set" message, and only
    // the value is taken back out.
    const json redacted = LogRedactor::redactForLog(json{{"key", key}, {"value", value}});
    const json& shown = redacted["value"];
    return shown.is_string() ? shown.get<std::string>() : WebFields::describe(shown);
}

bool IsArrayOrObject(const json& value) { return value.is_array() || value.is_object(); }

// Written by the native side only: the image server's port, the interface language it saved and
// the machine's address.
bool IsNativeKey(const std::string& key)
{
    // A new setting that the page must not overwrite belongs in this list; set() consults it
    // before any store.
    static const std::array<const char*, 3> kNative = {"screenshotHttpPort", LanguageManager::kAppLanguageKey,
                                                       "mac-address"};
    for (const char* native : kNative) {
        if (key == native) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool SettingMessageHandler::isVersionName(const std::string& text)
{
    // One to four groups of one to nine digits, matched against the whole text: "7" and "1.2.237"
    // pass, "1.2." and "1.2.3.4.5" do not. Nine digits at most also keep each group within a
    // 32-bit integer.
    static const std::regex kVersion("[0-9]{1,9}(\\.[0-9]{1,9}){0,3}");
    return std::regex_match(text, kVersion);
}

// Types other than these two are ignored without a log line.
void SettingMessageHandler::handle(const std::string& type, const nlohmann::json& data)
{
    if (type == "set") {
        set(type, data);
    } else if (type == "mac-get") {
        macGet(type, data);
    }
}

void SettingMessageHandler::set(const std::string& type, const json& data)
{
    const auto key = WebFields::text(data, "key");
    if (!key) {
        WebFields::printLine("❌ 设置参数不完整 " + MessageText(type, data));
        return;
    }
    // A message without "value" counts as setting the empty text, while an explicit null stays
    // null and is not stored by the branches below.
    const json value = data.is_object() && data.contains("value") ? data["value"] : json("");
    WebFields::printLine("⚙️ 设置: " + *key + " = " + ValueText(*key, value));
    WebFields::printLine("🔍 获取: " + MessageText(type, data));

    if (IsNativeKey(*key)) {
        LogWarning("⚠️ 页面不能设置本地项: " + *key, LogTag::settings);
        return;
    }
    // Refused before any store, so the previous version text stays in place. A missing value fails
    // as well, because the empty text has no digits.
    if (*key == "web-version" && !(value.is_string() && isVersionName(value.get<std::string>()))) {
        LogWarning("⚠️ web-version 不是有效的版本号: " + ValueText(*key, value), LogTag::settings);
        return;
    }

    // These three go through the typed setValue() and take text only; a number or boolean is
    // dropped silently.
    if (*key == "cloudphone-muted" || *key == "summarized-mode" || *key == "cloudphone-size") {
        if (!value.is_string()) {
            return;
        }
        const SettingsKey settingsKey = *key == "cloudphone-muted" ? SettingsKey::cloudphoneMuted
                                        : *key == "summarized-mode" ? SettingsKey::summarizedMode
                                                                    : SettingsKey::cloudphoneSize;
        if (settingsKey == SettingsKey::cloudphoneMuted) {
            WebFields::printLine("  静音设置: " + value.get<std::string>());
        }
        s_.settings->setValue(value.get<std::string>(), settingsKey);
        return;
    }
    // Here an array or object is accepted too and stored as its text form. Numbers, booleans and
    // null leave the old value as it was.
    if (*key == "sync-ctl-close-other-devices" || *key == "sync-time" || *key == "frontend-arrange-cloundphone" ||
        *key == "cloundphone-position-centre" || *key == "close-panel") {
        if (value.is_string()) {
            s_.settings->setValueForRawKey(value.get<std::string>(), *key);
        } else if (IsArrayOrObject(value)) {
            s_.settings->setValueForRawKey(WebFields::describe(value), *key);
        }
        return;
    }
    // A text record is stored exactly as received, before it is decoded. A record sent as an
    // object is not stored under its key, but it is still applied.
    if (*key == "frontend-new-login-info" || *key == "frontend-qorSdkLoginInfo") {
        if (value.is_string()) {
            s_.settings->setValueForRawKey(value.get<std::string>(), *key);
        }
        applyLoginRecord(value);
        return;
    }
    if (!value.is_string()) {
        return;
    }
    const std::string text = value.get<std::string>();
    // Stored before the notification is posted, so an observer that reads the setting finds the
    // new mode.
    if (*key == "standby-mode") {
        s_.settings->setValueForRawKey(text, *key);
        if (s_.notifications) {
            s_.notifications->post(NotificationNames::kStandbyMode, json{{"type", type}, {"data", data}});
        }
        return;
    }
    if (*key == "frontend-sys-locale" && s_.language) {
        // An unknown code selects the first entry of allLanguages(), yet the text stored below is
        // still the one the page sent.
        const auto language = LanguageManager::fromCode(text).value_or(LanguageManager::allLanguages()[0]);
        s_.language->setCurrentLanguage(language);
    }
    s_.settings->setValueForRawKey(text, *key);
}

void SettingMessageHandler::applyLoginRecord(const json& value)
{
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (IsArrayOrObject(value)) {
        text = WebFields::describe(value);
    } else {
        // The value has an unexpected type but may still be a secret, so it is logged under the
        // name "token" to go through the redactor as one.
        LogWarning("⚠️ SDK 登录信息设置值格式错误: " + WebFields::describe(LogRedactor::redactForLog(
                                                              json{{"token", WebFields::describe(value)}})["token"]),
                   LogTag::settings);
        return;
    }
    const json parsed = BoundedJson::parse(text);
    if (parsed.is_discarded()) {
        return;
    }
    const auto user = QorDomesticUser::decode(parsed);
    if (!user) {
        return;
    }
    // Nothing has been changed up to here, so a record that fails to parse or decode leaves the
    // devices and the saved user alone. The new user is saved before the token refresh, so that
    // the refresh does not run against the previous record.
    s_.communicator->closeAllDevicesIfNotPlaying();
    if (s_.users) {
        s_.users->saveUser(*user);
    }
    s_.communicator->refreshUserToken();
}

void SettingMessageHandler::macGet(const std::string& type, const json& data)
{
    const auto question = WebFields::valueQuestion(data);
    if (!question) {
        return;
    }
    WebFields::printLine("🔍 获取: " + MessageText(type, data) + "- " + question->key);
    const auto stored = s_.settings->stringValueForRawKey(question->key);
    if (!stored) {
        // The page gets no answer for an unset key, only this warning is written, so its request
        // stays open on this side.
        LogWarning("🔍 获取不到设置信息: " + MessageText(type, data) + "- " + question->key, LogTag::web);
        return;
    }
    // A secret setting's text is masked wherever it shows later, the answer's log line included.
    LogRedactor::redactForLog(json{{"key", question->key}, {"value", *stored}});
    // The request id goes back with the value so that the page can match the answer to its
    // question.
    s_.sender->sendSettingValue(question->requestId, *stored);
}
