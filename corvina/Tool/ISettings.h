#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "SettingsKey.h"

// The settings store as the web bridge uses it; SettingsManagerSettings serves it from the real
// store, tests use a recording fake. Main thread.
class ISettings {
public:
    virtual ~ISettings() = default;
    virtual void setValue(const std::optional<std::string>& value, SettingsKey key) = 0;
    // No value removes the key.
    virtual void setValueForRawKey(const std::optional<std::string>& value, std::string_view key) = 0;
    virtual std::optional<std::string> stringValue(SettingsKey key) const = 0;
    virtual std::optional<std::string> stringValueForRawKey(std::string_view key) const = 0;
};
