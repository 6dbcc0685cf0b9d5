/*
 * Reads single fields out of a JSON object and throws DecodeError as soon as one has the wrong
 * type. A record's fromJson calls RequireObject first and then one read per key, and Decode in the
 * header turns the exception into an empty result with a message.
 */
#include "StrictJson.h"

namespace strictjson {
namespace {

[[noreturn]] void Mismatch(const char* key, const char* expected)
{
    throw DecodeError(std::string("\"") + key + "\": expected " + expected);
}

// Treats null like an absent key. The pointer refers into `object` and is valid only as long as
// that is unchanged.
const nlohmann::json* Find(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The type is tested before get, because the library's own type error is not a DecodeError and
// would escape Decode.
template <typename T>
void ReadTyped(const nlohmann::json& object, const char* key, std::optional<T>& out,
               bool (nlohmann::json::*isType)() const noexcept, const char* expected)
{
    const auto* value = Find(object, key);
    if (value == nullptr) {
        out.reset();
        return;
    }
    if (!(value->*isType)()) {
        Mismatch(key, expected);
    }
    out = value->get<T>();
}

}  // namespace

// Needed before the reads: find on an array or a number simply finds nothing, so such a value
// would pass as a record with all optional fields empty.
void RequireObject(const nlohmann::json& json)
{
    if (!json.is_object()) {
        throw DecodeError("expected a JSON object");
    }
}

void Read(const nlohmann::json& object, const char* key, std::optional<std::string>& out)
{
    ReadTyped(object, key, out, &nlohmann::json::is_string, "a string");
}

void Read(const nlohmann::json& object, const char* key, std::optional<int64_t>& out)
{
    const auto* value = Find(object, key);
    if (value == nullptr) {
        out.reset();
        return;
    }
    // Non-negative numbers are parsed as unsigned, so their range is checked apart:
    // 9223372036854775807 is accepted, one more is a mismatch. 1.0 is a floating-point value and
    // fails too.
    if (value->is_number_integer() &&
        !(value->is_number_unsigned() && value->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
        out = value->get<int64_t>();
        return;
    }
    Mismatch(key, "an integer");
}

void Read(const nlohmann::json& object, const char* key, std::optional<bool>& out)
{
    ReadTyped(object, key, out, &nlohmann::json::is_boolean, "a boolean");
}

// An empty text counts as present and is returned as it is.
std::string ReadRequired(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        throw DecodeError(std::string("\"") + key + "\": missing");
    }
    if (!it->is_string()) {
        Mismatch(key, "a string");
    }
    return it->get<std::string>();
}

}  // namespace strictjson
