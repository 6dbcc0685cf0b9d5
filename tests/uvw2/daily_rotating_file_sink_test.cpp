/*
 * Runs the daily rotating sink against real files in a temporary folder and checks which names
 * exist, what they hold and which old files are pruned. The fixture builds a sink with the bare
 * "%v" pattern and feeds it hand-made messages whose timestamps stand in for passing days,
 * flushing after each so that the folder can be read at once. Expected names come from the local
 * date, worked out by the helpers and not asked of the sink. The tests without the fixture check
 * name parsing, ordering and constructor arguments directly.
 */
#include "common/uvw2/daily_rotating_file_sink.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include "test_files.h"

namespace fs = std::filesystem;
using Sink = spdlog::sinks::daily_rotating_file_sink_st;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

std::tm LocalTm(std::chrono::system_clock::time_point t)
{
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

// For 9 March 2026 and index "3" this gives QOR_SDK_sdk_2026-03-09.3.log; an empty index drops its
// dot as well. tm_year counts from 1900 and tm_mon from 0, hence the two additions.
std::string DayName(const std::tm& tm, const std::string& index = "")
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "QOR_SDK_sdk_%04d-%02d-%02d%s%s.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  index.empty() ? "" : ".", index.c_str());
    return buf;
}

std::string Today(const std::string& index = "") { return DayName(LocalTm(std::chrono::system_clock::now()), index); }

// Local midnight, days after today.
std::chrono::system_clock::time_point Midnight(int days)
{
    std::tm midnight = LocalTm(std::chrono::system_clock::now());
    midnight.tm_hour = 0;
    midnight.tm_min = 0;
    midnight.tm_sec = 0;
    // -1 lets mktime work out daylight saving for the target date. It also normalises the day, so
    // 31 January plus 1 becomes 1 February. Adding 24 hours instead would miss midnight on a day
    // when the clocks change.
    midnight.tm_isdst = -1;
    midnight.tm_mday += days;
    return std::chrono::system_clock::from_time_t(std::mktime(&midnight));
}

