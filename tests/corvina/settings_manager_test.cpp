/*
 * Checks the settings store from its key texts down to its file. The fixture points the
 * configuration folder at a temporary directory and puts a SettingsManager on a UserDefaults
 * there. Tests write through typed or raw keys and often read back through a second UserDefaults
 * on the same file, so that the stored file is checked and not an object's memory. One test starts
 * this same program again as a second writer. The value readers are checked last, from tables of
 * texts and without a store.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "AppPaths.h"
#include "FileLogger.h"
#include "SettingsManager.h"
#include "SettingsValueReader.h"
#include "stdout_capture.h"
#include "test_files.h"

// POSIX leaves the declaration of environ to the program; the second process's environment is
// built from it.
extern char** environ;

namespace {

using testsupport::StdoutCapture;

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FileLogger::shared();  // its first line belongs to no test
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
        // The path is asked for only after XDG_CONFIG_HOME is set, which puts the file inside the
        // temporary directory.
        defaults_ = std::make_shared<UserDefaults>(AppPaths::settingsFile());
        settings_ = std::make_unique<SettingsManager>(defaults_);
    }

    // Declared first and so destroyed last, after the stores that work on files inside it.
    testsupport::TempDir dir_;
    std::shared_ptr<UserDefaults> defaults_;
    std::unique_ptr<SettingsManager> settings_;
};

TEST_F(SettingsTest, KeyTextsInOrder)
{
    // These texts are the keys in the settings file, spelling included: changing one leaves values
    // stored under the old text unread.
    const std::vector<std::string> expected = {
        "summarized-mode", "close-panel", "mac-address", "pc-id", "cloudphone-size", "window-pixi", "cloudphone-pix",
        "cloudphone-refresh", "used-deivce-application", "showWindow-shortcut-key", "switch-prev-dev-shortcut-key",
        "switch-next-dev-shortcut-key", "cloundphone-position-centre", "main-window-scale", "cloundphone-direction",
        "can-open-camera", "can-open-microphone", "preview-auto-refresh", "sync-ctl-close-other-devices", "sync-time",
        "use-shortkey", "use-httpserver-get-prev-pic", "screenshotHttpPort", "save-shoot-dir", "cloundphone-rotate",
        "windows-version", "web-version", "NVERSION", "client-version", "pc-channelid", "pc-pchannelid",
        "toolbar-order", "frontend-new-login-info", "frontend-new-login-list", "frontend-qorSdkLoginInfo",
        "login-usertoken", "frontend-sys-locale", "frontend-sys-locale-cloud-phone", "default_system_language",
        "frontend-fixFoldOpen", "frontend-arrange-cloundphone", "frontend-message-readState-map",
        "frontend-pcDirection", "batch-preview-refreshDelay", "standby-mode", "cloudphone-muted"};
    std::vector<std::string> texts;
    for (const SettingsKey key : allSettingsKeys()) {
        texts.emplace_back(settingsKeyText(key));
    }
    EXPECT_EQ(texts, expected);
    // The list above never names an enumerator; these two lines tie names to texts.
    EXPECT_EQ(settingsKeyText(SettingsKey::syncTime), "sync-time");
    EXPECT_EQ(settingsKeyText(SettingsKey::cloudphoneMuted), "cloudphone-muted");
}

TEST_F(SettingsTest, TypedAndRawKeysMeetAndAnAbsentValueRemoves)
{
    // Each way of writing is read the other way, so both kinds of key must lead to the same entry.
    for (const SettingsKey key : allSettingsKeys()) {
        const std::string text(settingsKeyText(key));
        settings_->setValue("typed " + text, key);
        EXPECT_EQ(settings_->stringValueForRawKey(text), "typed " + text);
        settings_->setValueForRawKey("raw " + text, text);
        EXPECT_EQ(settings_->stringValue(key), "raw " + text);
    }
    // Another store object on the same file (what a restart reads) sees every value.
    SettingsManager reopened(std::make_shared<UserDefaults>(AppPaths::settingsFile()));
    EXPECT_EQ(reopened.stringValue(SettingsKey::webVersion), "raw web-version");

    settings_->setValue(std::nullopt, SettingsKey::webVersion);
    EXPECT_EQ(settings_->stringValue(SettingsKey::webVersion), std::nullopt);
    // reopened was made before the removal and has already read the value, so it must look at the
    // file again instead of keeping what it had.
    EXPECT_EQ(reopened.stringValue(SettingsKey::webVersion), std::nullopt);
    settings_->setValueForRawKey(std::nullopt, "never-written");
    EXPECT_EQ(settings_->stringValueForRawKey("never-written"), std::nullopt);
}

TEST_F(SettingsTest, RawKeysAndValuesComeBackExactly)
{
    const std::vector<std::string> keys = {
        "a/b", "a", "/lead", "trail/", "a//b", "k=v", "with blank", " ", "", "中文键", "%41", "A", "General",
        "semi;colon", "quote\"d", "back\\slash", "[section]", "#hash", "tab\tkey", "emoji🙂",
    };
    // Paired with the keys by index, so this list must not be shorter. The key "中文键" gets the
    // empty text, which must come back as an empty string and not as absent.
    const std::vector<std::string> values = {
        "plain", "a,b", " lead and trail ", "@at", "line\nbreak", "\"quoted\"", "；中文", "=", ";comment",
        "", "{\"token\":\"abc\",\"list\":[1,2]}", "#x", "back\\slash", "\t", "🙂", "a, b", "x", "y", "z", "w",
    };
    for (size_t i = 0; i < keys.size(); ++i) {
        settings_->setValueForRawKey(values[i], keys[i]);
    }
    SettingsManager reopened(std::make_shared<UserDefaults>(AppPaths::settingsFile()));
    for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        EXPECT_EQ(reopened.stringValueForRawKey(keys[i]), values[i]);
    }
    // Different keys stay different: "a" is not the group of "a/b", "A" is not "a", "%41" not "A".
    settings_->setValueForRawKey(std::nullopt, "a");
    EXPECT_EQ(reopened.stringValueForRawKey("a/b"), "plain");
    EXPECT_EQ(reopened.stringValueForRawKey("A"), "#x");
    EXPECT_EQ(reopened.stringValueForRawKey("a"), std::nullopt);
    // The application's own keys stay readable in the file.
    settings_->setValue("1.2.237", SettingsKey::webVersion);
    EXPECT_THAT(testsupport::ReadFile(AppPaths::settingsFile()), ::testing::HasSubstr("web-version=1.2.237"));
}

TEST_F(SettingsTest, LocaleKeyIsLoggedOnlyThroughRawOperations)
{
    StdoutCapture out;
    settings_->stringValueForRawKey("frontend-sys-locale");
    settings_->setValueForRawKey(std::nullopt, "frontend-sys-locale");
    settings_->setValueForRawKey("tw", "frontend-sys-locale");
    EXPECT_EQ(settings_->stringValueForRawKey("frontend-sys-locale"), "tw");
    settings_->setValueForRawKey("bad\nline", "frontend-sys-locale");
    settings_->setValue("ja", SettingsKey::frontendSysLocale);
    settings_->stringValue(SettingsKey::frontendSysLocale);
    // A longer key that merely begins with the locale key is not logged.
    settings_->setValueForRawKey("x", "frontend-sys-locale-cloud-phone");
    std::vector<std::string> messages;
    for (const auto& line : out.Lines()) {
        ASSERT_THAT(line, ::testing::HasSubstr("[INFO][SETTINGS] "));
        // Skips the 11 characters of "[SETTINGS] " and the word after them, up to the next blank;
        // the rest is the message.
        messages.push_back(line.substr(line.find(' ', line.find("[SETTINGS] ") + 11) + 1));
    }
    // Five messages for eight calls: the two typed calls and the longer key log nothing. An absent
    // value is logged as "-", and the newline as \x0A, so one message stays one line.
    EXPECT_THAT(messages, ::testing::ElementsAre("多语言Get -", "多语言Set -", "多语言Set tw", "多语言Get tw",
                                                 "多语言Set bad\\x0Aline"));
}

TEST_F(SettingsTest, FileIsPrivateAndNoValueIsLogged)
{
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.secret-login-token";
    const auto folder = std::filesystem::path(AppPaths::settingsFile()).parent_path();
    // The folder exists beforehand with 0755, so the 0700 expected below shows that an existing
    // folder is tightened too.
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    // With umask 0 a file created with 0666 would keep 0666, so the expected 0600 cannot come from
    // the mask of whoever runs the test.
    const mode_t oldMask = ::umask(0);
    StdoutCapture out;
    settings_->setValueForRawKey("{\"token\":\"" + token + "\"}", "frontend-qorSdkLoginInfo");
    settings_->setValue(token, SettingsKey::loginUserToken);
    settings_->stringValueForRawKey("frontend-qorSdkLoginInfo");
    out.Stop();
    ::umask(oldMask);
    struct stat info{};
    ASSERT_EQ(::stat(AppPaths::settingsFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_THAT(out.Text(), ::testing::Not(::testing::HasSubstr("secret")));
}

TEST_F(SettingsTest, SuiteGoesToItsOwnFileAndAnUnusableOneFallsBack)
{
    SettingsManager suite(defaults_, std::string("other"));
    suite.setValue("suite", SettingsKey::pcId);
    EXPECT_EQ(settings_->stringValue(SettingsKey::pcId), std::nullopt);
    EXPECT_EQ(suite.stringValue(SettingsKey::pcId), "suite");
    // This name cannot serve as a suite, so the value lands in the store passed along with it,
    // where pcId was still absent.
    SettingsManager unusable(defaults_, std::string("../escape"));
    unusable.setValue("main", SettingsKey::pcId);
    EXPECT_EQ(settings_->stringValue(SettingsKey::pcId), "main");
}

// Run by the test below in a second process: writes one value into the settings file of
// CORVINA_TEST_SETTINGS_FILE.
TEST(SettingsChildProcess, WriteOneValue)
{
    const char* file = std::getenv("CORVINA_TEST_SETTINGS_FILE");
    // In an ordinary run the variable is unset and the test skips. A run that sets it must set
    // CORVINA_TEST_VALUE too, since that is passed on as it is.
    if (file == nullptr) {
        GTEST_SKIP() << "runs only as the second process of ValueFromAnotherProcess";
    }
    SettingsManager(std::make_shared<UserDefaults>(file)).setValueForRawKey(std::getenv("CORVINA_TEST_VALUE"), "sync-time");
}

TEST_F(SettingsTest, ValueWrittenByAnotherProcessIsReadNext)
{
    settings_->setValue("1", SettingsKey::syncTime);
    EXPECT_EQ(settings_->stringValue(SettingsKey::syncTime), "1");
    // Two rounds, because a store that reread the file only once would pass with 250 and fail with
    // 7.
    for (const char* value : {"250", "7"}) {
        const std::string fileVar = "CORVINA_TEST_SETTINGS_FILE=" + AppPaths::settingsFile();
        const std::string valueVar = std::string("CORVINA_TEST_VALUE=") + value;
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e) {
            env.push_back(*e);
        }
        // env holds pointers, not copies, so fileVar and valueVar must live until posix_spawn
        // returns. The null entry marks the end.
        env.push_back(const_cast<char*>(fileVar.c_str()));
        env.push_back(const_cast<char*>(valueVar.c_str()));
        env.push_back(nullptr);
        std::string filter = "--gtest_filter=SettingsChildProcess.WriteOneValue";
        char* argv[] = {const_cast<char*>("child"), filter.data(), nullptr};
        pid_t pid = 0;
        // /proc/self/exe is this test program, and the filter leaves it one test to run.
        ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A skipped test exits with 0 as well, so the value read next is what proves the write.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(settings_->stringValue(SettingsKey::syncTime), value);
    }
}

TEST(SettingsValueReaderTest, ReadsValueForms)
{
    using R = SettingsValueReader;
    // Results stay within 0 to 1000: "2500" gives 1000 and "-3" gives 0. The whole text must be a
    // number, so " 25" and "25s" give 0.
    const std::vector<std::pair<std::optional<std::string>, double>> delays = {
        {std::nullopt, 0}, {"0", 0}, {"2.5", 2.5}, {"1000", 1000}, {"2500", 1000}, {"-3", 0},
        {"abc", 0}, {"", 0}, {" 25", 0}, {"25s", 0}, {"nan", 0}, {"999.5", 999.5},
    };
    for (const auto& [text, seconds] : delays) {
        EXPECT_DOUBLE_EQ(R::syncTimeDelay(text), seconds) << text.value_or("(none)");
    }
    // Blanks around the text and letter case are ignored; true, on and 1 count, while "yes" does
    // not.
    const std::vector<std::pair<std::optional<std::string>, bool>> standby = {
        {" TRUE\n", true}, {"on", true}, {"1", true}, {"\tOn ", true}, {"yes", false},
        {"", false}, {std::nullopt, false}, {"0", false}, {"true1", false},
    };
    for (const auto& [text, on] : standby) {
        EXPECT_EQ(R::isStandbyOn(text), on) << text.value_or("(none)");
    }
    // Here the match is exact: "off" starts with sound, while "OFF", " off" and an absent value
    // start muted.
    const std::vector<std::pair<std::optional<std::string>, bool>> muted = {
        {"off", false}, {"OFF", true}, {" off", true}, {"on", true}, {std::nullopt, true}, {"", true},
    };
    for (const auto& [text, startsMuted] : muted) {
        EXPECT_EQ(R::startsMuted(text), startsMuted) << text.value_or("(none)");
    }
}

}  // namespace
