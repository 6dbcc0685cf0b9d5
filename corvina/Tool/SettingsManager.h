#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "SettingsKey.h"
#include "UserDefaults.h"

// The one place that reads and writes the application's settings: text values under the key
// texts of SettingsKey (native components) or under any key text (the web page's settings
// requests). Every write reaches the disk at once; there is no cache and no default.
class SettingsManager {
public:
    static SettingsManager& shared();

    // `suiteName`, when present and usable (a plain file name), sends reads and writes to the
    // suite's own file beside the store's; otherwise `defaults` is used.
    explicit SettingsManager(std::shared_ptr<UserDefaults> defaults,
                             std::optional<std::string> suiteName = std::nullopt);

    void setValue(const std::optional<std::string>& value, SettingsKey key);
    void setValueForRawKey(const std::optional<std::string>& value, std::string_view key);
    std::optional<std::string> stringValue(SettingsKey key) const;
    std::optional<std::string> stringValueForRawKey(std::string_view key) const;

private:
    UserDefaults& activeStore() const;

    std::shared_ptr<UserDefaults> defaults_;
    std::optional<std::string> suiteName_;
    std::shared_ptr<UserDefaults> suite_;
};
