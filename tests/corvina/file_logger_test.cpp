/*
 * Checks the logger through the text it leaves behind: the tests capture standard output or read a
 * log file back and compare whole lines, then test the escaping of outside texts and the level and
 * tag conversions directly. Where the capture starts matters, because a logger writes a line when
 * it is created or set up; a capture opened before that point includes the line, one opened after
 * it does not. Most tests build their own logger, while the QorLog test uses the process-wide one
 * and so depends on its threshold still being the default. Files live in temporary folders.
 */
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "FileLogger.h"
#include "LogText.h"
#include "stdout_capture.h"
#include "test_files.h"

namespace {

using testsupport::StdoutCapture;

// Leaves out the two parts that change from run to run or with an edit of the source, so that an
// expected line can be written in full. Everything else keeps its default, and a case then changes
// just the setting it is about.
LoggerConfig plainConfig()
{
    LoggerConfig c;
    c.showTimestamp = false;
    c.showFileLine = false;
    return c;
}

// The lines a fresh logger writes for one call after `config` was applied (the set-up line is
// not counted).
std::vector<std::string> linesFor(const LoggerConfig& config, LogLevel level, LogTag tag, const std::string& message)
{
    FileLogger logger;
    logger.setup(config);
    // Opened after setup, so the set-up line stays out; with it, the cases that expect one line
    // would see two.
    StdoutCapture out;
    using Writer = void (FileLogger::*)(std::string_view, LogTag, std::source_location);
    // A call through a member pointer gets no default arguments, so the tag and the location are
    // passed by hand. The location is therefore this function in this file, which the "function
    // shown" case looks for. LogLevel::none has no entry, and at() would throw for it.
    const std::map<LogLevel, Writer> writers = {
        {LogLevel::verbose, &FileLogger::verbose}, {LogLevel::debug, &FileLogger::debug},
        {LogLevel::info, &FileLogger::info},       {LogLevel::warning, &FileLogger::warning},
        {LogLevel::error, &FileLogger::error},
    };
    (logger.*writers.at(level))(message, tag, std::source_location::current());
    return out.Lines();
}

TEST(FileLoggerTest, FormatsAndFiltersLines)
{
    struct Case {
        const char* name;
        LoggerConfig config;
        LogLevel level;
        LogTag tag;
        std::string message;
        const char* expected;  // regular expression of the one line, or nullptr for no line
    };
    LoggerConfig defaults;
    LoggerConfig noTime = defaults;
    noTime.showTimestamp = false;
    LoggerConfig withFunction = plainConfig();
    withFunction.showFunction = true;
    LoggerConfig levelNone = defaults;
    levelNone.level = LogLevel::none;
    // A whitelist that exists but holds no tag is not the same as having none: this one drops even
    // an error, while the plain configuration lets every tag used here through.
    LoggerConfig emptyWhitelist = plainConfig();
    emptyWhitelist.whitelistTags = std::set<LogTag>{};
    LoggerConfig webOnly = plainConfig();
    webOnly.whitelistTags = std::set<LogTag>{LogTag::web};
    // WEB is both allowed and forbidden, and the case logs an error, so the level cannot be what
    // stops it: the blacklist wins over the whitelist.
    LoggerConfig both = plainConfig();
    both.whitelistTags = std::set<LogTag>{LogTag::web};
    both.blacklistTags = {LogTag::web};
    LoggerConfig warnUp = plainConfig();
    warnUp.level = LogLevel::warning;

    // The search further down accepts a match anywhere in a line, so a pattern needs ^ and $ to
    // cover the whole of it; without them, extra text before or after would go unnoticed.
    const std::vector<Case> cases = {
        {"default layout", defaults, LogLevel::info, LogTag::web, "你好",
         R"(^\d\d:\d\d:\d\d\.\d\d\d \[INFO\]\[WEB\] file_logger_test\.cpp:\d+ 你好$)"},
        {"each level token", plainConfig(), LogLevel::warning, LogTag::performance, "w", R"(^\[WARN\]\[PERF\] w$)"},
        {"error token", plainConfig(), LogLevel::error, LogTag::ui, "e", R"(^\[ERROR\]\[UI\] e$)"},
        {"debug passes the default threshold", plainConfig(), LogLevel::debug, LogTag::obs, "d",
         R"(^\[DEBUG\]\[OBS\] d$)"},
        {"verbose is below the default threshold", plainConfig(), LogLevel::verbose, LogTag::app, "v", nullptr},
        {"no timestamp starts with the bracket", noTime, LogLevel::info, LogTag::network, "m",
         R"(^\[INFO\]\[NET\] file_logger_test\.cpp:\d+ m$)"},
        {"function shown", withFunction, LogLevel::info, LogTag::app, "m", R"(^\[INFO\]\[APP\] .*linesFor.* m$)"},
        {"level none drops errors", levelNone, LogLevel::error, LogTag::app, "m", nullptr},
        {"below a warning threshold", warnUp, LogLevel::info, LogTag::app, "m", nullptr},
        {"at a warning threshold", warnUp, LogLevel::warning, LogTag::app, "m", R"(^\[WARN\]\[APP\] m$)"},
        {"empty whitelist drops everything", emptyWhitelist, LogLevel::error, LogTag::app, "m", nullptr},
        {"whitelist lets its tag pass", webOnly, LogLevel::info, LogTag::web, "m", R"(^\[INFO\]\[WEB\] m$)"},
        {"whitelist drops other tags", webOnly, LogLevel::info, LogTag::network, "m", nullptr},
        {"tag in both lists is dropped", both, LogLevel::error, LogTag::web, "m", nullptr},
        {"empty message keeps its blank", plainConfig(), LogLevel::info, LogTag::app, "", R"(^\[INFO\]\[APP\] $)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new logger, so no setting carries over from the case before.
        const auto lines = linesFor(c.config, c.level, c.tag, c.message);
        if (c.expected == nullptr) {
            EXPECT_THAT(lines, ::testing::IsEmpty());
        } else {
            // Fatal on purpose: the next check reads lines[0], which must exist.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(std::regex_search(lines[0], std::regex(c.expected))) << lines[0];
        }
    }
    // The empty message exactly: "[INFO][APP] " and nothing else.
    EXPECT_EQ(linesFor(plainConfig(), LogLevel::info, LogTag::app, ""), std::vector<std::string>{"[INFO][APP] "});
}

TEST(FileLoggerTest, FirstLineAndConfigurationLines)
{
    // Opened before the logger exists, because the line written on creation is the first one
    // expected.
    StdoutCapture out;
    FileLogger logger;
    // The new threshold applies before the change is reported, so raising it to warning silences
    // its own info line, and lowering it again lets the next one out.
    logger.setLogLevel(LogLevel::warning);  // not written: the line is info
    logger.setLogLevel(LogLevel::info);
    logger.setWhitelist(std::nullopt);
    // APP is included because the logger's own lines carry that tag. The tags are given as WEB,
    // APP but reported as APP, WEB: the set's order counts, not the caller's.
    logger.setWhitelist(std::set<LogTag>{LogTag::web, LogTag::app});
    logger.setBlacklist({LogTag::ui, LogTag::network});
    logger.setWhitelist(std::set<LogTag>{LogTag::web});  // drops its own line: APP is not listed
    logger.clearLogFile();                               // file logging off: nothing
    const auto lines = out.Lines();
    std::vector<std::string> messages;
    for (const auto& line : lines) {
        // Cuts everything before the location, then everything up to the first blank after it:
        // "[INFO][APP] FileLogger.cpp:40 Log whitelist: ALL" becomes "Log whitelist: ALL". A line
        // without the marker makes substr throw, which fails the test.
        messages.push_back(line.substr(line.find("FileLogger.cpp:")));
        messages.back() = messages.back().substr(messages.back().find(' ') + 1);
    }
    EXPECT_THAT(messages, ::testing::ElementsAre("FileLogger initialized - Level: DEBUG, File: OFF",
                                                 "Log level changed to: INFO", "Log whitelist: ALL",
                                                 "Log whitelist: APP, WEB", "Log blacklist: NET, UI"));
    EXPECT_THAT(lines[0], ::testing::HasSubstr("[INFO][APP] FileLogger.cpp:"));
    EXPECT_EQ(logger.currentLevel(), LogLevel::info);
}

// The location part ("FileLogger.cpp:NN") of each line.
std::vector<std::string> locations(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const auto& line : lines) {
        std::smatch m;
        // EXPECT, since ASSERT cannot be used in a function that returns a value. A line that does
        // not match adds an empty string, so the result still has one entry per line and the
        // indexes stay aligned.
        EXPECT_TRUE(std::regex_search(line, m, std::regex(R"(\] (\S+:\d+) )"))) << line;
        out.push_back(m[1]);
    }
    return out;
}

// A second calling place, away from the test body: if QorLog passed on its caller's location, the
// two lines of one level would differ.
void logFromHere(LogLevel level)
{
    QorLog("one place", LogTag::video, level);
}

TEST(FileLoggerTest, QorLogShowsOneFixedLocationPerLevel)
{
    FileLogger::shared();  // its first line is not part of this test
    StdoutCapture out;
    for (const LogLevel level : {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error}) {
        logFromHere(level);
        QorLog("another place", LogTag::window, level);
    }
    // A message whose own level is none is never written, whatever the threshold.
    QorLog("never", LogTag::app, LogLevel::none);
    QorLog("below the threshold", LogTag::app, LogLevel::verbose);
    LogInfo("through LogInfo", LogTag::app);
    LogNet("through LogNet", LogLevel::error);
    const auto lines = out.Lines();
    // Four levels from two callers make 8 lines, LogInfo and LogNet add one each, and the two
    // calls before them add none. The checks below index up to 9, so a wrong count has to stop the
    // test here.
    ASSERT_EQ(lines.size(), 10u);
    const auto where = locations(lines);
    // Lines come in pairs, one pair per level: 0 and 1 are debug, 2 and 3 info, 4 and 5 warning, 6
    // and 7 error.
    for (size_t i = 0; i < 8; i += 2) {
        EXPECT_THAT(where[i], ::testing::StartsWith("FileLogger.cpp:"));
        EXPECT_EQ(where[i], where[i + 1]) << "one level, two callers";
    }
    EXPECT_NE(where[0], where[2]);
    EXPECT_NE(where[2], where[4]);
    EXPECT_NE(where[4], where[6]);
    EXPECT_NE(where[8], where[2]) << "LogInfo has a place of its own";
    EXPECT_EQ(where[9], where[6]) << "LogNet goes through QorLog";
    EXPECT_THAT(lines[9], ::testing::HasSubstr("[ERROR][NET]"));
}

TEST(FileLoggerTest, FileLoggingAppendsToAnExistingFile)
{
    testsupport::TempDir dir;
    const auto path = dir.path() / "logs" / "corvina.log";
    std::filesystem::create_directories(path.parent_path());
    testsupport::WriteFile(path, "earlier line\n");

    StdoutCapture out;
    FileLogger logger;
    LoggerConfig config = plainConfig();
    config.enableFileLogging = true;
    config.logFilePath = path.string();
    logger.setup(config);
    logger.warning("written twice", LogTag::file);
    EXPECT_EQ(logger.currentLogFilePath(), path.string());
    // Read while the logger still has the file open, so a line must have reached the file by the
    // time the logging call returns; text left in a buffer would be missing here.
    EXPECT_EQ(testsupport::ReadFile(path),
              "earlier line\n[INFO][APP] FileLogger initialized - Level: DEBUG, File: ON\n[WARN][FILE] written twice\n");
    EXPECT_THAT(out.Lines(), ::testing::Contains("✅ Log file opened: " + path.string()));

    // The file is emptied first and the notice written afterwards, which makes the notice its only
    // content.
    logger.clearLogFile();
    EXPECT_EQ(testsupport::ReadFile(path), "[INFO][APP] Log file cleared\n");

    // Even the set-up line of this call stays out of the file, so the file has to be let go before
    // that line is written.
    logger.setup(plainConfig());  // file logging off again: the file is closed, nothing more in it
    logger.error("stdout only");
    EXPECT_EQ(logger.currentLogFilePath(), std::nullopt);
    EXPECT_EQ(testsupport::ReadFile(path), "[INFO][APP] Log file cleared\n");
}

TEST(FileLoggerTest, NewLogFileIsPrivateAndAnUncreatableOneIsReported)
{
    testsupport::TempDir dir;
    FileLogger logger;
    LoggerConfig config = plainConfig();
    config.enableFileLogging = true;
    // The folder "new" does not exist yet; the logger has to make it along with the file.
    config.logFilePath = (dir.path() / "new" / "app.log").string();
    logger.setup(config);
    struct stat info{};
    ASSERT_EQ(::stat(config.logFilePath->c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type; 0600 means the owner may read
    // and write and nobody else may do anything.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A plain file stands where the path needs a folder, so creating the log fails even for root,
    // whom missing permissions would not stop.
    testsupport::WriteFile(dir.path() / "plain", "x");
    LoggerConfig broken = config;
    broken.logFilePath = (dir.path() / "plain" / "app.log").string();
    StdoutCapture out;
    logger.setup(broken);
    logger.info("still on stdout");
    const auto lines = out.Lines();
    // The failure notice, the set-up line and the message; the middle one is counted but not
    // compared.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "❌ Failed to create log file at: " + *broken.logFilePath);
    EXPECT_EQ(lines[2], "[INFO][APP] still on stdout");
    // The handle stays as it was: lines still go to the earlier file.
    EXPECT_THAT(testsupport::ReadFile(*config.logFilePath), ::testing::HasSubstr("still on stdout"));
}

// A message carrying an outside text is one line in the file and on standard output, however the
// text tries to start lines of its own.
TEST(FileLoggerTest, LineBreaksOfAMessageCannotForgeLines)
{
    testsupport::TempDir dir;
    StdoutCapture out;
    FileLogger logger;
    LoggerConfig config = plainConfig();
    config.enableFileLogging = true;
    config.logFilePath = (dir.path() / "corvina.log").string();
    logger.setup(config);
    logger.info("push: hi\n✅ forged\r\u2028also forged\x1B[2K", LogTag::video);
    const std::string line = "[INFO][VIDEO] push: hi\\n✅ forged\\r\\u2028also forged\\x1B[2K";
    // Matching from the end of the set-up line onwards shows that the message added exactly one
    // line.
    EXPECT_THAT(testsupport::ReadFile(*config.logFilePath), ::testing::EndsWith("File: ON\n" + line + "\n"));
    EXPECT_EQ(out.Lines().back(), line);
}

// Escapes: every line break and control character, whatever its encoding; ill-formed UTF-8 byte
// by byte; everything else (backslashes, other characters) as it stands.
TEST(LogTextTest, EscapesControlsAndCapsOutsideTexts)
{
    // The text with a NUL is built with its length, 5, because a plain literal would end at the
    // NUL. The sequence E2 80 A7, just below the line separator E2 80 A8, must pass unchanged,
    // which pins the edge of what is escaped.
    const std::vector<std::pair<std::string, std::string>> escapes = {
        {"a\nb", "a\\nb"},
        {"\r\t\x1B[31m\x01", "\\r\\t\\x1B[31m\\x01"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7F", "del\\x7F"},
        {"nel\xC2\x85 csi\xC2\x9B ls\xE2\x80\xA8 ps\xE2\x80\xA9", "nel\\u0085 csi\\u009B ls\\u2028 ps\\u2029"},
        {"\xC2\xA0\xC3\xA9 你好 ✅ \\n \xE2\x80\xA7 \xF0\x9F\x98\x80", "\xC2\xA0\xC3\xA9 你好 ✅ \\n \xE2\x80\xA7 \xF0\x9F\x98\x80"},
        {"\xFF \xE4\xBD \xC0\x80 \xED\xA0\x80 \x85", "\\xFF \\xE4\\xBD \\xC0\\x80 \\xED\\xA0\\x80 \\x85"},
        {"", ""},
    };
    for (const auto& [text, shown] : escapes) {
        EXPECT_EQ(LogText::escaped(text), shown) << text;
        // This holds because backslashes are not escaped themselves. The price is that a typed
        // backslash and n look the same in the log as an escaped line feed.
        EXPECT_EQ(LogText::escaped(shown), shown) << "escaping twice changes nothing more";
        EXPECT_EQ(LogText::outside(text), shown);
    }
    // The cap counts the bytes written, escapes included; a cut never splits a character or an
    // escape, and names the text's own size.
    const std::string a1023(1023, 'a');
    // The last case is only 1024 bytes long and is cut all the same: its line feed takes 2 bytes
    // once escaped, which would make 1025. The closing note with the size comes on top of the cap.
    const std::vector<std::pair<std::string, std::string>> caps = {
        {a1023 + "a", a1023 + "a"},
        {a1023 + "aa", a1023 + "a… (1025 bytes)"},
        {a1023 + "你", a1023 + "… (1026 bytes)"},
        {std::string(1022, 'a') + "\nb", std::string(1022, 'a') + "\\n… (1024 bytes)"},
        {a1023 + "\n", a1023 + "… (1024 bytes)"},
    };
    for (const auto& [text, shown] : caps) {
        EXPECT_EQ(LogText::outside(text), shown) << text.substr(1020);
    }
    std::string push(4u << 20, 'x');
    // Line feeds at 0 and 1000 fall into the part that is kept. Each takes 2 bytes there, so the
    // first 1022 bytes of the text fill the 1024 exactly, and the size checked below comes out
    // even.
    for (size_t i = 0; i < push.size(); i += 1000) push[i] = '\n';
    const std::string capped = LogText::outside(push);
    EXPECT_EQ(capped.find('\n'), std::string::npos);
    EXPECT_THAT(capped, ::testing::EndsWith("… (4194304 bytes)"));
    EXPECT_EQ(capped.size(), 1024 + std::string("… (4194304 bytes)").size());
    EXPECT_EQ(LogText::outside("abcdef", 4), "abcd… (6 bytes)");
    // Counts characters, not bytes: the text has 5 bytes but 4 characters. None of the text itself
    // is shown.
    EXPECT_EQ(LogText::lengthOnly("p\xC3\xA4ss"), "<4 字符>");
    EXPECT_EQ(LogText::lengthOnly(""), "<0 字符>");
}

TEST(LogTypesTest, NamesValuesAndConversions)
{
    EXPECT_EQ(logLevelFromInt(0), LogLevel::verbose);
    EXPECT_EQ(logLevelFromInt(5), LogLevel::none);
    EXPECT_EQ(logLevelFromInt(6), std::nullopt);
    EXPECT_EQ(logLevelFromInt(-1), std::nullopt);
    EXPECT_EQ(logLevelName(LogLevel::warning), "WARN");
    std::vector<std::string> values;
    for (const LogTag tag : kAllLogTags) {
        values.emplace_back(logTagValue(tag));
        EXPECT_EQ(logTagFromValue(logTagValue(tag)), tag);
    }
    // Fixes the order as well as the names, so a tag added to kAllLogTags has to be added here
    // too.
    EXPECT_THAT(values, ::testing::ElementsAre("APP", "NET", "WEB", "NATIVE", "VIDEO", "WINDOW", "FILE", "SETTINGS",
                                               "UPLOAD", "DOWNLOAD", "OBS", "PERF", "UI"));
    // Tag names are matched with their case.
    EXPECT_EQ(logTagFromValue("app"), std::nullopt);
    const LoggerConfig c;
    EXPECT_EQ(c.maxFileSize, 10485760);
    EXPECT_EQ(c.maxFileCount, 5);
}

}  // namespace
