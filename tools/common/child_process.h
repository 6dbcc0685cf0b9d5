#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace toolproc {

// A program started with its standard input and output on pipes (its standard error is ours),
// spoken to in lines. Ending its input ends a well-behaved child; Stop kills one that outstays
// the grace it is given.
class ChildProcess {
public:
    enum class Read { kLine, kTimeout, kClosed };

    // Starts argv[0] with argv. Throws std::runtime_error ("spawn <what>: reason") when the
    // pipes or the program cannot be made.
    ChildProcess(const std::vector<std::string>& argv, const std::string& what);
    // Stops the child (two seconds of grace) and closes its output.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes all of text; false when the child's input is closed.
    bool Write(const std::string& text);

    // The next line of its output, without the '\n'. Waits at most limit (a negative limit: for
    // ever); kClosed once the output has ended. One reader at a time.
    Read ReadLine(std::string* line, std::chrono::milliseconds limit);

    // Closes its input, waits up to grace for it to exit, then kills it. The output stays open
    // until destruction, so that a reader still blocked on it sees it end rather than a reused
    // descriptor. Once only; later calls do nothing.
    void Stop(std::chrono::milliseconds grace);

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
};

}  // namespace toolproc
