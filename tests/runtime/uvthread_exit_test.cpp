// A process that calls exit() while the library's loop threads are busy ends with its own status,
// never by a signal: from the main thread, from a thread of its own, from one of the loops' own
// tasks, and in a child forked from it. The loops stop as the library's clean-up stops them
// (what was posted to them runs); a loop blocked for good holds the end up only for the exit
// watchdog's limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "child_program.h"
#include "common/uvw2/exit_watchdog.h"

namespace {

using namespace std::chrono_literals;
using orrin::uvw2::ExitWatchdog;
using testsupport::ChildRun;
using testsupport::HowItEnded;
using testsupport::RunChild;

// Far above a clean stop (well under a second), below the watchdog's limit.
constexpr auto kCleanEnd = 6s;

ChildRun RunHelper(const std::string& mode)
{
    return RunChild({EXIT_HELPER, mode}, 30s);
}

std::vector<std::string> Ran(const ChildRun& run)
{
    std::vector<std::string> out;
    for (const auto& line : run.lines) {
        if (line.rfind("ran ", 0) == 0) {
            out.push_back(line.substr(4));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct ExitCase {
    const char* mode;
    std::vector<std::string> ran;  // the loops whose last task ran before the end
};

TEST(UVThreadExit, ExitWhileTheLoopsAreBusyEndsWithItsStatus)
{
    const std::vector<ExitCase> cases = {
        {"main", {"loop0", "loop1", "loop2", "loop3"}},
        {"thread", {"loop0", "loop1", "loop2", "loop3"}},
        {"loop", {"loop0", "loop1", "loop3"}},
        {"fork", {"loop0", "loop1", "loop2", "loop3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto run = RunHelper(c.mode);
        if (!WIFEXITED(run.status)) {
            ADD_FAILURE() << HowItEnded(run) << "\n" << run.errors;
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(run.status), 7) << run.errors;
        EXPECT_EQ(run.lines.empty() ? "" : run.lines.front(), "busy");
        EXPECT_EQ(Ran(run), c.ran);
        EXPECT_LT(run.elapsed, kCleanEnd);
        EXPECT_EQ(run.errors.find("clean-up at exit not over"), std::string::npos) << run.errors;
    }
}

TEST(UVThreadExit, ALoopBlockedForGoodEndsTheProcessWithItsStatusAtTheWatchdogsLimit)
{
    const auto run = RunHelper("stuck");
    ASSERT_TRUE(WIFEXITED(run.status)) << HowItEnded(run) << "\n" << run.errors;
    EXPECT_EQ(WEXITSTATUS(run.status), 7);
    EXPECT_NE(run.errors.find("clean-up at exit not over after 8000 ms, the process ends now with status 7"),
              std::string::npos)
        << run.errors;
    EXPECT_GE(run.elapsed, ExitWatchdog::kLimit);
    // Just short of twice the limit: a watchdog that waited twice as long fails, a busy machine
    // starting the helper and ending it late does not.
    EXPECT_LT(run.elapsed, ExitWatchdog::kLimit * 15 / 8);
}

}  // namespace
