#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "UpdateLocations.h"

// The update helper mode: a copy of the program started with "--qor-update-helper <task file>
// <pid>" waits for that process to end, exchanges the staged application folder with the
// installed one, relaunches the installed program and removes the staging folder and the package.
// It writes no log line and no setting: its outcome shows in the file system and in whether the
// application runs again.
struct UpdateHelper {
    // True when the arguments ask for the helper and it ran (whatever the outcome); false for an
    // ordinary launch: no switch, fewer than two values after it, an unreadable or incomplete task
    // file, a process id that is not a decimal number above 1 within 32 bits, or a task whose
    // paths are not this installation's.
    static bool runIfRequested(const std::vector<std::string>& arguments,
                               const UpdateLocations& locations = UpdateLocations::current(),
                               std::chrono::milliseconds waitLimit = std::chrono::seconds(60));

    // How the wait for the application reads the time and sleeps on the process's descriptor
    // (poll(2) for POLLIN, the timeout in milliseconds); empty ones are the real clock and poll.
    // Tests replace them to see exactly what the wait asked for.
    struct WaitClock {
        std::function<std::chrono::steady_clock::time_point()> now;
        std::function<int(int fd, int timeoutMs)> poll;
    };
    // True once the process has ended (or never existed); false when the limit passed first.
    static bool waitForExit(long pid, std::chrono::milliseconds limit, const WaitClock& clock = {});

    // "+123" and "123" give 123; a sign alone, other characters, or a value outside 32 bits give none.
    static std::optional<long> parseProcessId(const std::string& text);
};
