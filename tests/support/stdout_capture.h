#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "test_files.h"

namespace testsupport {

// Sends the process's standard output (fd 1) into a temporary file while it lives; Lines() hands
// back what was written, one entry per line.
class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        path_ = dir_.path() / "stdout.txt";
        // O_APPEND: writes of several threads each land whole at the end.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutCapture() { Stop(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    void Stop()
    {
        if (saved_ >= 0) {
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::string Text() const { return ReadFile(path_); }
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::string text = Text();
        size_t start = 0;
        for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
            lines.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
        if (start < text.size()) {
            lines.push_back(text.substr(start));
        }
        return lines;
    }

private:
    TempDir dir_;
    std::filesystem::path path_;
    int saved_ = -1;
};

}  // namespace testsupport
