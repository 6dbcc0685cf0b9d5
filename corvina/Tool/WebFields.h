#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Reading the members of a page message's data. A missing member and a member of another kind
// are one case (none): a boolean is never an integer, 3.0 is the integer 3, 3.5 is no integer.
class WebFields {
public:
    static std::optional<std::string> text(const nlohmann::json& data, std::string_view key);
    static std::optional<int64_t> integer(const nlohmann::json& data, std::string_view key);
    static std::optional<int64_t> integerValue(const nlohmann::json& value);
    static bool isArray(const nlohmann::json& data, std::string_view key);
    static bool isObject(const nlohmann::json& data, std::string_view key);

    // An optional '+' or '-', then at least one digit and nothing else, within signed 64 bits.
    static std::optional<int64_t> parseInt64(std::string_view text);

    // Trimmed of blanks and line breaks, ASCII letters in lower case.
    static std::string lowerTrimmed(std::string_view text);

    // A question about one stored value: its "key" and the "requestid" the answer carries back.
    struct ValueQuestion {
        std::string key;
        std::string requestId;
    };
    // Both texts, or none after a trace line naming the first one missing.
    static std::optional<ValueQuestion> valueQuestion(const nlohmann::json& data);

    // JSON text that never throws: invalid UTF-8 in a text is replaced, not an error.
    static std::string describe(const nlohmann::json& value);
    // One trace line on standard output (the bridge's traces are not application log lines), its
    // line breaks escaped.
    static void printLine(const std::string& line);
};
