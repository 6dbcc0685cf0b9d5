#pragma once

#include <nlohmann/json.hpp>

// A payload without fields: any JSON value decodes to it.
struct EmptyResponse {
    static EmptyResponse fromJson(const nlohmann::json&) { return {}; }
};
