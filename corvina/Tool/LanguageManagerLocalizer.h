/*
 * Adapts a LanguageManager to ILocalizer by forwarding both lookups, keeping no language or text
 * of its own, so a switch takes effect from the next call.
 */
#pragma once

#include "ILocalizer.h"
#include "LanguageManager.h"

// ILocalizer over a LanguageManager (the process's own by default).
class LanguageManagerLocalizer : public ILocalizer {
public:
    explicit LanguageManagerLocalizer(LanguageManager& manager = LanguageManager::shared()) : manager_(manager) {}
    std::string localizedString(std::string_view source) const override { return manager_.localizedString(source); }
    std::string localizedFormat(std::string_view source, const std::map<std::string, std::string>& values) const override
    {
        return manager_.localizedFormat(source, values);
    }

private:
    // Not owned: the manager must outlive this object.
    LanguageManager& manager_;
};
