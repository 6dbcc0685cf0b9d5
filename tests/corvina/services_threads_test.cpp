// The services that other threads use while the main thread changes them.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FileLogger.h"
#include "LanguageManager.h"
#include "SettingsManager.h"
#include "stdout_capture.h"
#include "test_files.h"

namespace {

// Four readers look up one text while this thread switches languages. A lookup may return the old
// or the new translation, but it must be a whole entry of one of the tables.
TEST(ServicesThreadsTest, LookupsRaceLanguageSwitches)
{
    testsupport::TempDir dir;
    auto defaults = std::make_shared<UserDefaults>((dir.path() / "settings.ini").string());
    NotificationCenter center;
    const std::map<std::string, LanguageManager::StringTable> tables = {
        {"en", {{"截图", "Screenshot"}}}, {"zh-Hant", {{"截图", "截圖"}}}, {"de", {{"截图", "Bildschirmfoto"}}}};
    // The loader captures tables by reference, so tables has to be declared before the manager and
    // outlive it. An unknown folder gives a null table.
    LanguageManager manager(
        defaults, [] { return std::vector<std::string>{"en"}; },
        [&tables](std::string_view folder) -> std::shared_ptr<const LanguageManager::StringTable> {
            const auto it = tables.find(std::string(folder));
            return it == tables.end() ? nullptr : std::make_shared<const LanguageManager::StringTable>(it->second);
        },
        center);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            // The key itself is missing from this set, so a lookup that falls back to the
            // untranslated text counts as bad.
            const std::set<std::string> known = {"Screenshot", "截圖", "Bildschirmfoto"};
            while (!stop.load()) {
                if (known.count(manager.localizedString("截图")) == 0) {
                    ++bad;
                }
                manager.localizedFormat("{a} 截图", {{"{a}", "x"}});
            }
        });
    }
    const LanguageManager::Language order[] = {LanguageManager::Language::traditionalChinese,
                                               LanguageManager::Language::german,
                                               LanguageManager::Language::english};
    for (int i = 0; i < 300; ++i) {
        manager.setCurrentLanguage(order[i % 3]);
    }
    // Set before the joins, because the readers loop until they see it.
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(defaults->value("AppLanguage"), "en");  // the last switch: order[299 % 3]
}

TEST(ServicesThreadsTest, SettingsFromSeveralThreads)
{
    testsupport::TempDir dir;
    SettingsManager settings(std::make_shared<UserDefaults>((dir.path() / "settings.ini").string()));
    std::vector<std::thread> threads;
    std::atomic<int> lost{0};
    // Each thread owns one key, so what it reads back must be its own latest write; anything else
    // means that work on the other keys in the shared file undid it.
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            const std::string key = "thread-" + std::to_string(t);
            for (int i = 0; i < 40; ++i) {
                settings.setValueForRawKey(std::to_string(i), key);
                if (settings.stringValueForRawKey(key) != std::to_string(i)) {
                    ++lost;
                }
                settings.stringValue(SettingsKey::syncTime);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(lost.load(), 0);
    // A new store on the same file shows what was really saved: the last of 40 writes, i = 39, for
    // each thread.
    SettingsManager reopened(std::make_shared<UserDefaults>((dir.path() / "settings.ini").string()));
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(reopened.stringValueForRawKey("thread-" + std::to_string(t)), "39");
    }
}

TEST(ServicesThreadsTest, LinesOfSeveralThreadsNeverInterleave)
{
    testsupport::TempDir dir;
    const auto path = dir.path() / "app.log";
    FileLogger logger;
    LoggerConfig config;
    // Without time and file position the prefix is exactly "[INFO][PERF] ", 13 characters, which
    // the check below cuts off.
    config.showTimestamp = false;
    config.showFileLine = false;
    config.enableFileLogging = true;
    config.logFilePath = path.string();
    testsupport::StdoutCapture out;
    logger.setup(config);
    constexpr int kThreads = 6;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Long lines: a logger that wrote a line in pieces would be caught mixing them.
            const std::string body(3000, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                logger.info(body, LogTag::performance);
            }
        });
    }
    // Configuration changes while lines are written.
    for (int i = 0; i < 20; ++i) {
        // Neither change may cost a line: the blacklist names another tag, and info lines pass the
        // debug level.
        logger.setBlacklist({LogTag::ui});
        logger.setLogLevel(LogLevel::debug);
    }
    for (auto& t : threads) {
        t.join();
    }
    // Stopped after the joins, so the capture holds the output of all threads.
    out.Stop();
    for (const auto& text : {out.Text(), testsupport::ReadFile(path)}) {
        std::map<char, int> counts;
        size_t start = 0;
        // Walks whole lines only; text after the last newline is not counted.
        for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
            const std::string line = text.substr(start, nl - start);
            start = nl + 1;
            if (line.rfind("[INFO][PERF] ", 0) != 0) {
                continue;
            }
            const std::string body = line.substr(13);
            // Thread 2 writes 3000 times 'c', so the first letter tells what the whole body must
            // be. An empty body fails as well.
            ASSERT_EQ(body, std::string(3000, body[0])) << "a line was mixed";
            ++counts[body[0]];
        }
        ASSERT_EQ(counts.size(), static_cast<size_t>(kThreads));
        // Six letters with 300 lines each: neither output may lose or repeat a line.
        for (const auto& [c, n] : counts) {
            EXPECT_EQ(n, kLines) << c;
        }
    }
}

}  // namespace
