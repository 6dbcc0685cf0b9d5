#pragma once

#include <string>

#include <nlohmann/json.hpp>

// A receiver of page messages. It compares the type itself and ignores types it has no branch
// for. Called on the main thread.
class Web2NativeMessageHandler {
public:
    virtual ~Web2NativeMessageHandler() = default;
    virtual void handle(const std::string& type, const nlohmann::json& data) = 0;
};
