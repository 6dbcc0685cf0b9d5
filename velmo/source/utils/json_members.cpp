/*
 * Looks members up by name and tests their JSON type before converting, so a non-object, a missing
 * name or a wrong type gives an empty result or the fallback.
 */
#include "source/utils/json_members.h"

#include <limits>

namespace orrin::core {

std::optional<int64_t> IntegerMember(const nlohmann::json& object, const char* name)
{
    if (!object.is_object()) {
        return std::nullopt;
    }
    const auto it = object.find(name);
    if (it == object.end()) {
        return std::nullopt;
    }
    // Tested first because is_number_integer is also true for unsigned values; 9223372036854775808
    // is refused here instead of turning negative.
    if (it->is_number_unsigned()) {
        const auto value = it->get<uint64_t>();
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<int64_t>(value);
    }
    if (it->is_number_integer()) {
        return it->get<int64_t>();
    }
    return std::nullopt;
}

int32_t Int32Member(const nlohmann::json& object, const char* name, int32_t fallback)
{
    const auto value = IntegerMember(object, name);
    // The range is checked before narrowing: 2147483648 gives fallback, not -2147483648.
    if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
        return fallback;
    }
    return static_cast<int32_t>(*value);
}

std::string StringMember(const nlohmann::json& object, const char* name)
{
    if (!object.is_object()) {
        return std::string();
    }
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace orrin::core
