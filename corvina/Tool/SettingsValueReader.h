#pragma once

#include <optional>
#include <string>

// How native readers understand the text values of some settings.
class SettingsValueReader {
public:
    // "sync-time": the input-sync replay delay in seconds, a decimal number; missing counts as 0,
    // text that is not a number as 0; clamped to 0...1000.
    static double syncTimeDelay(const std::optional<std::string>& value);
    // "standby-mode": on for "on", "true" or "1", ignoring surrounding white space and case.
    static bool isStandbyOn(const std::optional<std::string>& value);
    // "cloudphone-muted": a new device window starts muted unless the value is exactly "off".
    static bool startsMuted(const std::optional<std::string>& value);
};
