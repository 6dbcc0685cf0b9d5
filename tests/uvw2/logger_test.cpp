/*
 * Tests the process-wide logger from the LOG_ macros through to the text in the day's file. All
 * tests share the one instance behind GetLogger(), so the fixture resets level and console around
 * each. Lines are queued and written later, so a test must either poll with WaitFor, usually after
 * a warning because that forces a flush, or call Uninit, which drains the queue, before it reads
 * the file. The last tests use separate processes, since they observe a return from main and an
 * abort.
 */
#include "common/uvw2/logger.h"

#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LogText.h"
#include "test_files.h"

using orrin::uvw2::GetLogger;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitFor;
using namespace std::chrono_literals;

namespace {

std::string TodayLogName()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "QOR_SDK_sdk_%Y-%m-%d.log", &tm);
    return buf;
}

class LoggerTest : public ::testing::Test {
protected:
    // Leaves the logger uninitialised on purpose: each test calls Init itself, and one of them
    // checks what happens before that.
    void SetUp() override
    {
        GetLogger()->SetLevel(1);
        GetLogger()->EnableConsole(false);
    }
    void TearDown() override
    {
        // Runs before dir_ is destroyed, so the logger has let go of the file when the folder
        // goes. A repeated Uninit does nothing, so tests are free to call it themselves.
        GetLogger()->Uninit();
        GetLogger()->SetLevel(1);
        GetLogger()->EnableConsole(true);
    }
    void Init(const std::string& dir) { GetLogger()->Init(dir, "QOR_SDK_sdk.log", 7, 104857600, "core-sdk"); }
    std::filesystem::path LogFile() const { return dir_.path() / TodayLogName(); }
    // Reads the whole file afresh on each call, which is what lets it serve as the condition
    // polled by WaitFor.
    bool FileHas(const std::string& text) const { return ReadFile(LogFile()).find(text) != std::string::npos; }

    TempDir dir_;
};

TEST_F(LoggerTest, LinesFollowThePatternWithPidTidFileAndLine)
{
    Init(dir_.path().string());
    // The logging statement must stay on the very next line, because its expected line number is
    // worked out from here.
    const int line = __LINE__ + 1;
    LOG_WARN << "pattern check " << 42 << ' ' << true;
    ASSERT_TRUE(WaitFor([&] { return FileHas("pattern check"); }, 2s));

    const std::string content = ReadFile(LogFile());
    const std::regex pattern(
        R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3})\|<P(\d+):T(\d+)>warning logger_test\.cpp\((\d+)\) pattern check 42 1\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(content, m, pattern)) << content;
    EXPECT_EQ(std::stol(m[8]), static_cast<long>(getpid()));
    // The thread id must be that of the thread that logged, which is this one, and not of
    // whichever thread writes the file.
    EXPECT_EQ(std::stol(m[9]), static_cast<long>(syscall(SYS_gettid)));
    EXPECT_EQ(std::stoi(m[10]), line);
}

// A text with line breaks and control characters is one line: a device's text cannot write a line
// that looks like the library's own.
TEST_F(LoggerTest, LineBreaksAndControlsOfATextAreEscaped)
{
    Init(dir_.path().string());
    LOG_WARN << "str msg:hi\n✅ forged\r\x1B[2K\xE2\x80\xA8 end";
    ASSERT_TRUE(WaitFor([&] { return FileHas(" end"); }, 2s));
    const std::string content = ReadFile(LogFile());
    EXPECT_NE(content.find("logger_test.cpp(" + std::to_string(__LINE__ - 3) +
                           ") str msg:hi\\n✅ forged\\r\\x1B[2K\\u2028 end\n"),
              std::string::npos)
        << content;
    EXPECT_EQ(content.find("\n✅ forged"), std::string::npos) << content;
    // The input is 1024 bytes, but its newline takes two characters once escaped. The expected
    // text leaves that escape out whole, not cut in half, and states the input's length in bytes.
    EXPECT_EQ(LogText::outside(std::string(1023, 'a') + "\n"), std::string(1023, 'a') + "… (1024 bytes)");
    // FF can't occur in UTF-8 and is shown as a raw byte; C2 85 is a valid encoding of the control
    // character U+0085 and is shown as a code point.
    EXPECT_EQ(LogText::outside("\xFF\xC2\x85ok"), "\\xFF\\u0085ok");
}

