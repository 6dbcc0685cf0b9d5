#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orrin::uvw2 {

// Reading JSON with a logged error and a default instead of an exception.
class Json {
public:
    // No value for a parse error (logged) and for null, {} and [] (silently).
    static std::optional<nlohmann::json> Parse(std::string_view text);

    static int GetValue(const nlohmann::json& json, const std::string& key, int default_value);
    static std::string GetValue(const nlohmann::json& json, const std::string& key, const std::string& default_value);
    static std::vector<std::string> GetValue(const nlohmann::json& json, const std::string& key,
                                             const std::vector<std::string>& default_value);

    // The value at a JSON pointer such as "/data/ip", as a string.
    static std::optional<std::string> GetValueEx(const nlohmann::json& json, const std::string& pointer);

    // At most this many characters of a text that failed to parse reach the log: answers can
    // carry addresses and tokens.
    static constexpr size_t kMaxLoggedText = 128;
};

template <typename T>
inline void IgnoreUnused(const T&) {}

}  // namespace orrin::uvw2
