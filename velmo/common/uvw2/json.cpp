/*
 * Wraps nlohmann::json so that callers get a default or no value where the library would throw.
 * The GetValue overloads share one typed lookup by key, while GetValueEx looks up by pointer.
 */
#include "common/uvw2/json.h"

#include "BoundedJson.h"
#include "common/uvw2/logger.h"

namespace orrin::uvw2 {

namespace {

template <typename T>
T GetTyped(const nlohmann::json& json, const std::string& key, const T& default_value)
{
    // get<T>() throws when the stored value does not convert, such as text or null read as an int;
    // that is logged, while a missing key or a non-object gives the default silently.
    try {
        if (json.is_object()) {
            auto it = json.find(key);
            if (it != json.end()) {
                return it->get<T>();
            }
        }
    } catch (const std::exception& e) {
        LOG_ERROR << "get value failed, pointer:" << key << ", error:" << e.what();
    }
    return default_value;
}

}  // namespace

std::optional<nlohmann::json> Json::Parse(std::string_view text)
{
    std::string error;
    auto value = BoundedJson::parse(text, &error);
    if (value.is_discarded()) {
        LOG_ERROR << "parse failed, len:" << text.size() << ", str:" << text.substr(0, kMaxLoggedText)
                  << (text.size() > kMaxLoggedText ? "..." : "") << ", error:" << error;
        return std::nullopt;
    }
    // 0, false and "" still count as values.
    if (value.is_null() || (value.is_object() && value.empty()) || (value.is_array() && value.empty())) {
        return std::nullopt;
    }
    return value;
}

int Json::GetValue(const nlohmann::json& json, const std::string& key, int default_value)
{
    return GetTyped(json, key, default_value);
}

std::string Json::GetValue(const nlohmann::json& json, const std::string& key, const std::string& default_value)
{
    return GetTyped(json, key, default_value);
}

std::vector<std::string> Json::GetValue(const nlohmann::json& json, const std::string& key,
                                        const std::vector<std::string>& default_value)
{
    return GetTyped(json, key, default_value);
}

std::optional<std::string> Json::GetValueEx(const nlohmann::json& json, const std::string& pointer)
{
    // The pointer is built inside the try because one without its leading slash, such as
    // "data/ip", makes the constructor throw.
    try {
        const nlohmann::json::json_pointer ptr(pointer);
        if (!json.contains(ptr)) {
            return std::nullopt;
        }
        // A number is not turned into text here: get throws, and the result is a logged error and
        // no value.
        return json.at(ptr).get<std::string>();
    } catch (const std::exception& e) {
        LOG_ERROR << "get value failed, pointer:" << pointer << ", error:" << e.what();
        return std::nullopt;
    }
}

}  // namespace orrin::uvw2
