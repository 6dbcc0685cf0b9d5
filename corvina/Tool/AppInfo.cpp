/*
 * Loads the application's identity and web inspector switch from a JSON file installed beside the
 * program, leaving unset what the file does not supply.
 */
#include "AppInfo.h"

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "BoundedJson.h"
#include "WebFields.h"

std::string AppInfo::defaultPath()
{
    std::error_code ec;
    // Follows the link to the running program, then goes up two levels: "/opt/x/bin/app" leads to
    // "/opt/x/share/corvina/app-info.json".
    const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (program.parent_path().parent_path() / "share/corvina/app-info.json").string();
}

AppInfo AppInfo::load(const std::string& path)
{
    AppInfo info;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return info;
    }
    const auto json = BoundedJson::parse(in);
    if (!json.is_object()) {
        return info;
    }
    // Pairs each JSON key with the member it fills. A value that is not a string is skipped, and
    // the other keys are still read.
    for (auto [key, member] : {std::pair{"identifier", &info.identifier}, std::pair{"version", &info.version},
                               std::pair{"build", &info.build},
                               std::pair{"QorWebInspectorEnabled", &info.webInspectorEnabled}}) {
        const auto it = json.find(key);
        if (it != json.end() && it->is_string()) {
            *member = it->get<std::string>();
        }
    }
    return info;
}

bool AppInfo::webInspectorFlag() const
{
    if (!webInspectorEnabled) {
        return false;
    }
    const std::string word = WebFields::lowerTrimmed(*webInspectorEnabled);
    // The list is lower case to fit the lowered text; any other word means off.
    for (const char* on : {"true", "1", "yes", "on", "enable", "enabled"}) {
        if (word == on) {
            return true;
        }
    }
    return false;
}
