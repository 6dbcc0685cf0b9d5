/*
 * Reads fields of JSON messages from the page without trusting their shape: a missing key, a wrong
 * type or a number out of range gives an empty result instead of an exception. The lookups share
 * one helper, and the integer readers accept a value only if it fits int64_t exactly. The rest
 * turns values into text and writes whole lines to standard output. Nothing here keeps state
 * between calls.
 */
#include "WebFields.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "LogText.h"

namespace {

// The pointer leads into data and is valid only while that object lives unchanged. A non-object
// and an absent key look the same to the caller.
const nlohmann::json* member(const nlohmann::json& data, std::string_view key)
{
    if (!data.is_object()) {
        return nullptr;
    }
    auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> WebFields::text(const nlohmann::json& data, std::string_view key)
{
    const auto* value = member(data, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<int64_t> WebFields::integerValue(const nlohmann::json& value)
{
    // is_number_integer() is also true for unsigned values, which need the range test below, so
    // they are excluded here.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<int64_t>();
    }
    if (value.is_number_unsigned()) {
        const auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<int64_t>(u);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2^63 itself does not fit; -2^63 does.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

std::optional<int64_t> WebFields::integer(const nlohmann::json& data, std::string_view key)
{
    const auto* value = member(data, key);
    return value == nullptr ? std::nullopt : integerValue(*value);
}

bool WebFields::isArray(const nlohmann::json& data, std::string_view key)
{
    const auto* value = member(data, key);
    return value != nullptr && value->is_array();
}

bool WebFields::isObject(const nlohmann::json& data, std::string_view key)
{
    const auto* value = member(data, key);
    return value != nullptr && value->is_object();
}

// Takes one optional sign and decimal digits, nothing else: "+42" gives 42, while "-", "--5" and "
// 5" give nothing. The plus is dropped because from_chars does not accept it.
std::optional<int64_t> WebFields::parseInt64(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    // Parse with the sign attached so that -2^63 is accepted and 2^63 is not.
    std::string signedText = (negative ? "-" : "") + std::string(text);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (ec != std::errc() || end != signedText.data() + signedText.size()) {
        return std::nullopt;
    }
    return value;
}

std::string WebFields::describe(const nlohmann::json& value)
{
    // Compact output; invalid UTF-8 is replaced, since the default handler would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<WebFields::ValueQuestion> WebFields::valueQuestion(const nlohmann::json& data)
{
    auto key = text(data, "key");
    if (!key) {
        printLine("❌ 获取参数key不完整");
        return std::nullopt;
    }
    // The id must be a JSON string; a number is refused like a missing field.
    auto requestId = text(data, "requestid");
    if (!requestId) {
        printLine("❌ 获取参数requestid不完整");
        return std::nullopt;
    }
    return ValueQuestion{std::move(*key), std::move(*requestId)};
}

void WebFields::printLine(const std::string& line)
{
    // The line and its line feed in one call: the image server's thread and the main thread
    // print at once, and a feed written apart left one line inside the other and an empty one.
    const std::string shown = LogText::escaped(line) + "\n";
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
}

std::string WebFields::lowerTrimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) {
        return {};
    }
    // For "  AbC " the bounds are 2 and 4, which gives three characters and "abc".
    std::string out(text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1));
    for (auto& c : out) {
        // Without the cast a negative char would be undefined behaviour in tolower.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}