TEST_F(LoggerTest, ProcessIdIsWrittenAsSpdlogWritesItWithEveryPadding)
{
    // The logger writes %P itself; spdlog's own formatter is the reference for every padding form.
    const std::string pattern = "[%P][%8P][%-8P][%=9P][%3!P][%-2!P] %v";
    GetLogger()->SetPattern(pattern);
    Init(dir_.path().string());
    LOG_WARN << "pid line";
    GetLogger()->Uninit();
    // The pattern outlives Uninit and TearDown does not reset it, so it is restored here for later
    // tests.
    GetLogger()->SetPattern(orrin::uvw2::Logger::kDefaultPattern);

    spdlog::pattern_formatter reference(pattern);
    spdlog::memory_buf_t expected;
    reference.format(spdlog::details::log_msg(spdlog::source_loc{}, "", spdlog::level::warn, "pid line"), expected);
    EXPECT_EQ(ReadFile(LogFile()), std::string(expected.data(), expected.size()));
}

TEST_F(LoggerTest, DefaultLevelWritesDebugButNotTraceAndSetLevelFilters)
{
    Init(dir_.path().string());
    LOG_TRACE << "trace-line";
    LOG_DEBUG << "debug-line";
    ASSERT_TRUE(GetLogger()->SetLevel(2));
    LOG_DEBUG << "debug-after-level-2";
    LOG_INFO << "info-after-level-2";
    // Lines keep their order in the queue, so once this one is in the file, an earlier line that
    // is absent was filtered and is not merely late.
    LOG_WARN << "flush marker";
    ASSERT_TRUE(WaitFor([&] { return FileHas("flush marker"); }, 2s));
    EXPECT_TRUE(FileHas("debug-line"));
    EXPECT_TRUE(FileHas("info-after-level-2"));
    EXPECT_FALSE(FileHas("trace-line"));
    EXPECT_FALSE(FileHas("debug-after-level-2"));
}

TEST_F(LoggerTest, LevelsOutsideTheTableAreRefused)
{
    Init(dir_.path().string());
    // -1 and 7 lie just outside the valid range 0 to 6. The last value is the smallest int,
    // written as a subtraction because 2147483648 does not fit in an int.
    for (int bad : {-1, 7, 100, -2147483647 - 1}) {
        EXPECT_FALSE(GetLogger()->SetLevel(bad)) << bad;
        EXPECT_EQ(GetLogger()->Level(), 1) << bad;
    }
    // Level 6 is off: even a critical line is dropped.
    EXPECT_TRUE(GetLogger()->SetLevel(6));
    LOG_CRITICAL << "not written when off";
    EXPECT_TRUE(GetLogger()->SetLevel(1));
    LOG_WARN << "marker";
    ASSERT_TRUE(WaitFor([&] { return FileHas("marker"); }, 2s));
    EXPECT_FALSE(FileHas("not written when off"));
}

TEST_F(LoggerTest, WarningIsFlushedAtOnceAndInfoWithinAboutASecond)
{
    Init(dir_.path().string());
    LOG_INFO << "info-waits-for-periodic-flush";
    LOG_WARN << "warning-flushed";
    // The warning forces a flush of everything before it.
    EXPECT_TRUE(WaitFor([&] { return FileHas("warning-flushed"); }, 300ms));
    LOG_INFO << "second-info";
    EXPECT_TRUE(WaitFor([&] { return FileHas("second-info"); }, 2500ms));
}

TEST_F(LoggerTest, CriticalLineIsLoggedWithoutEndingTheProcess)
{
    Init(dir_.path().string());
    LOG_CRITICAL << "critical but alive";
    // The direct call carries a source location supplied by the caller, and that location must
    // appear in the line instead of this file's.
    GetLogger()->Log(spdlog::source_loc{"host.c", 7, "fn"}, spdlog::level::critical, "host critical");
    ASSERT_TRUE(WaitFor([&] { return FileHas("host critical"); }, 2s));
    EXPECT_TRUE(FileHas("critical but alive"));
    EXPECT_TRUE(FileHas("critical host.c(7) host critical"));
}

