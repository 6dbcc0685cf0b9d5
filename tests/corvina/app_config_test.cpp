/*
 * Checks how the program's settings are found, read and judged. The fixture points the environment
 * at a temporary folder, so path() and load() work on files the tests write, while parse() and
 * isValidHost() are called directly on text. A file that cannot be used must give empty settings
 * and a single log line, and an unusable setting must not take the others with it. The environment
 * belongs to the whole process, so a test sets its variable before calling load().
 */
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppConfig.h"
#include "FileLogger.h"
#include "stdout_capture.h"
#include "test_files.h"

namespace {

class AppConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Called before the environment changes and before a capture starts, so whatever its first
        // use prints is not counted among a test's lines.
        FileLogger::shared();
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / "xdg").c_str(), 1);
        ::unsetenv("CORVINA_CONFIG");
    }
    // The variable would otherwise outlive the test and outrank the XDG file in the next one.
    void TearDown() override { ::unsetenv("CORVINA_CONFIG"); }

    void writeXdg(const std::string& text)
    {
        std::filesystem::create_directories(dir_.path() / "xdg" / "corvina");
        testsupport::WriteFile(dir_.path() / "xdg" / "corvina" / "config.json", text);
    }

    testsupport::TempDir dir_;
};

TEST_F(AppConfigTest, PathIsTheVariableElseTheXdgFile)
{
    EXPECT_EQ(AppConfig::path(), (dir_.path() / "xdg" / "corvina" / "config.json").string());
    ::setenv("CORVINA_CONFIG", "/somewhere/else.json", 1);
    EXPECT_EQ(AppConfig::path(), "/somewhere/else.json");
    ::setenv("CORVINA_CONFIG", "", 1);
    // A variable that is set but empty counts as unset.
    EXPECT_EQ(AppConfig::path(), (dir_.path() / "xdg" / "corvina" / "config.json").string());
}

TEST_F(AppConfigTest, ReadsTheFileTheVariableNames)
{
    // The two files name different hosts, so the host loaded tells which file was read.
    writeXdg(R"({"corvina": {"api_host": "xdg.example"}})");
    const auto named = dir_.path() / "named.json";
    testsupport::WriteFile(named, R"({"velmo": {"ip_region": "x"}, "corvina": {"api_host": "127.0.0.1:8443",
        "rsa_modulus": "123456789", "crash_report_dsn": "dsn", "user_store_key_prefix": "p",
        "user_store_key_suffix": "s", "app_identifier": "org.example.app", "ca_file": "/etc/ca.pem"}})");
    EXPECT_EQ(AppConfig::load().apiHost, "xdg.example");
    ::setenv("CORVINA_CONFIG", named.c_str(), 1);
    testsupport::StdoutCapture out;
    const AppConfig config = AppConfig::load();
    // A good file logs nothing, and its velmo section, which belongs to another reader, is no
    // cause for complaint.
    EXPECT_THAT(out.Lines(), ::testing::IsEmpty());
    EXPECT_EQ(config.apiHost, "127.0.0.1:8443");
    EXPECT_EQ(config.rsaModulus, "123456789");
    EXPECT_EQ(config.crashReportDsn, "dsn");
    EXPECT_EQ(config.userStoreKeyPrefix, "p");
    EXPECT_EQ(config.userStoreKeySuffix, "s");
    EXPECT_EQ(config.appIdentifier, "org.example.app");
    EXPECT_EQ(config.caFile, "/etc/ca.pem");
    EXPECT_EQ(AppConfig::httpsUrl(config.apiHost, "/api"), "https://127.0.0.1:8443/api");
}

TEST_F(AppConfigTest, MissingOrMalformedFilesGiveDefaultsAndOneLine)
{
    struct Case {
        const char* name;
        // nullopt means that no file is written, unlike an empty text, which makes an empty file.
        std::optional<std::string> text;
        const char* line;
    };
    // A missing file is only a warning; one that exists but cannot be used is an error. The
    // "leak-me" values check that the line does not quote the file's content.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, "[WARN][APP]"},
        {"not JSON", std::string(R"({"corvina": {"api_host": "leak-me.example", )"), "[ERROR][APP]"},
        {"not an object", std::string("[1, 2]"), "[ERROR][APP]"},
        {"corvina not an object", std::string(R"({"corvina": "leak-me"})"), "[ERROR][APP]"},
        {"empty file", std::string(""), "[ERROR][APP]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir_.path() / "case.json";
        // The cases share one path, so each must start without the file of the case before.
        std::filesystem::remove(file);
        if (c.text) {
            testsupport::WriteFile(file, *c.text);
        }
        ::setenv("CORVINA_CONFIG", file.c_str(), 1);
        testsupport::StdoutCapture out;
        const AppConfig config = AppConfig::load();
        const auto lines = out.Lines();
        // Must stop the test here, since lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], ::testing::HasSubstr(c.line));
        EXPECT_THAT(lines[0], ::testing::HasSubstr(file.string()));
        EXPECT_THAT(lines[0], ::testing::Not(::testing::HasSubstr("leak-me")));
        EXPECT_EQ(config.apiHost, "");
        EXPECT_EQ(config.rsaModulus, "");
        EXPECT_EQ(config.crashReportDsn, "");
    }
}

TEST_F(AppConfigTest, UnusableSettingsAreNamedAndLeftEmpty)
{
    AppConfig config;
    // parse() fills the config passed in and returns what was wrong. Port 99999 is above 65535,
    // "12ab" is not decimal, and 5 is not a string.
    const auto parsed = AppConfig::parse(
        R"({"corvina": {"api_host": "host:99999", "rsa_modulus": "12ab", "crash_report_dsn": 5,
            "user_store_key_prefix": "kept"}})",
        config);
    EXPECT_FALSE(parsed.malformed);
    // ElementsAre fixes the order as well as the texts, which name the setting but not its value.
    EXPECT_THAT(parsed.problems, ::testing::ElementsAre("corvina.api_host is not usable",
                                                        "corvina.rsa_modulus is not usable",
                                                        "corvina.crash_report_dsn is not a string"));
    EXPECT_EQ(config.apiHost, "");
    EXPECT_EQ(config.userStoreKeyPrefix, "kept");
    // A file without a corvina section is valid.
    EXPECT_FALSE(AppConfig::parse("{}", config).malformed);
}

TEST(AppConfigHostTest, HostsWithAndWithoutPorts)
{
    // Ports 1 and 65535 are the ends of the accepted range; an IPv6 address needs its brackets.
    for (const char* good : {"api.example.com", "127.0.0.1:8443", "localhost:1", "host:65535", "[::1]", "[::1]:443",
                             "a-b.example"}) {
        EXPECT_TRUE(AppConfig::isValidHost(good)) << good;
    }
    for (const char* bad : {"", "host:", "host:0", "host:65536", "host:port", "https://host", "host/path",
                            "user@host", "ho st", "host:80/x", "host?q", "[::1", ":443"}) {
        EXPECT_FALSE(AppConfig::isValidHost(bad)) << bad;
    }
}

}  // namespace
