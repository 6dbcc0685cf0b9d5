#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

class SettingsManager;

// The settings written at every start. The machine facts come in through `Sources` so that a run
// can be pinned to a language list or a computer without an Ethernet card.
struct DefaultSettingsSources {
    std::function<std::optional<std::string>()> macAddress;
    std::function<std::vector<std::string>()> preferredLanguages;
    std::string formattedVersion;
    std::string appVersion;
    // The real computer, the installed manifest and the system's languages.
    static DefaultSettingsSources system();
};

// The two locale keys keep a stored value (the page may have chosen one); the identity keys and
// versions are written anew each time, whatever changed them since.
void registerDefaultSettings(SettingsManager& settings, const DefaultSettingsSources& sources);