TEST_F(LoggerTest, LogBeforeInitAndAfterUninitDoesNothing)
{
    LOG_CRITICAL << "before init";
    GetLogger()->Log(spdlog::source_loc{"x.cpp", 1, "f"}, spdlog::level::critical, "before init direct");
    Init(dir_.path().string());
    LOG_WARN << "while enabled";
    GetLogger()->Uninit();
    GetLogger()->Uninit();  // a second call does nothing
    LOG_CRITICAL << "after uninit";
    const std::string content = ReadFile(LogFile());
    EXPECT_NE(content.find("while enabled"), std::string::npos);
    EXPECT_EQ(content.find("before init"), std::string::npos);
    EXPECT_EQ(content.find("after uninit"), std::string::npos);
}

TEST_F(LoggerTest, InitAgainAfterUninitLogsAgain)
{
    for (int round = 0; round < 3; ++round) {
        Init(dir_.path().string());
        LOG_WARN << "round " << round;
        // No WaitFor is needed after this. Every round uses the same file name, so a later Init
        // adds to the file.
        GetLogger()->Uninit();  // drains the queue before returning
        EXPECT_TRUE(FileHas("round " + std::to_string(round)));
    }
}

TEST_F(LoggerTest, DirectorySeparatorIsAddedOnlyWhenMissing)
{
    for (const std::string suffix : {"", "/"}) {
        // A folder of its own for each suffix, so that the first round's file cannot satisfy the
        // second round's check.
        TempDir dir;
        GetLogger()->Init(dir.path().string() + suffix, "QOR_SDK_sdk.log", 7, 104857600, "core-sdk");
        LOG_WARN << "sep";
        GetLogger()->Uninit();
        EXPECT_TRUE(std::filesystem::exists(dir.path() / TodayLogName())) << "suffix '" << suffix << "'";
    }
}

TEST_F(LoggerTest, UnusableDirectoryReportsOnStdoutAndStillLogsToConsole)
{
    const auto blocker = dir_.path() / "not-a-dir";
    testsupport::WriteFile(blocker, "x");
    GetLogger()->EnableConsole(true);
    ::testing::internal::CaptureStdout();
    GetLogger()->Init((blocker / "sub").string(), "QOR_SDK_sdk.log", 7, 104857600, "core-sdk");
    LOG_WARN << "console only line";
    // Drains the queue while stdout is still captured; otherwise the console line could come too
    // late to be seen.
    GetLogger()->Uninit();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed opening file"), std::string::npos) << out;
    EXPECT_NE(out.find("console only line"), std::string::npos) << out;
}

