#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

// The standard decoding rules of the backend's records: a key that is absent or null leaves its
// field empty, a value of another JSON type fails the whole record. Failures name the key and the
// expected type only, never the value (records carry tokens).
namespace strictjson {

class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The object itself must be a JSON object.
void RequireObject(const nlohmann::json& json);

// Absent or null: none. Otherwise the value must have the type (integers: a whole number that fits
// 64 bits, never a boolean or a fraction).
void Read(const nlohmann::json& object, const char* key, std::optional<std::string>& out);
void Read(const nlohmann::json& object, const char* key, std::optional<int64_t>& out);
void Read(const nlohmann::json& object, const char* key, std::optional<bool>& out);
// Present, not null, and a text.
std::string ReadRequired(const nlohmann::json& object, const char* key);

// Writes the key only when the field holds a value.
template <typename T>
void WriteIfPresent(nlohmann::json& object, const char* key, const std::optional<T>& value)
{
    if (value) {
        object[key] = *value;
    }
}

// T::fromJson without the exception: none, and the reason in `error` when given.
template <typename T>
std::optional<T> Decode(const nlohmann::json& json, std::string* error)
{
    try {
        return T::fromJson(json);
    } catch (const DecodeError& e) {
        if (error != nullptr) {
            *error = e.what();
        }
        return std::nullopt;
    }
}

}  // namespace strictjson
