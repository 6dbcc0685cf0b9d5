#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

// Base of the model classes (names ending in Obc): plain values with public fields that mirror
// velmo's C structs. A field that may be absent is a std::optional.
class QorObject {
public:
    QorObject() = default;
    QorObject(const QorObject&) = default;
    QorObject(QorObject&&) = default;
    QorObject& operator=(const QorObject&) = default;
    QorObject& operator=(QorObject&&) = default;
    virtual ~QorObject() = default;

    // The properties this class itself declares (inherited ones excluded) that are present,
    // under their names; models inside become nested objects. For log lines only.
    virtual nlohmann::json ownProperties() const = 0;
};

// The property dictionary of a model for a log line; an empty object for null.
nlohmann::json dictionaryFromObject(const QorObject* object);

// Builds ownProperties: absent values are left out, nested models recurse.
class QorProperties {
public:
    template <class T>
    QorProperties& add(const char* name, const T& value)
    {
        if constexpr (std::is_base_of_v<QorObject, T>) {
            json_[name] = dictionaryFromObject(&value);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
            json_[name] = nlohmann::json::binary(value);
        } else {
            json_[name] = value;
        }
        return *this;
    }
    template <class T>
    QorProperties& add(const char* name, const std::optional<T>& value)
    {
        if (value) {
            add(name, *value);
        }
        return *this;
    }
    nlohmann::json take() { return std::move(json_); }

private:
    nlohmann::json json_ = nlohmann::json::object();
};
