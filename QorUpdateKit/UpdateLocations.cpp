/*
 * Derives the folders of the self-update from the path of the running program, and tests whether
 * an application folder holds a program that can be started.
 */
#include "UpdateLocations.h"

#include <filesystem>

#include <sys/stat.h>

#include "AppInfo.h"
#include "AppPaths.h"

namespace fs = std::filesystem;

UpdateLocations UpdateLocations::current()
{
    std::error_code ec;
    // With the error code, a failed lookup gives an empty path instead of an exception.
    return forExecutable(fs::canonical("/proc/self/exe", ec).string());
}

UpdateLocations UpdateLocations::forExecutable(const std::string& executable)
{
    UpdateLocations l;
    l.executable = executable;
    l.installFolder = fs::path(executable).parent_path().parent_path().string();
    // manifestPath builds on installFolder, so that must be set first. The identifier becomes a
    // single folder name: one with a slash or a leading dot is replaced by the fixed name.
    const auto identifier = AppInfo::load(l.manifestPath()).identifier;
    const std::string name = identifier && !identifier->empty() && identifier->find('/') == std::string::npos &&
                                     identifier->front() != '.'
                                 ? *identifier
                                 : "mac_orrin_cn";
    l.workFolder = (fs::path(AppPaths::applicationSupportDir()) / name / "Updates").string();
    return l;
}

bool hasRunnableProgram(const std::string& appFolder)
{
    struct stat st {};
    const std::string program = appFolder + "/bin/corvina";
    return lstat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}
