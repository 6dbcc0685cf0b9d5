#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orrin::core {

// Members of a service's answer, read strictly. Integers are read as 64 bits: a converting read
// into int would wrap 4294967296 into 0, a "success" the service never sent.

// An integer member; nothing when it is missing, of another type, or outside int64.
std::optional<int64_t> IntegerMember(const nlohmann::json& object, const char* name);
// An integer member that fits int32, else fallback.
int32_t Int32Member(const nlohmann::json& object, const char* name, int32_t fallback);
// A string member, else "".
std::string StringMember(const nlohmann::json& object, const char* name);

}  // namespace orrin::core
