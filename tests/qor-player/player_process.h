/*
 * The constructor starts the program with a merged environment and a pipe as its standard output,
 * then hands the pipe's read end to a reader thread. That thread cuts the stream into lines and
 * signals a condition variable for each one and at end of stream; WaitLine sleeps on it and moves
 * a cursor through the stored lines. Wait polls for the exit and keeps the status, and the
 * destructor kills the child if no status was stored. The mutex guards the lines, the cursor and
 * the end-of-stream flag.
 */
#pragma once

// The player as a child process: its standard output read line by line on a thread of its own,
// its exit status and its resident memory, for the end-to-end tests.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace playertest {

class PlayerProcess {
public:
    // `env`: NAME=value entries set for the player on top of the test's own environment.
    explicit PlayerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
    {
        std::vector<std::string> argv = {QOR_PLAYER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        // These pointers point into the strings of argv, so argv must not grow or change until the
        // spawn has returned.
        std::vector<char*> raw;
        for (auto& a : argv) {
            raw.push_back(a.data());
        }
        raw.push_back(nullptr);
        std::vector<std::string> environment = env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // Keeping the '=' makes the match exact: "HOME=/root" yields "HOME=", which an own
            // entry "HOME=/tmp" replaces but "HOMEDIR=/x" does not.
            const std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const std::string& own : env) {
                replaced = replaced || own.rfind(name, 0) == 0;
            }
            if (!replaced) {
                environment.push_back(entry);
            }
        }
        std::vector<char*> rawEnv;
        for (auto& e : environment) {
            rawEnv.push_back(e.data());
        }
        rawEnv.push_back(nullptr);
        int out[2];
        // Close-on-exec keeps both pipe ends out of the child; only the duplicate on its standard
        // output survives. The parent closes its write end after the spawn, or the reader would
        // never see end of stream.
        if (::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const int rc = posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), rawEnv.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("spawn qor-player");
        }
        reader_ = std::thread([this, fd = out[0]] {
            std::string buffer;
            char chunk[4096];
            ssize_t n;
            while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
                buffer.append(chunk, static_cast<size_t>(n));
                // A chunk may hold several lines or part of one: "ab\ncd" stores "ab" and keeps
                // "cd" until a later read brings its newline.
                for (size_t at; (at = buffer.find('\n')) != std::string::npos;) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(buffer.substr(0, at));
                    buffer.erase(0, at + 1);
                    changed_.notify_all();
                }
            }
            ::close(fd);
            std::lock_guard lock(mutex_);
            closed_ = true;
            changed_.notify_all();
        });
    }
    ~PlayerProcess()
    {
        if (!exit_) {
            ::kill(pid_, SIGKILL);
            Wait(std::chrono::seconds(10));
        }
        // The reader uses the members, so it must end before they are destroyed.
        if (reader_.joinable()) {
            reader_.join();
        }
    }
    PlayerProcess(const PlayerProcess&) = delete;
    PlayerProcess& operator=(const PlayerProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // The exit code, or nothing when it is still running after `limit` (or died of a signal: -signal).
    std::optional<int> Wait(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exit_) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // Stored because a reaped pid can't be waited for again; later calls return this
                // value at once. Exit code 3 gives 3, SIGKILL gives -9.
                exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Its output ends with it (unless a grandchild kept it open).
        std::unique_lock lock(mutex_);
        // This can add up to five seconds to `limit`; the status is returned even if the stream
        // stays open.
        changed_.wait_for(lock, std::chrono::seconds(5), [this] { return closed_; });
        return exit_;
    }

    // The first line starting with `prefix` not taken yet, waiting up to `limit`.
    std::optional<std::string> WaitLine(const std::string& prefix, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        // Lines passed over are used up too: with "a 1", "b 2", "a 3", asking for "b" and then "a"
        // returns "b 2" and "a 3". End of stream ends the wait early with nothing.
        changed_.wait_for(lock, limit, [&] {
            for (; taken_ < lines_.size(); ++taken_) {
                if (lines_[taken_].rfind(prefix, 0) == 0) {
                    found = lines_[taken_++];
                    return true;
                }
            }
            return closed_;
        });
        return found;
    }

    // A copy of everything read so far, including lines WaitLine has already passed.
    std::vector<std::string> Lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // VmRSS in KiB; 0 once the process is gone.
    uint64_t ResidentKiB() const
    {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::stoull(line.substr(6));
            }
        }
        return 0;
    }

    // The number after " key=" in `line`, or -1.
    static double Field(const std::string& line, const std::string& key)
    {
        // The leading space stops "rate" from matching "bitrate=5". In "stats fps=25", " fps=" is
        // at 5, so the number starts at 5 + 3 + 2 = 10.
        const auto at = line.find(" " + key + "=");
        if (at == std::string::npos) {
            return -1;
        }
        try {
            return std::stod(line.substr(at + key.size() + 2));
        } catch (const std::exception&) {
            return -1;
        }
    }

private:
    pid_t pid_ = -1;
    std::optional<int> exit_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    size_t taken_ = 0;
    bool closed_ = false;
};

}  // namespace playertest
