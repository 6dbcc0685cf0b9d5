#pragma once

#include <any>
#include <functional>
#include <string>

// How the API client turns an answer's body into the requested value.
struct ResponseParsingStrategy {
    enum class Kind { custom, automatic, wrapped, direct };

    Kind kind = Kind::automatic;
    // custom: decodes the body; may throw. A result of another type than the requested one gives
    // invalidResponse.
    std::function<std::any(const std::string& body)> decode;

    static ResponseParsingStrategy automatic() { return {}; }
    static ResponseParsingStrategy wrapped() { return {Kind::wrapped, {}}; }
    static ResponseParsingStrategy direct() { return {Kind::direct, {}}; }
    static ResponseParsingStrategy custom(std::function<std::any(const std::string&)> decode)
    {
        return {Kind::custom, std::move(decode)};
    }
};
