#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "StrictJson.h"

// The backend's answer envelope {code, msg, data}; each member optional, a mistyped one fails it.
template <typename T>
struct QorAPIResponse {
    using DataType = T;

    std::optional<T> data;
    std::optional<std::string> msg;
    std::optional<int64_t> code;

    static QorAPIResponse fromJson(const nlohmann::json& json)
    {
        strictjson::RequireObject(json);
        QorAPIResponse response;
        const auto it = json.find("data");
        if (it != json.end() && !it->is_null()) {
            response.data = T::fromJson(*it);
        }
        strictjson::Read(json, "msg", response.msg);
        strictjson::Read(json, "code", response.code);
        return response;
    }
};
