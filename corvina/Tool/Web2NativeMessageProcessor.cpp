/*
 * Takes message bodies from the page as text or as parsed JSON, reduces both to a type and a data
 * object, and hands them to dispatch, which calls the handlers listed under that type. The list
 * must be filled through registerHandler or registerAll beforehand, since a type without an entry
 * is only logged. Bodies that yield no message are logged and dropped.
 */
#include "Web2NativeMessageProcessor.h"

#include <exception>

#include "BoundedJson.h"
#include "FileLogger.h"
#include "LogRedactor.h"
#include "WebFields.h"

void Web2NativeMessageProcessor::registerHandler(Web2NativeMessageType type,
                                                 std::shared_ptr<Web2NativeMessageHandler> handler)
{
    // Keyed by the raw text rather than the enum value, so dispatch can look up the page's type
    // text directly.
    handlers_[std::string(Web2NativeMessageTypes::rawValue(type))].push_back(std::move(handler));
}

Web2NativeMessageProcessor& Web2NativeMessageProcessor::shared()
{
    static Web2NativeMessageProcessor processor;
    return processor;
}

// The position in the array is the HandlerClass number, so the order of the instances decides
// which types each receives. One instance is shared by all types of its class. Calling this again
// appends to the lists, and the handlers then run twice for each message.
void Web2NativeMessageProcessor::registerAll(
    const std::array<std::shared_ptr<Web2NativeMessageHandler>, Web2NativeMessageTypes::handlerClassCount>& handlers)
{
    for (int h = 0; h < Web2NativeMessageTypes::handlerClassCount; ++h) {
        const auto& handler = handlers[static_cast<size_t>(h)];
        if (!handler) {
            continue;
        }
        for (auto type : Web2NativeMessageTypes::typesOf(static_cast<Web2NativeMessageTypes::HandlerClass>(h))) {
            registerHandler(type, handler);
        }
    }
}

std::optional<Web2NativeMessage> Web2NativeMessageProcessor::parseWeb2NativeMessage(const nlohmann::json& dictionary)
{
    const auto type = WebFields::text(dictionary, "type");
    if (!type) {
        return std::nullopt;
    }
    Web2NativeMessage message{*type, nlohmann::json::object()};
    // Missing or non-object data leaves the empty object in place, so handlers can rely on
    // receiving an object.
    if (WebFields::isObject(dictionary, "data")) {
        message.data = dictionary.at("data");
    }
    return message;
}

std::optional<Web2NativeMessage> Web2NativeMessageProcessor::parseWeb2NativeMessage(std::string_view text)
{
    if (text.size() > kMaxBodyBytes) {
        return std::nullopt;
    }
    // The parser rejects ill-formed UTF-8 inside texts, and a bare value is no message.
    auto parsed = BoundedJson::parse(text);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return std::nullopt;
    }
    return parseWeb2NativeMessage(parsed);
}

// Parses here instead of calling the text overload of parseWeb2NativeMessage, whose nullopt does
// not tell the causes apart. An oversized or too deeply nested body is logged by its size alone,
// other failures with their content.
void Web2NativeMessageProcessor::handleMessageString(std::string_view text)
{
    if (text.size() > kMaxBodyBytes) {
        LogError("❌ 消息解析失败: body of " + std::to_string(text.size()) + " bytes refused", LogTag::web);
        return;
    }
    std::string error;
    auto parsed = BoundedJson::parse(text, &error);
    if (error == BoundedJson::depthError()) {
        LogError("❌ 消息解析失败: body of " + std::to_string(text.size()) + " bytes " + error, LogTag::web);
        return;
    }
    auto message = parsed.is_object() ? parseWeb2NativeMessage(parsed) : std::nullopt;
    if (!message) {
        // JSON that is no message can still carry a token; only text that is not JSON goes out as is.
        const std::string shown = parsed.is_discarded() ? std::string(text)
                                                        : WebFields::describe(LogRedactor::redactForLog(parsed));
        LogError("❌ 消息解析失败: " + shown, LogTag::web);
        return;
    }
    dispatch(message->type, message->data);
}

void Web2NativeMessageProcessor::handleMessageDictionary(const nlohmann::json& dictionary)
{
    auto message = parseWeb2NativeMessage(dictionary);
    if (!message) {
        LogError("❌ 消息解析失败: " + WebFields::describe(LogRedactor::redactForLog(dictionary)), LogTag::web);
        return;
    }
    dispatch(message->type, message->data);
}

void Web2NativeMessageProcessor::dispatch(const std::string& type, const nlohmann::json& data)
{
    // The table comes from the virtual handlers(), so an override's table is honoured. It must
    // return the same map on each call, because the iterator is compared with that map's end.
    auto found = handlers().find(type);
    if (found == handlers().end()) {
        LogWarning("⚠️ 未找到类型 " + type + " 的处理器", LogTag::web);
        return;
    }
    LogInfo("type:" + type + " data: " + WebFields::describe(LogRedactor::redactForLog(data)), LogTag::web);
    // Copied: a handler may register further handlers while it runs.
    const auto list = found->second;
    for (const auto& handler : list) {
        // A failing handler must not take the page's message loop, or the next handler, with it.
        try {
            handler->handle(type, data);
        } catch (const std::exception& e) {
            LogError("❌ 消息处理失败: " + type + " " + e.what(), LogTag::web);
        }
    }
}
