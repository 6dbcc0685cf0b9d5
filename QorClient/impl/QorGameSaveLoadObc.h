/*
 * Pairs two optional strings and reports both through ownProperties(), which a subclass may
 * override.
 */
#pragma once

#include "QorObject.h"

class QorGameSaveLoadObc : public QorObject {
public:
    std::optional<std::string> obs_name;
    std::optional<std::string> path;

    nlohmann::json ownProperties() const override
    {
        return QorProperties().add("obs_name", obs_name).add("path", path).take();
    }
};
