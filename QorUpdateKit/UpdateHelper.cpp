#include "UpdateHelper.h"

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "BoundedJson.h"
#include "UpdateInfo.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string Real(const std::string& path)
{
    std::error_code ec;
    const auto real = fs::canonical(path, ec);
    return ec ? std::string() : real.string();
}

// The task names this installation's folders and nothing else: the helper runs with the user's
// rights and must not be talked into exchanging some other folder.
bool IsTaskOfThisInstallation(const UpdateTask& task, const std::string& taskPath, const UpdateLocations& l)
{
    // The task file lies in the work folder.
    const std::string work = Real(l.workFolder);
    if (work.empty() || Real(fs::path(taskPath).parent_path().string()) != work) {
        return false;
    }
    // The target is the folder of the running program.
    const std::string install = Real(l.installFolder);
    if (install.empty() || fs::path(task.targetAppPath).lexically_normal() != fs::path(install)) {
        return false;
    }
    // The staging folder is a real folder beside the installation, named as the manager names it.
    const fs::path staging = fs::path(task.mountedVolumePath).lexically_normal();
    std::error_code ec;
    if (staging.parent_path() != fs::path(install).parent_path() ||
        staging.filename().string().rfind(".corvina-staging-", 0) != 0 || fs::is_symlink(staging, ec)) {
        return false;
    }
    // The source is a folder directly inside it, and the package lies in the work folder.
    const fs::path source = fs::path(task.sourceAppPath).lexically_normal();
    if (source.parent_path() != staging || !fs::is_directory(fs::symlink_status(source, ec))) {
        return false;
    }
    return Real(fs::path(task.packagePath).lexically_normal().parent_path().string()) == work;
}

bool Exchange(const std::string& a, const std::string& b)
{
    return syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool Launch(const std::string& program)
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0;
}

}  // namespace

bool UpdateHelper::waitForExit(long pid, std::chrono::milliseconds limit, const WaitClock& clock)
{
    const auto now = [&] { return clock.now ? clock.now() : std::chrono::steady_clock::now(); };
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd >= 0) {
        int rc = 0;
        const auto end = now() + limit;
        // Rounded up and tried again while time is left: poll counts whole milliseconds, and a
        // wait cut down to them would end before the limit.
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now());
            const int timeout = static_cast<int>(std::max<long>(0, left.count()));
            if (clock.poll) {
                rc = clock.poll(fd, timeout);
            } else {
                pollfd p{fd, POLLIN, 0};
                rc = poll(&p, 1, timeout);
            }
            if ((rc < 0 && errno == EINTR) || (rc == 0 && now() < end)) {
                continue;
            }
            break;
        }
        close(fd);
        return rc > 0;
    }
    if (errno == ESRCH) {
        return true;
    }
    // Kernels without pidfd_open: poll the process the old way, within the same limit.
    const auto end = now() + limit;
    while (kill(static_cast<pid_t>(pid), 0) == 0) {
        if (now() >= end) {
            return false;
        }
        usleep(200000);
    }
    return true;
}

std::optional<long> UpdateHelper::parseProcessId(const std::string& text)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return std::nullopt;
    }
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) {
            return std::nullopt;
        }
    }
    value = negative ? -value : value;
    if (value > INT_MAX || value < INT_MIN) {
        return std::nullopt;
    }
    return static_cast<long>(value);
}

bool UpdateHelper::runIfRequested(const std::vector<std::string>& arguments, const UpdateLocations& l,
                                  std::chrono::milliseconds waitLimit)
{
    const auto at = std::find(arguments.begin(), arguments.end(), "--qor-update-helper");
    if (at == arguments.end() || arguments.end() - at < 3) {
        return false;
    }
    const std::string taskPath = at[1];
    std::ifstream in(taskPath, std::ios::binary);
    if (!in) {
        return false;
    }
    const auto task = UpdateTask::fromJson(BoundedJson::parse(in));
    if (!task) {
        return false;
    }
    const auto pid = parseProcessId(at[2]);
    // 0, -1 and 1 would name a process group, every process or init: never a process to wait for.
    if (!pid || *pid <= 1) {
        return false;
    }
    if (!IsTaskOfThisInstallation(*task, taskPath, l)) {
        return false;
    }
    if (!waitForExit(*pid, waitLimit)) {
        return true;  // the application is still running: nothing is touched
    }
    const std::string& source = task->sourceAppPath;
    const std::string& target = task->targetAppPath;
    // One atomic exchange: at every moment one complete application sits at the target.
    bool exchanged = Exchange(source, target);
    if (!exchanged && errno == ENOENT && !fs::exists(target)) {
        // No installation any more (deleted meanwhile): the new folder simply moves in.
        exchanged = syscall(SYS_renameat2, AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
    }
    if (!exchanged) {
        return true;  // the installation is as it was; the staging folder and package stay
    }
    const std::string program = target + "/bin/corvina";
    if (!hasRunnableProgram(target) || !Launch(program)) {
        // The previous version goes back in and runs again.
        if (fs::exists(source) && Exchange(source, target)) {
            Launch(program);
        }
        return true;
    }
    // The staging folder now holds the previous version: it goes, with the package.
    std::error_code ec;
    fs::remove_all(task->mountedVolumePath, ec);
    fs::remove(task->packagePath, ec);
    return true;
}