TEST_F(LoggerTest, ManyThreadsLogWithoutLosingLines)
{
    Init(dir_.path().string());
    constexpr int kThreads = 4;
    constexpr int kLines = 3000;  // more than the queue holds: producers block, nothing is dropped
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                LOG_INFO << "t" << t << " n" << i << " end";
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    GetLogger()->Uninit();
    const std::string content = ReadFile(LogFile());
    size_t count = 0;
    // The step of 5 is the length of " end" plus the newline, so each line ending is counted once.
    for (size_t pos = 0; (pos = content.find(" end\n", pos)) != std::string::npos; pos += 5) {
        ++count;
    }
    EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

// Runs the exit host (see logger_exit_host.cpp) and returns its wait status; its standard error
// goes to err_file.
int RunExitHost(const std::filesystem::path& dir, int lines, int threads, const std::filesystem::path& err_file)
{
    const std::string lines_arg = std::to_string(lines);
    const std::string threads_arg = std::to_string(threads);
    // argv wants non-const pointers, hence the casts. The two strings above own the number texts
    // and must live until the spawn call returns.
    char* const argv[] = {const_cast<char*>(LOGGER_EXIT_HOST), const_cast<char*>(dir.c_str()),
                          const_cast<char*>(lines_arg.c_str()), const_cast<char*>(threads_arg.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, LOGGER_EXIT_HOST, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno. The -1 returned below does
    // not read as a normal exit, so the caller's status check fails as well.
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << LOGGER_EXIT_HOST << ": " << std::strerror(rc);
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(LoggerExit, HostReturningFromMainWithoutUninitExitsCleanlyWithEveryQueuedLineOnDisk)
{
    TempDir dir;
    // Far more lines than the queue holds, so that thousands are still queued when main returns.
    constexpr int kLines = 6000;
    constexpr int kThreads = 3;
    const auto err_file = dir.path() / "stderr.txt";
    const int status = RunExitHost(dir.path(), kLines, kThreads, err_file);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << (WIFSIGNALED(status) ? " signal " + std::to_string(WTERMSIG(status)) : "");
    // Nothing on standard error: no sanitizer report, no allocator complaint, no log error.
    EXPECT_EQ(ReadFile(err_file), "");

    // Every line there, and each thread's lines in the order they were made.
    const std::string content = ReadFile(dir.path() / TodayLogName());
    const std::regex line_re(R"(exit-host t(\d+) n(\d+) end\n)");
    // Holds the number expected next from each thread. After n4 it is 5; if n6 came instead, that
    // counts as one fault and the count resumes at 7.
    std::vector<int> next(kThreads, 0);
    int out_of_order = 0;
    for (auto it = std::sregex_iterator(content.begin(), content.end(), line_re); it != std::sregex_iterator(); ++it) {
        const int t = std::stoi((*it)[1]);
        const int n = std::stoi((*it)[2]);
        // Stops the test before an unexpected thread number could index past the vector.
        ASSERT_LT(t, kThreads);
        if (n != next[t]) {
            ++out_of_order;
        }
        next[t] = n + 1;
    }
    EXPECT_EQ(out_of_order, 0);
    // Lines missing from the end leave no gap to notice, so the last number is checked too: 6000
    // here means that n5999 was found.
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[t], kLines) << "thread " << t << ": last line found n" << next[t] - 1;
    }
}

using LoggerDeathTest = LoggerTest;

TEST_F(LoggerDeathTest, FailedCheckWritesItsLineAndEverythingBeforeThenAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child re-runs this test from the start with a fixture of its own: it finds the
    // parent's folder in the inherited environment.
    setenv("VELMO_CHECK_TEST_DIR", dir_.path().c_str(), 0);
    // The final 0 in setenv means "do not overwrite": the parent sets its own folder, and the
    // child keeps the inherited one, so both name the same file.
    const std::string dir = getenv("VELMO_CHECK_TEST_DIR");
    const std::filesystem::path log_file = std::filesystem::path(dir) / TodayLogName();
    EXPECT_DEATH(
        {
            GetLogger()->EnableConsole(false);
            GetLogger()->Init(dir, "QOR_SDK_sdk.log", 7, 104857600, "core-sdk");
            for (int i = 0; i < 2000; ++i) {
                LOG_INFO << "queued before the check " << i;
            }
            const int owner = 3;
            CHECK(owner == 4) << "name:" << "bsthread";
        },
        "");
    unsetenv("VELMO_CHECK_TEST_DIR");
    const std::string content = ReadFile(log_file);
    // Info lines do not force a flush, so finding the last of the 2000 shows that the failed check
    // got the queue to disk before aborting.
    EXPECT_NE(content.find("queued before the check 1999\n"), std::string::npos);
    EXPECT_NE(content.find("critical logger_test.cpp"), std::string::npos);
    EXPECT_NE(content.find("\"owner == 4\" is false. name:bsthread\n"), std::string::npos) << content.substr(content.size() > 300 ? content.size() - 300 : 0);
}

TEST_F(LoggerDeathTest, FailedCheckAbortsEvenWithoutALog)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Init was not called, so the message has to reach standard error, where EXPECT_DEATH looks
    // for it. The pattern is a regular expression, so the plus sign is escaped.
    EXPECT_DEATH(CHECK(1 + 1 == 3), "\"1 \\+ 1 == 3\" is false");
}

}  // namespace
