#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// One message to the page. "deviceId" is written only when present (never as null).
struct Native2WebMessage {
    std::string type;
    nlohmann::json data;
    std::optional<int64_t> deviceId;
};
