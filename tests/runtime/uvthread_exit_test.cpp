// A process that calls exit() while the library's loop threads run ends with its own status: the
// threads still up stop as the library's clean-up stops them (what was posted to them runs), and a
// loop whose own task called exit() is left to the process's end.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "source/client_core_sdk/thread_names.h"

namespace {

struct Run {
    int status = -1;
    std::vector<std::string> lines;
};

Run RunHelper(const std::string& mode)
{
    Run out;
    const std::string command = std::string(EXIT_HELPER) + " " + mode;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        out.lines.push_back(text);
    }
    out.status = ::pclose(pipe);
    return out;
}

TEST(UVThreadExit, ExitFromTheMainThreadStopsTheLoopsAndRunsWhatWasPosted)
{
    const auto run = RunHelper("main");
    ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0);
    EXPECT_EQ(WEXITSTATUS(run.status), 7);
    std::vector<std::string> expected = {"ran ownthread"};
    for (const auto& [index, name] : orrin::sdk::kThreadNames) {
        expected.push_back("ran " + name);
    }
    auto seen = run.lines;
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
}

TEST(UVThreadExit, ExitFromALoopTaskEndsWithItsStatus)
{
    const auto run = RunHelper("loop");
    ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0);
    EXPECT_EQ(WEXITSTATUS(run.status), 9);
}

}  // namespace
