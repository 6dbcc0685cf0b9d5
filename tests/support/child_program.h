/*
 * A single call forks, wires the child's output into two pipes and executes the program, while the
 * parent drains both pipes at once so that neither can fill up and block the child. Draining stops
 * when both streams have ended or the time is up, and only then is the child reaped and the text
 * split into lines. The resulting record can be passed to the describing function, which checks
 * the kill flag before it decodes the wait status.
 */
#pragma once

// Runs a program in a child process for at most a time limit, its standard output and error on
// pipes, and tells how it ended.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

struct ChildRun {
    // Stays -1 when a pipe could not be made, which HowItEnded prints as "status -1".
    int status = -1;            // as waitpid gives it
    bool killed = false;        // still running at the limit: ended with SIGKILL
    std::chrono::milliseconds elapsed{0};
    std::vector<std::string> lines;  // standard output
    std::string errors;              // standard error
};

// argv[0] must be a path, since execv does not search PATH; a program that cannot be executed ends
// as "exit 127".
inline ChildRun RunChild(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
    ChildRun run;
    int out[2];
    int err[2];
    if (::pipe(out) != 0) {
        return run;
    }
    if (::pipe(err) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::close(err[0]);
        ::close(err[1]);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    std::string text;
    std::string* into[2] = {&text, &run.errors};
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    const auto end = start + limit;
    int open = 2;
    // A stream ends once no process holds its write end, which is why the parent closed its own
    // copies first.
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            run.killed = true;
            break;
        }
        // Both a timeout and an interrupted wait come back here, and the time left is worked out
        // anew.
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (n <= 0) {
                // poll skips negative descriptors, so a finished stream no longer wakes the loop.
                fds[i].fd = -1;
                --open;
                continue;
            }
            into[i]->append(buffer, static_cast<size_t>(n));
        }
    }
    ::waitpid(pid, &run.status, 0);
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ::close(out[0]);
    ::close(err[0]);
    std::istringstream in(text);
    // "a\n\nb\n" gives "a", "" and "b"; the final newline adds no empty line.
    for (std::string line; std::getline(in, line);) {
        run.lines.push_back(line);
    }
    return run;
}

// "exit 7", "signal 6", "killed at the limit": how a run ended, for failure messages.
inline std::string HowItEnded(const ChildRun& run)
{
    if (run.killed) {
        return "killed at the limit";
    }
    if (WIFEXITED(run.status)) {
        return "exit " + std::to_string(WEXITSTATUS(run.status));
    }
    if (WIFSIGNALED(run.status)) {
        return "signal " + std::to_string(WTERMSIG(run.status));
    }
    return "status " + std::to_string(run.status);
}

}  // namespace testsupport
