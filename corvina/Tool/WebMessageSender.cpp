/*
 * Turns native messages into a script call and evaluates it in the newest web view still alive.
 * send picks the target, builds the script through jsonText and escapeForScript, and hands it
 * over; the more specific send methods only shape the data and go through send. Traces are built
 * from a redacted copy, apart from the script that is evaluated. The list of targets is the one
 * state shared between calls.
 */
#include "WebMessageSender.h"

#include <exception>

#include "FileLogger.h"
#include "LogRedactor.h"
#include "WebFields.h"

std::shared_ptr<WebMessageSender> WebMessageSender::shared()
{
    static auto sender = std::make_shared<WebMessageSender>();
    return sender;
}

void WebMessageSender::setTarget(std::weak_ptr<IScriptTarget> target)
{
    if (target.expired()) {
        targets_.clear();
        return;
    }
    const auto view = target.lock();
    // Removing the view before adding it again moves it to the newest place: with targets A and B,
    // setting A leaves B, A. Dead entries are dropped on the same pass.
    std::erase_if(targets_, [&](const std::weak_ptr<IScriptTarget>& t) { return t.expired() || t.lock() == view; });
    targets_.push_back(std::move(target));
}

std::shared_ptr<IScriptTarget> WebMessageSender::target() const
{
    // Dead views are popped from the newest end until a living one is found, which is why targets_
    // is mutable. A dead entry behind a living one stays until it is reached or setTarget runs.
    while (!targets_.empty()) {
        if (auto newest = targets_.back().lock()) {
            return newest;
        }
        targets_.pop_back();
    }
    return nullptr;
}

std::optional<std::string> WebMessageSender::jsonText(const Native2WebMessage& message)
{
    // A braced list of pairs that each start with a text becomes a JSON object, not an array.
    // "deviceId" is added only when set, so the page sees no null for it.
    nlohmann::json object = {{"type", message.type}, {"data", message.data}};
    if (message.deviceId) {
        object["deviceId"] = *message.deviceId;
    }
    try {
        return object.dump();
    } catch (const std::exception&) {
        // Ill-formed UTF-8 in a text: the page would get a different text than we hold.
        return std::nullopt;
    }
}

std::string WebMessageSender::escapeForScript(std::string_view json)
{
    std::string out;
    out.reserve(json.size() + 16);
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        // U+2028 and U+2029 end a line inside a script literal for older engines.
        if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            // The three UTF-8 bytes become a six-character escape; i moves by two here and by one
            // more in the loop head.
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        // JSON's own backslashes are doubled so that the script literal gives them back: a line
        // break stored in JSON as \n is sent as \\n, and the page receives \n again, still valid
        // JSON. A bare quote would end the literal.
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

std::optional<std::string> WebMessageSender::scriptText(const Native2WebMessage& message)
{
    auto json = jsonText(message);
    if (!json) {
        return std::nullopt;
    }
    return "window.receiveNativeMessage('" + escapeForScript(*json) + "')";
}

void WebMessageSender::send(const Native2WebMessage& message, Completion completion)
{
    auto target = this->target();
    if (!target) {
        WebFields::printLine("❌ WebView 未设置");
        if (completion) {
            completion(std::nullopt, Native2WebError::noWebView());
        }
        return;
    }
    auto script = scriptText(message);
    if (!script) {
        WebFields::printLine("❌ 消息转换失败");
        if (completion) {
            completion(std::nullopt, Native2WebError::conversionFailed());
        }
        return;
    }
    // Only this copy is masked; script was already built from the message itself, so the page gets
    // the real data.
    Native2WebMessage shown = message;
    shown.data = LogRedactor::redactForLog(message.data);
    WebFields::printLine("📤 发送消息到 Web: " + message.type + " data:" + scriptText(shown).value_or(""));
    // Made before the call because the callback may run after message is gone; it captures the
    // text, not the reference or this.
    const std::string dataText = WebFields::describe(shown.data);
    target->evaluate(*script, [completion, dataText](std::optional<nlohmann::json> result,
                                                     std::optional<Native2WebError> error) {
        if (error) {
            WebFields::printLine("❌ JavaScript 执行失败: " + error->description);
        } else {
            WebFields::printLine("✅ 消息发送成功: " + dataText);
        }
        if (completion) {
            completion(std::move(result), std::move(error));
        }
    });
}

void WebMessageSender::sendTokenAuthFail(std::string_view deviceId)
{
    // The page expects a number here: "42" goes out as {"deviceArr":[42]}, while a text that is no
    // signed 64-bit integer is logged and nothing is sent.
    auto id = WebFields::parseInt64(deviceId);
    if (!id) {
        LogError("❌ SDK token 鉴权失败消息的 deviceId 无效: " + std::string(deviceId), LogTag::web);
        return;
    }
    send({"response-token-auth-fail", {{"deviceArr", nlohmann::json::array({*id})}}, std::nullopt});
}

void WebMessageSender::sendBatchPreview(int64_t deviceId, int64_t rotation)
{
    send({"batch-response-preview", {{"deviceId", deviceId}, {"rotation", rotation}}, std::nullopt});
}

void WebMessageSender::sendBatchControlStatus(int status)
{
    send({"batch-control-status", {{"status", status}}, std::nullopt});
}

void WebMessageSender::sendSettingValue(const std::string& requestId, const nlohmann::json& value)
{
    send({"response-mac-get", {{"requestid", requestId}, {"value", value}}, std::nullopt});
}
