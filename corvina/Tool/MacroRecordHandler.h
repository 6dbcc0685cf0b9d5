#pragma once

#include "Web2NativeMessageHandler.h"

// Acknowledges the page's macro requests in the log and on standard output; performs nothing,
// answers nothing.
class MacroRecordHandler : public Web2NativeMessageHandler {
public:
    void handle(const std::string& type, const nlohmann::json& data) override;
};
