#pragma once

#include <string>

#include <nlohmann/json.hpp>

// One message from the page: its type text and its data object (an empty object when the page
// sent none, or sent something other than an object).
struct Web2NativeMessage {
    std::string type;
    nlohmann::json data = nlohmann::json::object();
};
