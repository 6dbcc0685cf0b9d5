/*
 * Checks the service configuration from the host check up to the state the whole process shares.
 * The host and parse tests are tables: text goes in, and the URL, the settings and the problem
 * lines come back. The load tests go through environment variables and real files, then read the
 * result from GetServiceConfig and the HTTP client's default CA file. Their fixture puts the
 * variables back and sets an empty configuration after each test, as both outlive it.
 */
#include "source/utils/service_config.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/net/http_client.h"
#include "log_capture.h"
#include "source/utils/base64.h"
#include "test_files.h"

namespace orrin::core {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(ServiceHost, PortIsAddedOnlyWithoutOne)
{
    struct Case {
        std::string host;
        bool valid;
        std::string url;  // of "/p"
    };
    // A port must be 1 to 65535 and all digits; a bare colon, a scheme, a path, a user name or a
    // blank makes the host invalid. Colons inside brackets belong to the address, so [::1] still
    // gets :443 while [::1]:9000 keeps its own port.
    const std::vector<Case> cases = {
        {"api.example.net", true, "https://api.example.net:443/p"},
        {"localhost:8443", true, "https://localhost:8443/p"},
        {"localhost:1", true, "https://localhost:1/p"},
        {"localhost:65535", true, "https://localhost:65535/p"},
        {"[::1]", true, "https://[::1]:443/p"},
        {"[::1]:9000", true, "https://[::1]:9000/p"},
        {"localhost:0", false, ""},
        {"localhost:65536", false, ""},
        {"localhost:", false, ""},
        {"localhost:8x", false, ""},
        {"", false, ""},
        {"https://api.example.net", false, ""},
        {"api.example.net/path", false, ""},
        {"user@api.example.net", false, ""},
        {"api example", false, ""},
        {"[::1", false, ""},
        {"[zz]", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(IsValidServiceHost(c.host), c.valid);
        if (c.valid) {
            EXPECT_EQ(ServiceUrl(c.host, "/p"), c.url);
        }
    }
}

// Each domestic value differs from its overseas twin, so a swapped pair would show. The answer key
// has 24 Base64 characters with two pads, which makes 6 * 3 - 2 = 16 bytes.
const char* kFullFile = R"({
  "backend": {"host": "other.example"},
  "velmo": {
    "device_access": {"domestic": "da.example", "oversea": "da-os.example:8443"},
    "http_dns": {"domestic": "dns.example", "oversea": "dns-os.example"},
    "ip_region": "ip.example",
    "event_report": {"domestic": "ev.example", "oversea": "ev-os.example"},
    "answer_key": "AAECAwQFBgcICQoLDA0ODw==",
    "sign_key": "k-e-y",
    "ca_file": "/etc/corvina/ca.pem"
  }
})";

TEST(ServiceConfigParse, ReadsEverySetting)
{
    const auto parsed = ParseServiceConfig(kFullFile);
    EXPECT_THAT(parsed.problems, IsEmpty());
    const auto& c = parsed.config;
    EXPECT_EQ(c.device_access.domestic, "da.example");
    EXPECT_EQ(c.device_access.oversea, "da-os.example:8443");
    EXPECT_EQ(c.device_access.For(true), "da-os.example:8443");
    EXPECT_EQ(c.http_dns.domestic, "dns.example");
    EXPECT_EQ(c.http_dns.oversea, "dns-os.example");
    EXPECT_EQ(c.ip_region, "ip.example");
    EXPECT_EQ(c.event_report.domestic, "ev.example");
    EXPECT_EQ(c.event_report.oversea, "ev-os.example");
    EXPECT_EQ(c.answer_key, "AAECAwQFBgcICQoLDA0ODw==");
    EXPECT_EQ(c.sign_key, "k-e-y");
    EXPECT_EQ(c.ca_file, "/etc/corvina/ca.pem");
}

