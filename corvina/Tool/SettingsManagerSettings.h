/*
 * Forwards the four settings calls unchanged to a SettingsManager, so code written against
 * ISettings reaches the stored settings without depending on that class.
 */
#pragma once

#include "ISettings.h"
#include "SettingsManager.h"

// ISettings over a SettingsManager (the process's own by default).
class SettingsManagerSettings : public ISettings {
public:
    explicit SettingsManagerSettings(SettingsManager& manager = SettingsManager::shared()) : manager_(manager) {}
    void setValue(const std::optional<std::string>& value, SettingsKey key) override { manager_.setValue(value, key); }
    void setValueForRawKey(const std::optional<std::string>& value, std::string_view key) override
    {
        manager_.setValueForRawKey(value, key);
    }
    std::optional<std::string> stringValue(SettingsKey key) const override { return manager_.stringValue(key); }
    std::optional<std::string> stringValueForRawKey(std::string_view key) const override
    {
        return manager_.stringValueForRawKey(key);
    }

private:
    // Held by reference and not owned, so a manager passed to the constructor must outlive this
    // object.
    SettingsManager& manager_;
};
