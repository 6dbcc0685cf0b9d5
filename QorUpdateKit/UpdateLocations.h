#pragma once

#include <string>

// Where the self-update works: the running program, the installed application folder that holds
// it (<folder>/bin/corvina beside <folder>/share/corvina/app-info.json), and the work folder
// <XDG data folder>/<identifier, or "mac_orrin_cn">/Updates for packages, task files and the
// helper's log.
struct UpdateLocations {
    std::string executable;     // the real path of the running program
    std::string installFolder;  // two levels above it
    std::string workFolder;

    static UpdateLocations current();
    // The same rules for a given program path (tests place an install of their own).
    static UpdateLocations forExecutable(const std::string& executable);
    std::string manifestPath() const { return installFolder + "/share/corvina/app-info.json"; }
};

// <folder>/bin/corvina is a regular file its owner may run (a link does not count).
bool hasRunnableProgram(const std::string& appFolder);
