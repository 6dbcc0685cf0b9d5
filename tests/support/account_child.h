#pragma once

// A child process that runs a function as the account nobody (or as this one) while the parent
// goes on, for tests that need a client of another local account. Becoming nobody needs root.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

namespace testsupport {

constexpr uint32_t kNobody = 65534;

class AccountChild {
public:
    // The child becomes nobody when `asNobody` (it exits with 2 when it cannot), runs `body` and
    // hands what it returns to the parent.
    AccountChild(bool asNobody, const std::function<std::string()>& body)
    {
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
                ::_exit(2);
            }
            const std::string out = body();
            size_t written = 0;
            while (written < out.size()) {
                const ssize_t n = ::write(fds[1], out.data() + written, out.size() - written);
                if (n <= 0) {
                    ::_exit(3);
                }
                written += static_cast<size_t>(n);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        output_ = fds[0];
    }
    ~AccountChild() { Finish(); }
    AccountChild(const AccountChild&) = delete;
    AccountChild& operator=(const AccountChild&) = delete;

    // Waits for the child's end: its output; `exitedWell` tells whether it exited with 0.
    std::string Finish(bool* exitedWell = nullptr)
    {
        std::string out;
        if (output_ >= 0) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(output_, buffer, sizeof(buffer))) > 0;) {
                out.append(buffer, static_cast<size_t>(n));
            }
            ::close(output_);
            output_ = -1;
        }
        int status = -1;
        if (pid_ > 0) {
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (exitedWell) {
            *exitedWell = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

}  // namespace testsupport
