#pragma once

#include "QorObject.h"

class QorDeviceParamsObc : public QorObject {
public:
    std::optional<std::string> deviceID;
    std::optional<std::string> ipAddress;  // access endpoint host or address
    uint16_t port = 0;
    std::optional<std::string> uid;
    std::optional<std::string> token;
    int64_t transport = 0;  // 0 automatic, 1 WebSocket, any other value KCP

    // The token appears masked: these dictionaries end up in log lines.
    nlohmann::json ownProperties() const override;
};