// A bad setting is left empty (its service then answers "not configured") and named; the others
// are kept. No problem line carries a value.
TEST(ServiceConfigParse, UnusableSettingsAreNamedAndLeftEmpty)
{
    struct Case {
        const char* text;
        const char* problem;
    };
    // The answer keys fail by length or form: 15 bytes, 17 bytes, and 16 with the padding missing.
    // The other rows have a blank, a number for text, a URL for a host, and text for a pair. Each
    // breaks one setting and keeps a good ip_region beside it.
    const std::vector<Case> cases = {
        {R"({"velmo":{"answer_key":"AAECAwQFBgcICQoLDA0O","ip_region":"ip.example"}})", "velmo.answer_key"},  // 15 bytes
        {R"({"velmo":{"answer_key":"AAECAwQFBgcICQoLDA0ODxA=","ip_region":"ip.example"}})", "velmo.answer_key"},
        {R"({"velmo":{"answer_key":"AAECAwQFBgcICQoLDA0ODw","ip_region":"ip.example"}})", "velmo.answer_key"},
        {R"({"velmo":{"sign_key":"with blank","ip_region":"ip.example"}})", "velmo.sign_key"},
        {R"({"velmo":{"sign_key":7,"ip_region":"ip.example"}})", "velmo.sign_key"},
        {R"({"velmo":{"device_access":{"domestic":"https://x"},"ip_region":"ip.example"}})",
         "velmo.device_access.domestic"},
        {R"({"velmo":{"http_dns":"dns.example","ip_region":"ip.example"}})", "velmo.http_dns"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = ParseServiceConfig(c.text);
        // Fatal, because the lines below index problems[0]. Exactly one also means that absent
        // settings are not reported.
        ASSERT_EQ(parsed.problems.size(), 1u);
        EXPECT_THAT(parsed.problems[0], HasSubstr(c.problem));
        EXPECT_THAT(parsed.problems[0], ::testing::Not(HasSubstr("AAEC")));
        EXPECT_EQ(parsed.config.answer_key, "");
        EXPECT_EQ(parsed.config.sign_key, "");
        EXPECT_EQ(parsed.config.device_access.domestic, "");
        EXPECT_EQ(parsed.config.ip_region, "ip.example");
    }
}

TEST(ServiceConfigParse, DefaultsPointAtNothing)
{
    for (const char* text : {"{}", R"({"velmo":{}})", R"({"other":1})", "not json", "[1]", R"({"velmo":[]})"}) {
        SCOPED_TRACE(text);
        const auto c = ParseServiceConfig(text).config;
        // The joined text is empty only if each of the ten settings is.
        EXPECT_EQ(c.device_access.domestic + c.device_access.oversea + c.http_dns.domestic + c.http_dns.oversea +
                      c.ip_region + c.event_report.domestic + c.event_report.oversea + c.answer_key + c.sign_key +
                      c.ca_file,
                  "");
    }
}

class ServiceConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        Remember("CORVINA_CONFIG");
        Remember("XDG_CONFIG_HOME");
    }
    void TearDown() override
    {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                // Setting it to an empty text instead would leave it defined, which is not how it
                // was found.
                unsetenv(name.c_str());
            }
        }
        SetServiceConfig(ServiceConfig{});
    }
    void Remember(const std::string& name)
    {
        const char* v = std::getenv(name.c_str());
        // The text is copied at once, as a later setenv may invalidate the pointer from getenv.
        // nullopt marks a variable that was not set, as opposed to one set to nothing.
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    testsupport::TempDir dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ServiceConfigFile, LoadedFromCorvinaConfigElseXdg)
{
    // Both files exist through all three loads and differ in ip_region, so its value tells which
    // one was read.
    const auto explicit_file = dir_.path() / "explicit.json";
    testsupport::WriteFile(explicit_file, kFullFile);
    std::filesystem::create_directories(dir_.path() / "xdg" / "corvina");
    testsupport::WriteFile(dir_.path() / "xdg" / "corvina" / "config.json", R"({"velmo":{"ip_region":"xdg.example"}})");
    setenv("XDG_CONFIG_HOME", (dir_.path() / "xdg").c_str(), 1);

    setenv("CORVINA_CONFIG", explicit_file.c_str(), 1);
    EXPECT_TRUE(LoadServiceConfig());
    EXPECT_EQ(GetServiceConfig().ip_region, "ip.example");
    EXPECT_EQ(GetServiceConfig().device_access.oversea, "da-os.example:8443");
    EXPECT_EQ(net::HttpClient::DefaultCaFile(), "/etc/corvina/ca.pem");

    unsetenv("CORVINA_CONFIG");
    EXPECT_TRUE(LoadServiceConfig());
    EXPECT_EQ(GetServiceConfig().ip_region, "xdg.example");
    // The overseas host from the first load is gone: a load replaces the whole configuration and
    // does not merge into the old one.
    EXPECT_EQ(GetServiceConfig().device_access.oversea, "");
    EXPECT_NE(net::HttpClient::DefaultCaFile(), "/etc/corvina/ca.pem");  // back to the system's

    // A named file that is missing is a failure, with no fallback to the XDG file that is still
    // there, and the values loaded before are dropped.
    setenv("CORVINA_CONFIG", (dir_.path() / "missing.json").c_str(), 1);
    EXPECT_FALSE(LoadServiceConfig());
    EXPECT_EQ(GetServiceConfig().ip_region, "");
}

// The file holds the keys: neither a broken file nor a bad setting may quote it into the log.
TEST_F(ServiceConfigFile, NoKeyReachesTheLog)
{
    const std::string answer_key = Base64Encode(std::string(16, '\x5a'));
    const std::string sign_key = "S3cr3t-sign-key-that-must-stay-in";
    // The first file breaks off after both keys, the second is sound JSON with a blank in the
    // signing key and surplus padding on the answer key, the third is valid. The valid one comes
    // last so that its key can be read back after the loop.
    const std::vector<std::string> files = {
        R"({"velmo":{"sign_key":")" + sign_key + R"(","answer_key":")" + answer_key + R"(", broken)",
        R"({"velmo":{"sign_key":")" + sign_key + R"( x","answer_key":")" + answer_key + R"(=="}})",
        R"({"velmo":{"sign_key":")" + sign_key + R"(","answer_key":")" + answer_key + R"("}})",
    };
    testsupport::LogCapture capture;
    for (const auto& text : files) {
        const auto file = dir_.path() / "c.json";
        testsupport::WriteFile(file, text);
        setenv("CORVINA_CONFIG", file.c_str(), 1);
        LoadServiceConfig();
    }
    // Proves that the last file really was read; otherwise a log without keys would mean little.
    EXPECT_EQ(GetServiceConfig().sign_key, sign_key);
    const auto lines = capture.Lines();
    EXPECT_GE(lines.size(), 3u);
    for (const auto& line : lines) {
        // Searching for the first 12 characters also finds a key that was cut short in the log.
        EXPECT_THAT(line, ::testing::Not(HasSubstr(sign_key.substr(0, 12))));
        EXPECT_THAT(line, ::testing::Not(HasSubstr(answer_key.substr(0, 12))));
    }
}

}  // namespace
}  // namespace orrin::core
