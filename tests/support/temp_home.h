#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "test_files.h"

namespace testsupport {

// Points HOME and the XDG folders into `home` and drops any configuration file named by the
// environment, so that no test reads or writes the real user's settings, caches or documents.
inline void UseTempHome(const TempDir& home)
{
    for (const auto& [variable, folder] : {std::pair{"HOME", ""}, std::pair{"XDG_CONFIG_HOME", "/.config"},
                                           std::pair{"XDG_CACHE_HOME", "/.cache"},
                                           std::pair{"XDG_DATA_HOME", "/.local/share"}}) {
        const std::string path = home.path().string() + folder;
        std::filesystem::create_directories(path);
        ::setenv(variable, path.c_str(), 1);
    }
    ::unsetenv("CORVINA_CONFIG");
}

}  // namespace testsupport
