#pragma once

#include "QorObject.h"

class QorClientParamsObc : public QorObject {
public:
    bool isOversea = false;             // use the overseas endpoint set
    std::optional<std::string> appKey;  // application key of the client

    nlohmann::json ownProperties() const override
    {
        return QorProperties().add("isOversea", isOversea).add("appKey", appKey).take();
    }
};