// A set makes the comparison independent of the order in which the directory is read. Every entry
// is included, so an unexpected extra file fails an equality check too.
std::set<std::string> Listing(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

class SinkTest : public ::testing::Test {
protected:
    std::unique_ptr<Sink> Make(uint64_t max_size, uint16_t max_files)
    {
        // The two zeros set the rotation time to 00:00, which is why Midnight() gives the first
        // moment of a new day for this sink.
        auto sink = std::make_unique<Sink>((dir_.path() / "QOR_SDK_sdk.log").string(), 0, 0, max_size, max_files);
        sink->set_pattern("%v");
        return sink;
    }
    // The sink takes the day from the message's own time, so passing a later t turns the day
    // without waiting. There is no spdlog logger in between to catch errors: whatever the sink
    // throws reaches the test.
    static void Write(Sink& sink, const std::string& text,
                      std::chrono::system_clock::time_point t = std::chrono::system_clock::now())
    {
        spdlog::details::log_msg msg(t, spdlog::source_loc{}, "", spdlog::level::info, text);
        sink.log(msg);
        sink.flush();
    }
    fs::path P(const std::string& name) const { return dir_.path() / name; }

    TempDir dir_;
};

TEST_F(SinkTest, SizeRotationMakesNumberedPiecesInOrderAndKeepsAtMostMaxFiles)
{
    auto sink = Make(100, 3);
    // Each line is 40 bytes with the newline: two fit in a file, the third rotates.
    for (int i = 0; i < 10; ++i) {
        Write(*sink, std::string(39, static_cast<char>('a' + i)));
        // Checked after every line, not just at the end, so a folder left over the limit between
        // two writes is noticed.
        const auto names = Listing(dir_.path());
        EXPECT_LE(names.size(), 3u) << "after line " << i;
    }
    // Lines 0..9, two a file: pieces 1..4 were made, the two newest kept, plus the open file.
    EXPECT_EQ(Listing(dir_.path()), (std::set<std::string>{Today("3"), Today("4"), Today()}));
    // The first letter tells which lines a piece holds: piece 1 had a and b, piece 2 had c and d,
    // so piece 3 starts at e, piece 4 at g and the open file at i.
    EXPECT_EQ(ReadFile(P(Today("3"))).substr(0, 1), "e");
    EXPECT_EQ(ReadFile(P(Today("4"))).substr(0, 1), "g");
    EXPECT_EQ(ReadFile(P(Today())).substr(0, 1), "i");
}

TEST_F(SinkTest, LineThatWouldPassTheLimitStartsAFreshFileAndIsNeverSplit)
{
    auto sink = Make(100, 0);
    Write(*sink, std::string(89, 'x'));  // 90 bytes
    Write(*sink, std::string(19, 'y'));  // would make 110
    EXPECT_EQ(ReadFile(P(Today("1"))), std::string(89, 'x') + "\n");
    EXPECT_EQ(ReadFile(P(Today())), std::string(19, 'y') + "\n");
    Write(*sink, std::string(300, 'z'));  // longer than the limit: alone in a fresh file
    // The open file held 20 bytes and 301 more would pass 100, so it becomes piece 2 first. The
    // long line is then written whole, although it alone exceeds the limit.
    EXPECT_EQ(ReadFile(P(Today("2"))), std::string(19, 'y') + "\n");
    EXPECT_EQ(ReadFile(P(Today())), std::string(300, 'z') + "\n");
}

TEST_F(SinkTest, StartUpContinuesTheIndexAfterExistingPieces)
{
    WriteFile(P(Today()), "old\n");
    for (int i = 1; i <= 4; ++i) {
        WriteFile(P(Today(std::to_string(i))), "piece\n");
    }
    // The size of the file found at start-up counts: 4 bytes of "old" plus 11 new ones make 15,
    // over the limit of 10. The rotation must take index 5, or it would overwrite a piece.
    auto sink = Make(10, 0);
    Write(*sink, "0123456789");
    EXPECT_EQ(ReadFile(P(Today("5"))), "old\n");
    EXPECT_EQ(ReadFile(P(Today())), "0123456789\n");
}

TEST_F(SinkTest, StartUpPruningKeepsExactlyTheNewestFiles)
{
    // Listed from oldest to newest. The name without an index comes last in its day, because it
    // was the open file while the numbered pieces were already closed.
    const std::vector<std::string> old_days = {
        "QOR_SDK_sdk_2026-03-07.log", "QOR_SDK_sdk_2026-03-08.1.log", "QOR_SDK_sdk_2026-03-08.2.log",
        "QOR_SDK_sdk_2026-03-08.log"};
    // Each name departs from the sink's scheme in one respect, such as the extension, a missing
    // underscore, a non-digit or an index too large. Those dated 1 March are older than all of
    // old_days, so a looser match would delete them first.
    const std::vector<std::string> foreign = {
        "QOR_SDK_sdk_2026-03-01.txt", "QOR_SDK_sdk2026-03-01.log",  "QOR_SDK_sdk_2026-0a-01.log",
        "QOR_SDK_sdk_2026-03-01..log", "QOR_SDK_sdk_2026-03-01.1a.log", "QOR_SDK_sdk_2026-03-01.2147483648.log",
        "other_2026-03-01.log",       "QOR_SDK_sdk.log"};
    for (const auto& n : old_days) {
        WriteFile(P(n), "x\n");
    }
    for (const auto& n : foreign) {
        WriteFile(P(n), "foreign\n");
    }
    WriteFile(P(Today()), "today\n");

    // Constructing the sink is enough to prune; no line is written. Four old files and today's
    // make five, so a limit of 7 removes nothing, while the limit of 3 below removes the two
    // oldest.
    Make(1000, 7).reset();
    for (const auto& n : old_days) {
        EXPECT_TRUE(fs::exists(P(n))) << n;
    }

    Make(1000, 3).reset();
    EXPECT_FALSE(fs::exists(P("QOR_SDK_sdk_2026-03-07.log")));
    EXPECT_FALSE(fs::exists(P("QOR_SDK_sdk_2026-03-08.1.log")));
    EXPECT_TRUE(fs::exists(P("QOR_SDK_sdk_2026-03-08.2.log")));
    EXPECT_TRUE(fs::exists(P("QOR_SDK_sdk_2026-03-08.log")));
    EXPECT_EQ(ReadFile(P(Today())), "today\n");
    for (const auto& n : foreign) {
        EXPECT_TRUE(fs::exists(P(n))) << "a file the sink did not make was touched: " << n;
    }
}

TEST_F(SinkTest, FilesOfEarlierDaysCountTowardTheLimitWhenTodaysFileRotates)
{
    // An earlier day's file left in the folder: with today's open file the folder is at the limit.
    WriteFile(P("QOR_SDK_sdk_2020-01-01.log"), "old day\n");
    // A line is 20 bytes, so the first fits under 30 and the second, which would make 40, forces
    // the rotation.
    auto sink = Make(30, 2);
    Write(*sink, std::string(19, 'a'));
    EXPECT_EQ(Listing(dir_.path()), (std::set<std::string>{"QOR_SDK_sdk_2020-01-01.log", Today()}));
    // Today's first piece makes three files: the earlier day's goes, and nothing of today's.
    Write(*sink, std::string(19, 'b'));
    EXPECT_EQ(Listing(dir_.path()), (std::set<std::string>{Today("1"), Today()}));
}

TEST_F(SinkTest, PreviousDaysOfTheSinkCountTowardTheLimitAtMidnight)
{
    auto sink = Make(1000, 2);
    Write(*sink, "today");
    Write(*sink, "tomorrow", Midnight(1));
    EXPECT_EQ(Listing(dir_.path()), (std::set<std::string>{Today(), DayName(LocalTm(Midnight(1)))}));
    // The third day's file makes three: the oldest day goes.
    Write(*sink, "day after", Midnight(2));
    EXPECT_EQ(Listing(dir_.path()),
              (std::set<std::string>{DayName(LocalTm(Midnight(1))), DayName(LocalTm(Midnight(2)))}));
}

TEST_F(SinkTest, DailyRotationOpensTheNewDayAndDropsAnEmptyPreviousFile)
{
    const auto next_day = Midnight(1);
    const auto day_after = Midnight(2);

    // With max_files 0 these tests expect no pruning, so the disappearance of today's file can
    // only come from its being empty.
    auto sink = Make(1000, 0);
    // Today's file stays empty: at midnight it is deleted instead of kept.
    Write(*sink, "first line of tomorrow", next_day);
    EXPECT_FALSE(fs::exists(P(Today())));
    EXPECT_EQ(ReadFile(P(DayName(LocalTm(next_day)))), "first line of tomorrow\n");
    // A day with content is kept under its own name.
    Write(*sink, "day after", day_after);
    EXPECT_EQ(ReadFile(P(DayName(LocalTm(next_day)))), "first line of tomorrow\n");
    EXPECT_EQ(ReadFile(P(DayName(LocalTm(day_after)))), "day after\n");
}

TEST_F(SinkTest, NewDaysFileThatCannotBeOpenedCostsLinesButNeverTheProcess)
{
    const fs::path folder = P("logs");
    fs::create_directory(folder);
    Sink sink((folder / "QOR_SDK_sdk.log").string(), 0, 0, 1000, 3);
    sink.set_pattern("%v");
    const auto before_midnight = std::chrono::system_clock::now();
    const auto next_day = Midnight(1);
    Write(sink, "today", before_midnight);

    // The folder is replaced by a plain file: the new day's file cannot be opened.
    fs::remove_all(folder);
    // A plain file at the folder's path makes every open beneath it fail, whatever rights the test
    // runs with.
    WriteFile(folder, "not a folder");
    EXPECT_THROW(Write(sink, "lost at midnight", next_day), spdlog::spdlog_ex);
    // A line stamped before midnight can still arrive after it (another thread's line): it is
    // reported lost too, never written through the file that did not open.
    EXPECT_THROW(Write(sink, "lost, late", before_midnight), spdlog::spdlog_ex);

    fs::remove(folder);
    fs::create_directory(folder);
    // The same sink object recovers: the next line tries the open again. The lost lines stay lost,
    // so the file holds just the two written from here on.
    EXPECT_NO_THROW(Write(sink, "back", next_day));
    EXPECT_NO_THROW(Write(sink, "more", next_day));
    EXPECT_EQ(Listing(folder), std::set<std::string>{DayName(LocalTm(next_day))});
    EXPECT_EQ(ReadFile(folder / DayName(LocalTm(next_day))), "back\nmore\n");
}

TEST_F(SinkTest, FailedRenameKeepsTheContentAndRetriesLater)
{
    auto sink = Make(30, 0);
    auto now = std::chrono::steady_clock::now();
    // The lambda holds now by reference, so advancing the variable moves the sink's clock and the
    // back-off is tested without sleeping.
    sink->set_steady_clock([&now] { return now; });
    Write(*sink, std::string(19, 'a'));
    // A non-empty folder in place of the target makes the rename fail.
    fs::create_directory(P(Today("1")));
    WriteFile(P(Today("1")) / "keep", "k");
    // The exception reports the failed rename, yet the line is not lost: it is appended, and the
    // file grows to 40 bytes, past its limit of 30.
    EXPECT_THROW(Write(*sink, std::string(19, 'b')), spdlog::spdlog_ex);
    sink->flush();
    EXPECT_EQ(ReadFile(P(Today())), std::string(19, 'a') + "\n" + std::string(19, 'b') + "\n");
    // Within the back-off the next line is appended without another attempt, up to its last
    // millisecond.
    fs::remove_all(P(Today("1")));
    now += std::chrono::milliseconds(999);
    EXPECT_NO_THROW(Write(*sink, "c"));
    EXPECT_EQ(ReadFile(P(Today())), std::string(19, 'a') + "\n" + std::string(19, 'b') + "\nc\n");
    EXPECT_FALSE(fs::exists(P(Today("1"))));

    // This completes 1000 ms since the failure, so the rename is tried again and now succeeds. All
    // 42 bytes gathered meanwhile go to piece 1, and the new line starts a fresh file.
    now += std::chrono::milliseconds(1);
    EXPECT_NO_THROW(Write(*sink, "d"));
    EXPECT_EQ(ReadFile(P(Today("1"))), std::string(19, 'a') + "\n" + std::string(19, 'b') + "\nc\n");
    EXPECT_EQ(ReadFile(P(Today())), "d\n");
}

TEST(SinkNames, ParseTable)
{
    struct Case {
        const char* name;
        bool matches;
        uint64_t index;
    };
    // Index 0 means a name without a number. 2147483647 is the largest index accepted; the
    // twenty-digit one would not even fit in 64 bits and must be refused, not wrapped round.
    const Case cases[] = {
        {"QOR_SDK_sdk_2026-03-09.log", true, 0},
        {"QOR_SDK_sdk_2026-03-09.3.log", true, 3},
        {"QOR_SDK_sdk_2026-03-09.2147483647.log", true, 2147483647},
        {"QOR_SDK_sdk_2026-03-09.2147483648.log", false, 0},
        {"QOR_SDK_sdk_2026-03-09.99999999999999999999.log", false, 0},
        {"QOR_SDK_sdk_2026-03-09.txt", false, 0},
        {"QOR_SDK_sdk2026-03-09.log", false, 0},
        {"QOR_SDK_sdk_2026-0x-09.log", false, 0},
        {"QOR_SDK_sdk_2026-03-09..log", false, 0},
        {"QOR_SDK_sdk_2026-03-09.1a.log", false, 0},
        {"QOR_SDK_sdk_2026-03.log", false, 0},
        {"QOR_SDK_sdk.log", false, 0},
    };
    for (const auto& c : cases) {
        auto info = Sink::parse_filename("/logs/QOR_SDK_sdk.log", std::string("/logs/") + c.name);
        EXPECT_EQ(info.has_value(), c.matches) << c.name;
        if (info && c.matches) {
            EXPECT_EQ(info->index, c.index) << c.name;
            EXPECT_EQ(info->date.year, 2026);
            EXPECT_EQ(info->date.month, 3);
            EXPECT_EQ(info->date.day, 9);
        }
    }
}

TEST(SinkNames, OrderRunsFromOldestPieceToTheDaysOpenFile)
{
    // The date decides first, so y comes first despite its index 9. Within 8 March the pieces run
    // 1, 2, and index 0 comes after them as the day's open file: a, b, c.
    std::vector<Sink::file_info> files = {
        {"c", {2026, 3, 8}, 0}, {"b", {2026, 3, 8}, 2}, {"a", {2026, 3, 8}, 1}, {"z", {2026, 3, 7}, 0},
        {"y", {2025, 12, 31}, 9}};
    std::sort(files.begin(), files.end(), Sink::older);
    std::string order;
    for (const auto& f : files) {
        order += f.file_name;
    }
    EXPECT_EQ(order, "yzabc");
}

TEST(SinkConstruction, InvalidArgumentsAreRefused)
{
    TempDir dir;
    const auto base = (dir.path() / "QOR_SDK_sdk.log").string();
    try {
        Sink(base, 24, 0, 100, 7);
        FAIL();
    } catch (const spdlog::spdlog_ex& e) {
        EXPECT_STREQ(e.what(), "daily_rotating_file_sink: Invalid rotation time in ctor");
    }
    try {
        Sink(base, 0, 0, 0, 7);
        FAIL();
    } catch (const spdlog::spdlog_ex& e) {
        EXPECT_STREQ(e.what(), "daily_rotating_file_sink: max_size arg cannot be zero");
    }
    // Both refusals must come before anything is created on disk.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SinkConstruction, BaseNameWithoutFolderUsesTheWorkingFolder)
{
    TempDir dir;
    const auto old = fs::current_path();
    // The working folder belongs to the whole process, so it is put back at the end for the tests
    // that follow. The checks are EXPECT, which do not leave the test early.
    fs::current_path(dir.path());
    WriteFile("QOR_SDK_sdk_2020-01-01.log", "x\n");
    WriteFile("QOR_SDK_sdk_2020-01-02.log", "x\n");
    { Sink sink("QOR_SDK_sdk.log", 0, 0, 100, 2); }
    // Two old files and the newly opened one make three against a limit of 2. The oldest goes only
    // if an empty parent path is searched as the current folder.
    EXPECT_FALSE(fs::exists("QOR_SDK_sdk_2020-01-01.log"));
    EXPECT_TRUE(fs::exists("QOR_SDK_sdk_2020-01-02.log"));
    fs::current_path(old);
}

}  // namespace
