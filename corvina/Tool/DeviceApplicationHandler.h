#pragma once

#include "Web2NativeMessageHandler.h"

// Acknowledges the page's device-application requests in the log; performs nothing, answers
// nothing.
class DeviceApplicationHandler : public Web2NativeMessageHandler {
public:
    void handle(const std::string& type, const nlohmann::json& data) override;
};
