#pragma once

#include <optional>
#include <string>

// The installed application's manifest, share/corvina/app-info.json beside the program's folder:
// {"identifier": ..., "version": ..., "build": ...}. A member that is missing or not a text is none.
struct AppInfo {
    std::optional<std::string> identifier;
    std::optional<std::string> version;
    std::optional<std::string> build;
    // "QorWebInspectorEnabled": only a text counts (a JSON boolean is none).
    std::optional<std::string> webInspectorEnabled;

    // Whether the text turns the page's inspector and context menu on: "true", "1", "yes", "on",
    // "enable" or "enabled" in any letter case, blanks around ignored.
    bool webInspectorFlag() const;

    // <folder of the running program>/../share/corvina/app-info.json.
    static std::string defaultPath();
    // A missing or malformed file gives an AppInfo with every member none.
    static AppInfo load(const std::string& path = defaultPath());
};
