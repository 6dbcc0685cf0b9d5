#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Web2NativeMessage.h"
#include "Web2NativeMessageHandler.h"
#include "Web2NativeMessageType.h"

// Turns each message body the page posts into a Web2NativeMessage and calls the handlers
// registered for its type, in registration order. Main thread.
class Web2NativeMessageProcessor {
public:
    // Larger bodies are refused before they are parsed.
    static constexpr size_t kMaxBodyBytes = 8u << 20;

    static Web2NativeMessageProcessor& shared();
    Web2NativeMessageProcessor() = default;
    virtual ~Web2NativeMessageProcessor() = default;

    // No duplicate check: a handler registered twice for a type is called twice.
    void registerHandler(Web2NativeMessageType type, std::shared_ptr<Web2NativeMessageHandler> handler);
    // The whole routing table, one instance per handler class (absent ones are left out).
    void registerAll(
        const std::array<std::shared_ptr<Web2NativeMessageHandler>, Web2NativeMessageTypes::handlerClassCount>&
            handlers);

    virtual const std::map<std::string, std::vector<std::shared_ptr<Web2NativeMessageHandler>>, std::less<>>&
    handlers() const
    {
        return handlers_;
    }
    virtual void handleMessageString(std::string_view text);
    virtual void handleMessageDictionary(const nlohmann::json& dictionary);
    virtual void dispatch(const std::string& type, const nlohmann::json& data);

    static std::optional<Web2NativeMessage> parseWeb2NativeMessage(const nlohmann::json& dictionary);
    static std::optional<Web2NativeMessage> parseWeb2NativeMessage(std::string_view text);

private:
    std::map<std::string, std::vector<std::shared_ptr<Web2NativeMessageHandler>>, std::less<>> handlers_;
};
