#pragma once

#include <string>

// The user's folders, from the XDG base and user directories (through QStandardPaths), read
// afresh on every call so that a changed environment (a test's own HOME) takes effect at once.
class AppPaths {
public:
    // $XDG_CONFIG_HOME/corvina (private to the user).
    static std::string configDir();
    // The settings file: <configDir>/settings.ini.
    static std::string settingsFile();
    // $XDG_CACHE_HOME.
    static std::string cachesDir();
    // The XDG documents folder (else ~/Documents).
    static std::string documentsDir();
    // The XDG download folder; "" when the system names none.
    static std::string downloadsDir();
    // $XDG_DATA_HOME, the place of application support data.
    static std::string applicationSupportDir();
    // $HOME.
    static std::string homeDir();
};
