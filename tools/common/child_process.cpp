/*
 * Spawns a program with pipes as its standard input and output and exchanges text with it.
 * ReadLine gathers chunks in a buffer and cuts one line from it per call, so a chunk with several
 * lines serves later calls without another read. Stop closes the input, waits, and kills the child
 * only when the grace is over. The value -1 marks a descriptor already closed or a child already
 * reaped, which lets the destructor call Stop again after an explicit one.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace toolproc {

namespace {

// Setting -1 makes a second call harmless; the number may belong to another file by then.
void CloseFd(int* fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& what)
{
    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec keeps these descriptors out of other children. A copy of the input's write end
    // held elsewhere would keep this child from seeing the end of its input. The dup2 copies below
    // do not carry the flag.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("spawn " + what + ": pipe: " + std::strerror(errno));
    }
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        // Saved first, since close may change errno.
        const int error = errno;
        close(in_pipe[0]);
        close(in_pipe[1]);
        throw std::runtime_error("spawn " + what + ": pipe: " + std::strerror(error));
    }
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& arg : args) {
        // These point into args, which must stay unchanged until the spawn.
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    const int rc = args.empty() ? EINVAL
                                : posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies. If this process kept the output's write end, reading would
    // never see the end after the child exits.
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
    if (rc != 0) {
        pid_ = -1;
        CloseFd(&to_child_);
        CloseFd(&from_child_);
        throw std::runtime_error("spawn " + what + ": " + std::strerror(rc));
    }
}

ChildProcess::~ChildProcess()
{
    Stop(std::chrono::seconds(2));
    CloseFd(&from_child_);
}

bool ChildProcess::Write(const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = to_child_ < 0 ? -1 : write(to_child_, text.data() + sent, text.size() - sent);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // A pipe may take only part of the text; the next round goes on from there.
        sent += static_cast<size_t>(n);
    }
    return true;
}

ChildProcess::Read ChildProcess::ReadLine(std::string* line, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looked at before the clock, so a line already buffered is returned even with a limit of
        // 0.
        const size_t newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            line->assign(buffer_, 0, newline);
            buffer_.erase(0, newline + 1);
            return Read::kLine;
        }
        int wait_ms = -1;
        if (limit.count() >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return Read::kTimeout;
            }
            wait_ms = static_cast<int>(left.count());
        }
        pollfd pfd{from_child_, POLLIN, 0};
        const int ready = poll(&pfd, 1, wait_ms);
        if (ready < 0 && errno != EINTR) {
            return Read::kClosed;
        }
        // A time-out or an interrupted poll goes round again, where the deadline decides.
        if (ready <= 0) {
            continue;
        }
        char chunk[65536];
        const ssize_t n = read(from_child_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Text after the last newline stays in the buffer and is not returned as a line.
        if (n <= 0) {
            return Read::kClosed;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

void ChildProcess::Stop(std::chrono::milliseconds grace)
{
    CloseFd(&to_child_);
    if (pid_ <= 0) {
        return;
    }
    const auto end = std::chrono::steady_clock::now() + grace;
    int status = 0;
    // 0 means still running; the pid (now reaped) or an error ends the loop.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid_, SIGKILL);
            // Reaps the killed child, which would otherwise stay a zombie.
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The system may reuse the number after reaping, so it must not be signalled again.
    pid_ = -1;
}

}  // namespace toolproc
