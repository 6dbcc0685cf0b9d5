// The web bridge's core: routing tables, the page-message processor, the sender's script texts,
// the web log and its upload, and the device-application and macro handlers.
#include <sys/stat.h>
#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "AppPaths.h"
#include "DeviceApplicationHandler.h"
#include "FileLogger.h"
#include "LanguageManagerLocalizer.h"
#include "SettingsManagerSettings.h"
#include "UserDefaults.h"
#include "LogRedactor.h"
#include "LogText.h"
#include "RememberedSecrets.h"
#include "MacroRecordHandler.h"
#include "Native2WebMessageType.h"
#include "Web2NativeMessageProcessor.h"
#include "deep_json.h"
#include "WebFields.h"
#include "WebLogMessageHandler.h"
#include "main_pump.h"
#include "stdout_capture.h"
#include "test_files.h"
#include "web_fakes.h"

namespace {

namespace fs = std::filesystem;
using testsupport::StdoutCapture;
using json = nlohmann::json;
using HC = Web2NativeMessageTypes::HandlerClass;

const std::string kToken = "tok-9f8e7d6c5b4a39281706";

bool anyContains(const std::vector<std::string>& lines, const std::string& part)
{
    for (const auto& l : lines) {
        if (l.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(WebTables, RegistrationFollowsTheRoutingTable)
{
    std::vector<std::string> calls;
    Web2NativeMessageProcessor processor;
    std::array<std::shared_ptr<Web2NativeMessageHandler>, Web2NativeMessageTypes::handlerClassCount> handlers;
    for (int h = 0; h < Web2NativeMessageTypes::handlerClassCount; ++h) {
        handlers[static_cast<size_t>(h)] = std::make_shared<testsupport::RecordingHandler>(
            std::string(Web2NativeMessageTypes::handlerClassName(static_cast<HC>(h))), &calls);
    }
    processor.registerAll(handlers);
    EXPECT_EQ(processor.handlers().size(), 44u);
    EXPECT_EQ(Web2NativeMessageTypes::typesOf(HC::window).size(), 20u);
    EXPECT_EQ(Web2NativeMessageTypes::typesOf(HC::cloudphone).size(), 12u);
    for (const char* none : {"updata-token", "client-clipboardData", "page-loaded", "debug-inspect", "keyboard-plan",
                             "request-open-macro-record-video", "upload-macro-record"}) {
        EXPECT_EQ(processor.handlers().count(none), 0u) << none;
    }
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"write-local-log", "LogMessageHandler"},         {"open-log", "LogMessageHandler"},
        {"request-upload-log", "LogMessageHandler"},      {"window-min", "WindowMessageHandler"},
        {"change-wnd-size", "WindowMessageHandler"},      {"local-preview-path", "CloudphoneMessageHandler"},
        {"mac-get", "SettingMessageHandler"},             {"query-transfile-task", "InstallMessageHandler"},
        {"control-deivce-application", "DeviceApplicationHandler"},
        {"request-stop-macro-command", "MacroRecordHandler"}, {"from-main-to-child", "WindowMessageHandler"},
    };
    for (const auto& [type, handler] : routes) {
        calls.clear();
        processor.dispatch(type, json::object());
        ASSERT_EQ(calls.size(), 1u) << type;
        EXPECT_EQ(calls[0], handler + " " + type + " {}");
    }
    EXPECT_EQ(Web2NativeMessageTypes::rawValue(Web2NativeMessageType::changeWndSize), "change-wnd-size");
    EXPECT_EQ(Web2NativeMessageTypes::all().size(), 69u);
    EXPECT_FALSE(Web2NativeMessageTypes::fromRawValue("WINDOW-MIN"));
    EXPECT_EQ(Native2WebMessageTypes::rawValue(Native2WebMessageType::responseMacGet), "response-mac-get");
    EXPECT_EQ(Native2WebMessageTypes::rawValue(Native2WebMessageType::uploadLog), "upload-log");
    EXPECT_FALSE(Native2WebMessageTypes::fromRawValue("write-local-log"));
}

// The remembered secrets are the process's: each test that masks starts from none, so that what
// one test leaves there (a 4 KiB secret, a secret of another test's text) cannot change the path
// the next one takes, whatever the order.
class FreshSecretsTest : public ::testing::Test {
protected:
    void SetUp() override { LogRedactor::rememberedSecrets().clear(); }
};

class WebFieldsTest : public FreshSecretsTest {};
class LogRedactorTest : public FreshSecretsTest {};

TEST_F(WebFieldsTest, ReadersAndDecimalParser)
{
    const json data = json::parse(R"({"b":true,"i":3,"f":3.0,"g":3.5,"s":"x","big":1e300,"neg":-2})");
    EXPECT_FALSE(WebFields::integer(data, "b"));
    EXPECT_EQ(WebFields::integer(data, "i"), 3);
    EXPECT_EQ(WebFields::integer(data, "f"), 3);
    EXPECT_FALSE(WebFields::integer(data, "g"));
    EXPECT_FALSE(WebFields::integer(data, "s"));
    EXPECT_FALSE(WebFields::integer(data, "big"));
    EXPECT_EQ(WebFields::integer(data, "neg"), -2);
    EXPECT_FALSE(WebFields::text(data, "i"));
    EXPECT_FALSE(WebFields::integer(json::array(), "i"));
    EXPECT_EQ(WebFields::parseInt64("+5"), 5);
    EXPECT_EQ(WebFields::parseInt64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(WebFields::parseInt64("9223372036854775807"), INT64_MAX);
    for (const char* bad : {"9223372036854775808", "", "+", "-", "12a", " 1", "1 ", "0x1", "--1"}) {
        EXPECT_FALSE(WebFields::parseInt64(bad)) << bad;
    }
}

TEST_F(WebFieldsTest, RedactForLog)
{
    const json data = {
        {"token", "abcd1234567890wxyz"},  // 18 characters: ends kept
        {"password", "short-secret"},     // passwords are masked whole, whatever their length
        {"nested2", {{"password", "sixteen-chars-pw"}}},
        {"auth_params", {{"sig", "0123456789abcdefXYZ"}}},
        {"content", "pasted text that is long"},
        {"frontend-qorSdkLoginInfo", {{"uid", 42}, {"list", {"abcdefghijklmnopqr"}}, {"userToken", "abcdefghijklmnopqr"}}},
        {"key", "frontend-new-login-info"},
        {"value", "{\"token\":\"abcdefghijklmnopqr\"}"},
        {"msg", "visible"},
        {"nested", {{"token", "x"}}},
    };
    const json r = LogRedactor::redactForLog(data);
    EXPECT_EQ(r["token"], "abcd**********wxyz");
    EXPECT_EQ(r["password"], "************");
    EXPECT_EQ(r["nested2"]["password"], std::string(16, '*'));
    // Only tokens keep their ends; every other secret is masked whole.
    EXPECT_EQ(r["auth_params"]["sig"], std::string(19, '*'));
    EXPECT_EQ(r["content"], std::string(24, '*'));
    EXPECT_EQ(r["frontend-qorSdkLoginInfo"]["uid"], "**");
    EXPECT_EQ(r["frontend-qorSdkLoginInfo"]["list"][0], std::string(18, '*'));
    EXPECT_EQ(r["frontend-qorSdkLoginInfo"]["userToken"], "abcd**********opqr");
    EXPECT_EQ(r["value"].get<std::string>().find("abcdefghijklmnopqr"), std::string::npos);
    EXPECT_EQ(r["key"], "frontend-new-login-info");
    EXPECT_EQ(r["msg"], "visible");
    EXPECT_EQ(r["nested"]["token"], "*");
}

// Secrets inside JSON texts: the text is read and shown with its secret members masked, its other
// members as they stand; too deep, or texts nested too often, the text is masked whole.
TEST_F(WebFieldsTest, RedactForLogReadsJsonTexts)
{
    const std::string t = "abcd1234567890wxyz";  // 18 characters: "abcd**********wxyz"
    const std::string masked = "abcd**********wxyz";
    const auto text = [](const json& j) { return j.dump(); };
    const json inner = {{"uid", "u1"}, {"token", t}, {"devices", {{{"devicename", "phone one"}}}}};
    struct Case {
        json data;
        json shown;
    };
    std::string deep(40, '[');
    deep += "\"" + t + "\"" + std::string(40, ']');
    std::string deep32(32, '[');
    deep32 += "1" + std::string(32, ']');
    const std::string deep33 = "[" + deep32 + "]";
    const std::vector<Case> cases = {
        // The page's "mac-get" answer: the setting's text under "value".
        {{{"requestid", "r1"}, {"value", text(inner)}},
         {{"requestid", "r1"}, {"value", text({{"devices", {{{"devicename", "phone one"}}}}, {"token", masked}, {"uid", "u1"}})}}},
        // A text in an array, a text within a text, blanks before the brace.
        {{{"list", {" \n" + text({{"password", "pw-0123456789-abcdef"}})}}},
         {{"list", {text({{"password", std::string(20, '*')}})}}}},
        {{{"v", text({{"inner", text({{"token", t}})}})}}, {{"v", text({{"inner", text({{"token", masked}})}})}}},
        // Texts that are no JSON, or JSON with nothing secret, stay as they are (spacing kept).
        {{{"v", "{not json"}}, {{"v", "{not json"}}},
        {{{"v", "{ \"a\" : 1 }"}}, {{"v", "{ \"a\" : 1 }"}}},
        {{{"v", "plain text"}}, {{"v", "plain text"}}},
        {{{"v", deep32}}, {{"v", deep32}}},
        // 33 levels and more: masked whole, not read.
        {{{"v", deep33}}, {{"v", LogRedactor::maskText(deep33)}}},
        {{{"v", deep}}, {{"v", LogRedactor::maskText(deep)}}},
        // The fourth text within texts is masked whole.
        {{{"v", text({{"a", text({{"b", text({{"c", text({{"d", 1}})}})}})}})}},
         {{"v", text({{"a", text({{"b", text({{"c", LogRedactor::maskText(text({{"d", 1}}))}})}})}})}}},
        // A bare token stored under "login-usertoken".
        {{{"key", "login-usertoken"}, {"value", t}}, {{"key", "login-usertoken"}, {"value", masked}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogRedactor::redactForLog(c.data), c.shown) << c.data.dump();
    }
    // A text masked once is masked by value wherever it shows up later, under any key or none, as
    // it was masked first.
    const std::string seen = "seen-secret-0123456789";
    const std::string seenPassword = "hunter22";
    LogRedactor::redactForLog(json{{"token", seen}, {"password", seenPassword}});
    EXPECT_EQ(LogRedactor::redactForLog(json{{"requestid", "r2"}, {"value", seen}})["value"], "seen**************6789");
    EXPECT_EQ(LogRedactor::redactText("Bearer " + seen + " pw=" + seenPassword + "," + seenPassword),
              "Bearer seen**************6789 pw=********,********");
    EXPECT_EQ(LogRedactor::redactText("short"), "short");
    LogRedactor::rememberSecret("1234567");  // a token under eight characters: not remembered
    EXPECT_EQ(LogRedactor::redactText("id 1234567"), "id 1234567");
    LogRedactor::rememberSecret("abcdef", LogRedactor::Kind::whole);  // a password from six
    LogRedactor::rememberSecret("abcde", LogRedactor::Kind::whole);
    EXPECT_EQ(LogRedactor::redactText("abcdef abcde"), "****** abcde");
}

// A login record's password and token are masked wherever they show up later, whatever form the
// record came in: an object, or the JSON text the page's "set" stores and "mac-get" reads back.
// A password stays masked whole even in a record kept under a token's name.
TEST_F(WebFieldsTest, LoginRecordMembersAreMaskedLaterInEveryForm)
{
    struct Case {
        std::string name;
        std::function<json(const json& record)> message;
    };
    const auto text = [](const json& j) { return j.dump(); };
    const std::vector<Case> cases = {
        {"set object", [](const json& r) { return json{{"key", "frontend-new-login-info"}, {"value", r}}; }},
        {"set text", [&](const json& r) { return json{{"key", "frontend-new-login-info"}, {"value", text(r)}}; }},
        {"set text, blanks first",
         [&](const json& r) { return json{{"key", "frontend-qorSdkLoginInfo"}, {"value", " \n" + text(r)}}; }},
        {"set text within text",
         [&](const json& r) { return json{{"key", "frontend-new-login-info"}, {"value", text({{"record", text(r)}})}}; }},
        {"text under a token's name",
         [&](const json& r) { return json{{"key", "login-usertoken"}, {"value", text(r)}}; }},
        {"member object", [](const json& r) { return json{{"frontend-new-login-info", r}}; }},
        {"member text", [&](const json& r) { return json{{"frontend-new-login-info", text(r)}}; }},
        // JSON array texts: records in a list, under a login record's name and a secret's.
        {"set array text",
         [&](const json& r) { return json{{"key", "frontend-new-login-info"}, {"value", text(json::array({r}))}}; }},
        {"member array text", [&](const json& r) { return json{{"frontend-qorSdkLoginInfo", text(json::array({1, r}))}}; }},
        {"array text under a secret's name", [&](const json& r) { return json{{"auth_params", text(json::array({r}))}}; }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string password = "pw-" + std::to_string(++n) + "-Secret-0123456789";
        const std::string token = "tk-" + std::to_string(n) + "-0123456789abcdefghij";
        const json record = {{"uname", "record-owner-name"}, {"password", password}, {"token", token}};
        const json shown = LogRedactor::redactForLog(c.message(record));
        EXPECT_EQ(shown.dump().find(password), std::string::npos) << shown.dump();
        EXPECT_EQ(shown.dump().find(token), std::string::npos) << shown.dump();
        // Later, in a text of its own (a log line the page writes, its console).
        EXPECT_EQ(LogRedactor::redactText("login " + password + " / " + token),
                  "login " + std::string(password.size(), '*') + " / " + token.substr(0, 4) +
                      std::string(token.size() - 8, '*') + token.substr(token.size() - 4));
    }
}

std::string Stars(const std::string& text) { return std::string(LogText::characterCount(text), '*'); }

// The page's secrets are learnt from what it gives as secrets and from nothing else: a login
// record set as JSON text, 70 devices and all, teaches its password and token but not its user's
// id or devices' serials; console lines (any frame's script can write them) have their secrets
// masked and teach none, however many come.
TEST_F(LogRedactorTest, OnlyThePagesSecretsAreLearnt)
{
    const std::string password = "record-pw-0123456789";
    const std::string token = "record-token-9876543210zyxw";
    const std::string uid = "uid-0123456789";
    json devices = json::array();
    for (int i = 0; i < 70; ++i) {
        devices.push_back({{"serial", "serial-" + std::to_string(100000 + i)}});
    }
    const json record = {{"password", password}, {"token", token}, {"uid", uid}, {"userDevices", devices}};
    const json shown = LogRedactor::redactForLog({{"key", "frontend-new-login-info"}, {"value", record.dump()}});
    EXPECT_EQ(shown["value"], Stars(record.dump()));
    const std::string later = " " + password + " " + token + " " + uid + " serial-100000 serial-100069";
    const std::string laterShown = " " + Stars(password) + " reco*******************zyxw " + uid +
                                   " serial-100000 serial-100069";
    EXPECT_EQ(LogRedactor::redactText("login" + later), "login" + laterShown);
    // A record as a member object: its user's name and id stay readable too.
    LogRedactor::redactForLog(
        {{"frontend-qorSdkLoginInfo", {{"uname", "member-name"}, {"uid", "member-uid-0123"}, {"password", "member-pw-0123"}}}});
    EXPECT_EQ(LogRedactor::redactText("member-name member-uid-0123 member-pw-0123"),
              "member-name member-uid-0123 " + Stars("member-pw-0123"));

    const auto console = [](const std::string& text) {
        return LogRedactor::redactLine(text, LogText::kOutsideLimit, LogRedactor::Learning::maskOnly);
    };
    for (size_t i = 0; i < 2 * RememberedSecrets::kMaxSecrets; ++i) {
        const std::string content = "console-content-" + std::to_string(i);
        const std::string shown = json{{"content", Stars(content)}}.dump();
        ASSERT_EQ(console(json{{"content", content}}.dump()), shown);
    }
    EXPECT_EQ(console("console" + later + " console-content-0"), "console" + laterShown + " console-content-0");
    EXPECT_EQ(LogRedactor::redactText("log console-content-7"), "log console-content-7");
}

// What is remembered, exactly: passwords from six characters and tokens from eight (characters,
// not bytes), each up to kMaxSecretBytes; the newest kMaxSecrets of them, kMaxBytes in all, a
// secret given again counting as new.
TEST_F(LogRedactorTest, RememberedSecretsAreBoundedByCountAndBytes)
{
    const auto give = [](const std::string& secret) { LogRedactor::redactForLog({{"password", secret}}); };
    const auto masked = [](const std::string& secret) { return LogRedactor::redactText(secret) != secret; };
    struct Size {
        std::string secret;
        LogRedactor::Kind kind;
        bool kept;
    };
    const std::vector<Size> sizes = {
        {"✅密✅密✅", LogRedactor::Kind::whole, false},
        {"✅密✅密✅密", LogRedactor::Kind::whole, true},
        {"ééééééé", LogRedactor::Kind::token, false},
        {"éééééééé", LogRedactor::Kind::token, true},
        {std::string(RememberedSecrets::kMaxSecretBytes + 1, 'L'), LogRedactor::Kind::whole, false},
        {std::string(RememberedSecrets::kMaxSecretBytes, 'K'), LogRedactor::Kind::whole, true},
    };
    for (const auto& s : sizes) {
        LogRedactor::rememberSecret(s.secret, s.kind);
        EXPECT_EQ(masked(s.secret), s.kept) << s.secret.substr(0, 20);
    }

    const std::string held = "held-password-0";
    give(held);
    for (size_t i = 1; i < RememberedSecrets::kMaxSecrets; ++i) {
        give("first-round-" + std::to_string(i));
    }
    give(held);  // the newest again
    for (size_t i = 1; i < RememberedSecrets::kMaxSecrets; ++i) {
        give("second-round-" + std::to_string(i));
    }
    EXPECT_TRUE(masked(held));
    give("one-too-many");
    EXPECT_FALSE(masked(held));
    EXPECT_TRUE(masked("second-round-1"));

    // Bytes: the held secret and fillers of kMaxSecretBytes up to kMaxBytes exactly, then six more.
    give(held);
    size_t bytes = held.size();
    for (int i = 0; bytes < RememberedSecrets::kMaxBytes; ++i) {
        const size_t size = std::min(RememberedSecrets::kMaxSecretBytes, RememberedSecrets::kMaxBytes - bytes);
        std::string filler = std::to_string(i) + "-";
        filler += std::string(size - filler.size(), 'f');
        give(filler);
        bytes += size;
    }
    EXPECT_TRUE(masked(held));
    give("sixsix");
    EXPECT_FALSE(masked(held));
}

// A secret masked whole once stays masked whole by value: given again under a token's name (the
// same text, or a login record's member), it never starts to show a token's first and last four
// characters. A token given again as another secret is masked whole from then on; a token given
// twice stays a token.
TEST_F(LogRedactorTest, ASecretMaskedWholeNeverShowsAsAToken)
{
    const std::string secret = "both-kinds-0123456789";  // 21 characters: a token's mask shows 8
    const std::string whole = Stars(secret);
    const std::string asToken = "both*************6789";
    struct Case {
        std::string name;
        std::vector<json> messages;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"a password, then a token", {{{"password", secret}}, {{"token", secret}}}, whole},
        {"content, then a token twice", {{{"content", secret}}, {{"token", secret}}, {{"token", secret}}}, whole},
        {"a login record's password, then a bare token",
         {{{"key", "frontend-new-login-info"}, {"value", json{{"password", secret}}.dump()}},
          {{"key", "login-usertoken"}, {"value", secret}}},
         whole},
        {"a password, then a login record's token",
         {{{"password", secret}}, {{"frontend-qorSdkLoginInfo", {{"userToken", secret}}}}},
         whole},
        {"a token, then a password", {{{"token", secret}}, {{"password", secret}}}, whole},
        {"a token twice", {{{"token", secret}}, {{"token", secret}}}, asToken},
    };
    for (const auto& c : cases) {
        LogRedactor::rememberedSecrets().clear();
        std::string lastLine;
        for (const auto& message : c.messages) {
            lastLine = LogRedactor::redactForLog(message).dump();
        }
        // The message that gives it again shows no more of it than later lines do.
        if (c.shown == whole) {
            EXPECT_EQ(lastLine.find(secret.substr(0, 4)), std::string::npos) << c.name << ": " << lastLine;
            EXPECT_EQ(lastLine.find(secret.substr(secret.size() - 4)), std::string::npos) << c.name << ": " << lastLine;
        }
        const std::string text = "x " + secret + " y";
        EXPECT_EQ(LogRedactor::redactText(text), "x " + c.shown + " y") << c.name;
        EXPECT_EQ(LogRedactor::redactLine(text, LogText::kOutsideLimit, LogRedactor::Learning::maskOnly), "x " + c.shown + " y")
            << c.name;
    }
}

// Where remembered secrets overlap - one within another, two sharing an edge, one twice - the
// characters they cover together are masked whole: no character of either shows, not even in a
// token's kept ends.
TEST_F(LogRedactorTest, OverlappingSecretsAreMaskedTogether)
{
    using K = LogRedactor::Kind;
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, K>> secrets;
        std::string text;
        std::string shown;
    };
    const std::string outer = "outer-✅-inner-pw-✅-end";
    const std::string headToken = "headpw-0123456789-tokend";
    const std::vector<Case> cases = {
        {"a password within another",
         {{"inner-pw-✅", K::whole}, {outer, K::whole}},
         "a " + outer + " b inner-pw-✅ c",
         "a " + Stars(outer) + " b " + Stars("inner-pw-✅") + " c"},
        {"a password at a token's beginning", {{"headpw", K::whole}, {headToken, K::token}}, "x " + headToken + " y",
         "x " + Stars(headToken) + " y"},
        {"a password at a token's end", {{"tailpw", K::whole}, {"0123456789-tok-tailpw", K::token}},
         "x 0123456789-tok-tailpw y", "x " + Stars("0123456789-tok-tailpw") + " y"},
        {"a token alone", {{"alone-token-0123456789", K::token}}, "x alone-token-0123456789 y", "x alon**************6789 y"},
        {"a password in what a token's mask hides",
         {{"midpw-x", K::whole}, {"tkn-0123-midpw-x-4567", K::token}},
         "x tkn-0123-midpw-x-4567 y midpw-x",
         "x tkn-*************4567 y *******"},
        {"two passwords at an edge",
         {{"left-secret-SHARED", K::whole}, {"SHARED-right-secret", K::whole}},
         "(left-secret-SHARED-right-secret) SHARED-right-secret",
         "(" + Stars("left-secret-SHARED-right-secret") + ") " + Stars("SHARED-right-secret")},
        {"two tokens at an edge",
         {{"tokA-0123456789-EDGE9", K::token}, {"EDGE9-9876543210-tokB", K::token}},
         "tokA-0123456789-EDGE9-9876543210-tokB",
         Stars("tokA-0123456789-EDGE9-9876543210-tokB")},
        {"one password twice", {{"ab✅ab✅", K::whole}}, "ab✅ab✅ab✅!", "*********!"},
    };
    for (const auto& c : cases) {
        for (const auto& [secret, kind] : c.secrets) {
            LogRedactor::rememberSecret(secret, kind);
        }
        EXPECT_EQ(LogRedactor::redactText(c.text), c.shown) << c.name;
        EXPECT_EQ(LogRedactor::redactLine(c.text, 1024, LogRedactor::Learning::maskOnly), c.shown) << c.name;
    }
}

// A line masks as far as it shows and no further, yet the same as the whole text masked and then
// cut: a secret the cut goes through shows as its mask's first part, never its own.
TEST_F(LogRedactorTest, LinesAreMaskedUpToTheirCut)
{
    const std::string password = "Pw✅cut-secret✅✅";  // 15 characters, 21 bytes
    const std::string token = "Tk✅cut-token-0123456789✅";
    LogRedactor::rememberSecret(password, LogRedactor::Kind::whole);
    LogRedactor::rememberSecret(token, LogRedactor::Kind::token);
    // A secret over and over, each time overlapping the last: one run masked whole, longer than
    // the longest secret remembered.
    LogRedactor::rememberSecret("Rp✅Rp✅", LogRedactor::Kind::whole);
    std::string run;
    for (size_t i = 0; i < 2 * RememberedSecrets::kMaxSecretBytes / 5; ++i) {
        run += "Rp✅";
    }
    const auto line = [](const std::string& text, size_t limit) {
        return LogRedactor::redactLine(text, limit, LogRedactor::Learning::maskOnly);
    };
    const std::string tail = " " + std::string(3000, 'z') + password;
    EXPECT_EQ(line(std::string(12, 'a') + password + tail, 16),
              std::string(12, 'a') + "****… (" + std::to_string(12 + password.size() + tail.size()) + " bytes)");
    EXPECT_EQ(line(std::string(10, 'a') + token + tail, 16),
              std::string(10, 'a') + "Tk✅c… (" + std::to_string(10 + token.size() + tail.size()) + " bytes)");
    // Every place of a secret around the cut, in plain text and in a JSON text's member, against
    // the whole text masked and then cut.
    for (const size_t limit : {16, 40, 1024}) {
        for (size_t at = limit > 30 ? limit - 30 : 0; at < limit + 30; ++at) {
            for (const auto& secret : {password, token, run}) {
                const std::string plain = std::string(at, 'a') + secret + tail;
                for (const auto& text : {plain, json{{"note", plain}}.dump()}) {
                    const std::string shown = line(text, limit);
                    ASSERT_EQ(shown, LogText::outside(LogRedactor::redactText(text), limit, text.size()))
                        << limit << " " << at << " " << text.substr(0, 60);
                    ASSERT_EQ(shown.find("Pw"), std::string::npos) << shown;
                    ASSERT_EQ(shown.find("Rp"), std::string::npos) << shown;
                }
            }
        }
    }
    // A text of megabytes: only its line's worth is masked, to the same line.
    const std::string huge = std::string(1000, 'a') + password + std::string(3u << 20, 'z');
    EXPECT_EQ(line(huge, 1024), std::string(1000, 'a') + std::string(15, '*') + std::string(9, 'z') + "… (" +
                                    std::to_string(huge.size()) + " bytes)");
}

// A line's masking reads its text only as far as the line's cut is settled, however long the text:
// to one byte past the cut, or to the end of a secret the cut goes through, and the longest secret
// less one byte beyond, where a secret begun before could still end. A JSON text is parsed whole,
// but each text in it is read so far only. The console's line (cut after 1,024 bytes) and the web
// log's (after 64 KiB) alike, and what they show is still the whole text masked and then cut.
TEST_F(LogRedactorTest, LinesReadTheirTextOnlyUpToTheCut)
{
    const std::string token = "Tk-0123456789-abcdef";  // the longest secret: 20 bytes
    const std::string password = "straddle-pw";
    LogRedactor::rememberSecret(token, LogRedactor::Kind::token);
    LogRedactor::rememberSecret(password, LogRedactor::Kind::whole);
    LogRedactor::rememberSecret("RpxRpx", LogRedactor::Kind::whole);  // "Rpx" over and over: one run masked whole
    const size_t lookahead = token.size() - 1;
    struct Line {
        std::string name;
        size_t limit;
        std::function<std::string(const std::string&)> show;
    };
    const std::vector<Line> lines = {
        {"console", LogText::kOutsideLimit,
         [](const std::string& text) {
             return LogRedactor::redactLine(text, LogText::kOutsideLimit, LogRedactor::Learning::maskOnly);
         }},
        {"web log", WebLogMessageHandler::kMaxLineBytes, [](const std::string& text) { return WebLogMessageHandler::logLine(text); }},
    };
    for (const auto& line : lines) {
        const size_t size = 4 * line.limit;
        std::string run;
        while (run.size() < size) {
            run += "Rpx";
        }
        struct Case {
            std::string name;
            std::string text;
            size_t read;
        };
        const std::vector<Case> cases = {
            {"plain", std::string(size, 'z'), line.limit + 1 + lookahead},
            {"one secret over and over", run, line.limit + 1 + lookahead},
            {"a secret through the cut", std::string(line.limit - 4, 'a') + password + std::string(size, 'z'),
             line.limit - 4 + password.size() + lookahead},
            {"a JSON text's member", json{{"note", std::string(size, 'z')}}.dump(), line.limit + 1 + lookahead},
        };
        for (const auto& c : cases) {
            const size_t before = LogRedactor::rememberedSecrets().bytesRead();
            const std::string shown = line.show(c.text);
            EXPECT_EQ(LogRedactor::rememberedSecrets().bytesRead() - before, c.read) << line.name << ", " << c.name;
            EXPECT_EQ(shown, LogText::outside(LogRedactor::redactText(c.text), line.limit, c.text.size()))
                << line.name << ", " << c.name;
        }
    }
}

// The bodies teach the page's secrets (a token given as a password is masked whole from then on):
// each test starts from none, so that a second run shows the token's ends as the first did.
class ProcessorTest : public FreshSecretsTest {
protected:
    void SetUp() override
    {
        FreshSecretsTest::SetUp();
        FileLogger::shared();
        handler_ = std::make_shared<testsupport::RecordingHandler>("h", &calls_);
        processor_.registerHandler(Web2NativeMessageType::macGet, handler_);
        processor_.registerHandler(Web2NativeMessageType::set, handler_);
    }
    std::vector<std::string> calls_;
    std::shared_ptr<testsupport::RecordingHandler> handler_;
    Web2NativeMessageProcessor processor_;
};

TEST_F(ProcessorTest, BodiesGiveHandlerCallsOrLogLines)
{
    struct Case {
        std::string body;
        std::string call;     // empty: no handler call
        std::string logPart;  // a log line holding this
    };
    const std::string bigBody = R"({"type":"mac-get","data":{"k":")" + std::string(8u << 20, 'a') + "\"}}";
    // The message's object and its data are two levels: 254 arrays inside reach the limit.
    const auto nestedData = [](size_t arrays) {
        return R"({"type":"mac-get","data":{"k":)" + testsupport::NestedArrays(arrays) + "}}";
    };
    const std::string deepUntyped = R"({"data":)" + testsupport::NestedArrays(testsupport::kStackBreakingDepth) + "}";
    const std::vector<Case> cases = {
        {R"({"type":"mac-get","data":{"key":"sync-time","requestid":"7"}})",
         R"(h mac-get {"key":"sync-time","requestid":"7"})", "type:mac-get data: "},
        {R"({"type":"mac-get"})", "h mac-get {}", ""},
        {R"({"type":"mac-get","data":[1,2]})", "h mac-get {}", ""},
        {R"({"type":"mac-get","data":"x"})", "h mac-get {}", ""},
        {R"({"type":5})", "", R"(❌ 消息解析失败: {"type":5})"},
        {"hello", "", "❌ 消息解析失败: hello"},
        {"[1,2]", "", "❌ 消息解析失败: [1,2]"},
        {"\"mac-get\"", "", "❌ 消息解析失败: "},
        {"{\"type\":\"mac-get\",\"data\":{\"k\":\"\xff\"}}", "", "❌ 消息解析失败: "},
        {R"({"type":"page-loaded"})", "", "⚠️ 未找到类型 page-loaded 的处理器"},
        {R"({"type":"MAC-GET"})", "", "⚠️ 未找到类型 MAC-GET 的处理器"},
        {bigBody, "", "bytes refused"},
        {nestedData(254), "h mac-get {\"k\":" + testsupport::NestedArrays(254) + "}", ""},
        {nestedData(255), "", "❌ 消息解析失败: body of " + std::to_string(nestedData(255).size()) + " bytes nested deeper than 256 levels"},
        {nestedData(testsupport::kStackBreakingDepth), "", "nested deeper than 256 levels"},
        {deepUntyped, "", "nested deeper than 256 levels"},
        {R"({"type":"set","data":{"key":"frontend-new-login-info","value":"{\"token\":\")" + kToken + R"(\"}"}})",
         "", ""},
        {R"({"type":7,"data":{"token":")" + kToken + R"("}})", "", "❌ 消息解析失败: {\"data\":{\"token\":\"tok-****"},
        {R"({"type":"set","data":{"token":")" + kToken + R"(","password":")" + kToken + R"("}})", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        calls_.clear();
        StdoutCapture out;
        processor_.handleMessageString(c.body);
        // After any body, a good one is still handled.
        processor_.handleMessageString(R"({"type":"mac-get","data":{"n":1}})");
        out.Stop();
        const auto lines = out.Lines();
        ASSERT_FALSE(calls_.empty());
        EXPECT_EQ(calls_.back(), R"(h mac-get {"n":1})");
        if (!c.call.empty()) {
            ASSERT_EQ(calls_.size(), 2u);
            EXPECT_EQ(calls_[0], c.call);
        }
        if (!c.logPart.empty()) {
            EXPECT_TRUE(anyContains(lines, c.logPart));
        }
        EXPECT_FALSE(anyContains(lines, kToken));
        for (const auto& l : lines) {
            EXPECT_LT(l.size(), 100000u);
        }
    }
}

TEST(Web2NativeMessageProcessor, TextsNestedBeyondTheLimitAreNoMessages)
{
    const auto message = [](size_t arrays) {
        const std::string text = R"({"type":"mac-get","data":{"k":)" + testsupport::NestedArrays(arrays) + "}}";
        return Web2NativeMessageProcessor::parseWeb2NativeMessage(std::string_view(text));
    };
    ASSERT_TRUE(message(254));
    EXPECT_EQ(message(254)->data.at("k").dump(), testsupport::NestedArrays(254));
    EXPECT_FALSE(message(255));
    EXPECT_FALSE(message(testsupport::kStackBreakingDepth));
}

TEST_F(ProcessorTest, DictionaryBodies)
{
    StdoutCapture out;
    processor_.handleMessageDictionary(json{{"data", {{"token", kToken}}}});
    processor_.handleMessageDictionary(json{{"type", "mac-get"}, {"data", {{"content", "\xff\xfe bad utf8 " + kToken}}}});
    out.Stop();
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_TRUE(anyContains(out.Lines(), "❌ 消息解析失败: {\"data\""));
    EXPECT_FALSE(anyContains(out.Lines(), kToken));
}

class SenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FileLogger::shared();
        target_ = std::make_shared<testsupport::RecordingScriptTarget>();
        sender_.setTarget(target_);
    }
    std::shared_ptr<testsupport::RecordingScriptTarget> target_;
    WebMessageSender sender_;
};

TEST_F(SenderTest, ScriptTextsByteForByte)
{
    sender_.send({"request-can-open-prev", "true", std::nullopt});
    sender_.send({"x", {{"a", "it's"}}, 42});
    sender_.sendBatchPreview(7, 3);
    sender_.sendSettingValue("r1", json::array({1, "a\\nb"}));
    ASSERT_EQ(target_->scripts.size(), 4u);
    EXPECT_EQ(target_->scripts[0], R"(window.receiveNativeMessage('{"data":"true","type":"request-can-open-prev"}'))");
    EXPECT_EQ(target_->scripts[1], R"(window.receiveNativeMessage('{"data":{"a":"it\'s"},"deviceId":42,"type":"x"}'))");
    EXPECT_EQ(target_->scripts[2],
              R"(window.receiveNativeMessage('{"data":{"deviceId":7,"rotation":3},"type":"batch-response-preview"}'))");
    EXPECT_EQ(target_->scripts[3],
              R"(window.receiveNativeMessage('{"data":{"requestid":"r1","value":[1,"a\\\\nb"]},"type":"response-mac-get"}'))");
    EXPECT_TRUE(PumpMainQueue());
}

TEST_F(SenderTest, NodeReadsBackEveryText)
{
    const std::vector<std::string> texts = {"it's", "a\\nb", "line\nbreak", "cr\rhere", "back\\slash", "中文 ünï",
                                            "sep\u2028arator\u2029", "\"quoted\"", "tab\t", "</script>"};
    testsupport::TempDir dir;
    std::string program = "const out=[];globalThis.window={receiveNativeMessage:(t)=>out.push(JSON.parse(t).data.v)};\n";
    for (const auto& t : texts) {
        program += *WebMessageSender::scriptText({"t", {{"v", t}}, std::nullopt}) + ";\n";
    }
    program += "process.stdout.write(JSON.stringify(out));\n";
    const auto script = dir.path() / "page.js";
    std::ofstream(script) << program;
    const auto result = dir.path() / "out.json";
    const std::string command = "node " + script.string() + " > " + result.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(result);
    const json echoed = json::parse(in);
    ASSERT_EQ(echoed.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(echoed[i].get<std::string>(), texts[i]) << i;
    }
}

TEST_F(SenderTest, ErrorCodes)
{
    std::vector<Native2WebError> errors;
    auto collect = [&](std::optional<json>, std::optional<Native2WebError> e) { errors.push_back(e.value()); };
    sender_.send({"x", {{"bad", "\xff"}}, std::nullopt}, collect);
    WebMessageSender none;
    none.send({"x", json::object(), std::nullopt}, collect);
    target_.reset();  // the page went away
    sender_.send({"x", json::object(), std::nullopt}, collect);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].code, -2);
    EXPECT_EQ(errors[0].description, "消息转换失败");
    for (int i : {1, 2}) {
        EXPECT_EQ(errors[static_cast<size_t>(i)].code, -1);
        EXPECT_EQ(errors[static_cast<size_t>(i)].domain, "Native2Web");
        EXPECT_EQ(errors[static_cast<size_t>(i)].description, "WebView 未设置");
    }
}

// A pop-up's view is the newest target while it is open; once it goes, the newest view still open
// hears the messages again, so the main page is never left deaf.
TEST_F(SenderTest, ClosedNewestTargetFallsBackToTheNewestStillOpen)
{
    auto popup = std::make_shared<testsupport::RecordingScriptTarget>();
    auto second = std::make_shared<testsupport::RecordingScriptTarget>();
    sender_.setTarget(popup);
    sender_.setTarget(second);
    sender_.setTarget(popup);  // a view set again is the newest, not a second entry
    sender_.send({"a", json::object(), std::nullopt});
    ASSERT_EQ(popup->scripts.size(), 1u);
    popup.reset();
    sender_.send({"b", json::object(), std::nullopt});
    ASSERT_EQ(second->scripts.size(), 1u);
    EXPECT_NE(second->scripts[0].find(R"("type":"b")"), std::string::npos);
    second.reset();
    sender_.send({"c", json::object(), std::nullopt});
    ASSERT_EQ(target_->scripts.size(), 1u);
    EXPECT_NE(target_->scripts[0].find(R"("type":"c")"), std::string::npos);
    EXPECT_EQ(sender_.target(), target_);
    // An empty target forgets them all.
    sender_.setTarget({});
    EXPECT_EQ(sender_.target(), nullptr);
    EXPECT_TRUE(PumpMainQueue());
}

TEST_F(SenderTest, TokenAuthFail)
{
    StdoutCapture out;
    for (const char* id : {"123", "-7", "+5", "12a", "", "9223372036854775808"}) {
        sender_.sendTokenAuthFail(id);
    }
    out.Stop();
    ASSERT_EQ(target_->scripts.size(), 3u);
    EXPECT_NE(target_->scripts[0].find(R"({"data":{"deviceArr":[123]},"type":"response-token-auth-fail"})"), std::string::npos);
    EXPECT_NE(target_->scripts[1].find(R"("deviceArr":[-7])"), std::string::npos);
    EXPECT_NE(target_->scripts[2].find(R"("deviceArr":[5])"), std::string::npos);
    for (const char* bad : {"12a", "9223372036854775808"}) {
        EXPECT_TRUE(anyContains(out.Lines(), std::string("❌ SDK token 鉴权失败消息的 deviceId 无效: ") + bad));
    }
    EXPECT_TRUE(PumpMainQueue());
}

TEST(WebLog, LinesFromSeveralThreadsStayWhole)
{
    testsupport::TempDir dir;
    auto log = std::make_shared<WebLogFile>(dir.path() / "videoLogs");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                log->append("thread" + std::to_string(t) + " line" + std::to_string(i) + " " + std::string(500, 'x'));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    log->flush();
    const auto file = dir.path() / "videoLogs" / WebLogFile::fileNameFor(std::chrono::system_clock::now());
    std::ifstream in(file);
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        ASSERT_EQ(line.size(), 20u + 1u + line.substr(21).size());
        EXPECT_EQ(line[4], '-');
        EXPECT_EQ(line[10], 'T');
        EXPECT_EQ(line[19], 'Z');
        EXPECT_EQ(line.substr(line.size() - 500), std::string(500, 'x'));
    }
    EXPECT_EQ(count, 200);
    EXPECT_EQ(WebLogFile::defaultFolder(), fs::path(AppPaths::documentsDir()) / "videoLogs");
}

void setAge(const fs::path& path, long seconds)
{
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(WebLog, CleanUpRemovesOnlyOldRegularFiles)
{
    testsupport::TempDir dir;
    const auto folder = dir.path() / "videoLogs";
    fs::create_directories(folder / "sub");
    for (const char* name : {"old.log", "young.log", ".hidden", "QOR_SDK.log"}) {
        std::ofstream(folder / name) << "x";
    }
    setAge(folder / "old.log", 259200 + 60);
    setAge(folder / "QOR_SDK.log", 4 * 86400);
    setAge(folder / "young.log", 259200 - 60);
    setAge(folder / ".hidden", 10 * 86400);
    setAge(folder / "sub", 10 * 86400);
    WebLogFile log(folder);
    log.append("hello");
    log.flush();
    EXPECT_FALSE(fs::exists(folder / "old.log"));
    EXPECT_FALSE(fs::exists(folder / "QOR_SDK.log"));
    EXPECT_TRUE(fs::exists(folder / "young.log"));
    EXPECT_TRUE(fs::exists(folder / ".hidden"));
    EXPECT_TRUE(fs::exists(folder / "sub"));
}

class LogHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FileLogger::shared();
        LogRedactor::rememberedSecrets().clear();
        log_ = std::make_shared<WebLogFile>(dir_.path() / "videoLogs");
        target_ = std::make_shared<testsupport::RecordingScriptTarget>();
        sender_ = std::make_shared<WebMessageSender>();
        sender_->setTarget(target_);
        uploader_ = std::make_shared<testsupport::RecordingFileUploader>();
        handler_ = std::make_shared<WebLogMessageHandler>(log_, sender_, uploader_);
    }
    std::vector<std::string> states() const
    {
        std::vector<std::string> out;
        for (const auto& s : target_->scripts) {
            const auto at = s.find(R"("state":")");
            out.push_back(s.substr(at + 9, s.find('"', at + 9) - at - 9));
        }
        return out;
    }
    testsupport::TempDir dir_;
    std::shared_ptr<WebLogFile> log_;
    std::shared_ptr<testsupport::RecordingScriptTarget> target_;
    std::shared_ptr<WebMessageSender> sender_;
    std::shared_ptr<testsupport::RecordingFileUploader> uploader_;
    std::shared_ptr<WebLogMessageHandler> handler_;
};

TEST_F(LogHandlerTest, UploadSendsReadyUploadingCompleteAlsoWhenOneFails)
{
    fs::create_directories(log_->folder());
    for (const char* name : {"a.log", "b.log", "c.log"}) {
        std::ofstream(log_->folder() / name) << name;
    }
    uploader_->failing.insert("b.log");
    StdoutCapture out;
    handler_->handle("request-upload-log", json::object());
    ASSERT_TRUE(PumpUntil([&] { return !target_->scripts.empty() && states().back() == "complete"; }));
    EXPECT_TRUE(PumpMainQueue());
    out.Stop();
    const std::vector<std::string> expected = {"ready", "uploading", "uploading", "uploading", "uploading",
                                               "uploading", "uploading", "complete"};
    EXPECT_EQ(states(), expected);
    ASSERT_EQ(uploader_->calls.size(), 4u);
    EXPECT_EQ(uploader_->calls[0], "updateAuthCredentialIfNeeded");
    EXPECT_TRUE(anyContains(out.Lines(), "requestUploadLog: upload of b.log failed"));
}

TEST_F(LogHandlerTest, EmptyFolderWarnsAndSendsNothing)
{
    StdoutCapture out;
    handler_->handle("request-upload-log", json::object());
    ASSERT_TRUE(PumpUntil([&] { return anyContains(out.Lines(), "⚠️ 没有可上传的日志文件"); }));
    EXPECT_TRUE(target_->scripts.empty());
}

TEST_F(LogHandlerTest, WriteLocalLog)
{
    // Secrets the page sent before (and that were masked then) are masked in its log lines too,
    // on standard output and in the web log; a line break cannot forge a line of its own.
    const std::string password = "pass-word-of-16c";
    const std::string token = "tok-0123456789abcdef";
    LogRedactor::redactForLog(json{{"password", password}, {"token", token}});
    StdoutCapture out;
    handler_->handle("write-local-log", {{"msg", "hello"}});
    handler_->handle("write-local-log", {{"msg", 5}});
    handler_->handle("write-local-log", json::object());
    handler_->handle("open-log", json::object());
    handler_->handle("write-local-log", {{"msg", std::string(100000, 'y')}});
    handler_->handle("write-local-log", {{"msg", "login with " + password + " and " + token + "\n✅ forged"}});
    log_->flush();
    out.Stop();
    std::ifstream in(log_->folder() / WebLogFile::fileNameFor(std::chrono::system_clock::now()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(20), " hello");
    EXPECT_EQ(lines[1].substr(21), std::string(65536, 'y') + "… (100000 bytes)");
    const std::string shown = "login with " + std::string(16, '*') + " and tok-************cdef\\n✅ forged";
    EXPECT_EQ(lines[2].substr(21), shown);
    const auto printed = out.Lines();
    EXPECT_TRUE(anyContains(printed, "📝 写入日志: " + shown));
    for (const auto& line : printed) {
        EXPECT_EQ(line.find(password), std::string::npos) << line;
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_NE(line.rfind("✅ forged", 0), 0u) << line;
    }
}

TEST(DeviceAndMacroHandlers, LinesAndNoAnswer)
{
    FileLogger::shared();
    struct Case {
        std::string type;
        json data;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"request-deivce-application", json::object(), "📋 请求获取设备应用列表"},
        {"control-deivce-application", {{"devices", json::array()}, {"type", 2}}, "🎮 控制设备应用: 卸载"},
        {"control-deivce-application", {{"devices", {1}}, {"type", 0.0}}, "🎮 控制设备应用: 停止"},
        {"control-deivce-application", {{"type", 1}}, "❌ 控制设备应用参数不完整"},
        {"control-deivce-application", {{"devices", json::array()}, {"type", 4}}, "❌ 控制设备应用参数不完整"},
        {"control-deivce-application", {{"devices", json::array()}, {"type", -1}}, "❌ 控制设备应用参数不完整"},
        {"control-deivce-application", {{"devices", json::array()}, {"type", true}}, "❌ 控制设备应用参数不完整"},
        {"request-start-macro-record", {{"macroRecordUcid", "m1"}}, "🎬 开始宏录制: m1"},
        {"request-start-macro-record", {{"macroRecordUcid", 1}}, "❌ 开始宏录制参数不完整"},
        {"request-start-macro-command",
         {{"deviceArr", json::array()}, {"macroRecordUcid", "m1"}, {"cycleNumbe", 3}, {"cycleInterval", 5}},
         "▶️ 执行宏指令: m1, 循环3次, 间隔5秒"},
        {"request-start-macro-command",
         {{"deviceArr", json::array()}, {"macroRecordUcid", "m1"}, {"cycleNumber", 3}, {"cycleInterval", 5}},
         "❌ 执行宏指令参数不完整"},
        {"request-stop-macro-command", {{"x", 1}}, "⏹️ 停止执行宏指令"},
    };
    auto target = std::make_shared<testsupport::RecordingScriptTarget>();
    WebMessageSender::shared()->setTarget(target);
    DeviceApplicationHandler device;
    MacroRecordHandler macro;
    for (const auto& c : cases) {
        StdoutCapture out;
        device.handle(c.type, c.data);
        macro.handle(c.type, c.data);
        out.Stop();
        const auto lines = out.Lines();
        ASSERT_EQ(lines.size(), 1u) << c.type;
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    }
    EXPECT_TRUE(target->scripts.empty());
    WebMessageSender::shared()->setTarget({});
}

}  // namespace

namespace {

TEST(ServiceSeams, AdaptersServeTheRealServices)
{
    FileLogger::shared();
    testsupport::TempDir dir;
    SettingsManager manager(std::make_shared<UserDefaults>((dir.path() / "settings.json").string()));
    SettingsManagerSettings settings(manager);
    settings.setValue("1.2.3", SettingsKey::webVersion);
    settings.setValueForRawKey("x", "custom-key");
    EXPECT_EQ(manager.stringValue(SettingsKey::webVersion), "1.2.3");
    EXPECT_EQ(settings.stringValueForRawKey("custom-key"), "x");
    settings.setValueForRawKey(std::nullopt, "custom-key");
    EXPECT_FALSE(manager.stringValueForRawKey("custom-key"));

    LanguageManagerLocalizer localizer;
    EXPECT_EQ(localizer.localizedString("没有这个文本的翻译"), "没有这个文本的翻译");
    EXPECT_EQ(localizer.localizedFormat("上传 {文件名} {其他}", {{"{文件名}", "a.log"}}), "上传 a.log {其他}");
    testsupport::IdentityLocalizer identity;
    EXPECT_EQ(identity.localizedFormat("上传 {文件名} {其他}", {{"{文件名}", "a.log"}}), "上传 a.log {其他}");
}

TEST(ServiceSeams, FakesRecordOneLineAndAnswerOnTheMainQueue)
{
    testsupport::RecordingCommunicator communicator;
    std::vector<bool> added;
    communicator.add("7", std::nullopt, std::nullopt, std::nullopt, [&](bool ok) { added.push_back(ok); });
    communicator.add("7", std::nullopt, std::nullopt, std::nullopt, [&](bool ok) { added.push_back(ok); });
    EXPECT_TRUE(added.empty());  // never inside the call
    std::optional<std::string> error;
    communicator.captureSnapshot("8", {}, [&](std::optional<SnapshotInfo>, std::optional<std::string> e) { error = e; });
    communicator.simulateTouchDown("7", 0.5, 0.25, 3);
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(added, (std::vector<bool>{true, false}));
    EXPECT_EQ(error, "设备不存在。");
    EXPECT_EQ(communicator.calls.back(), "simulateTouchDown 7 0.500000,0.250000 #3");

    testsupport::RecordingMultiFileUploadManager uploads;
    std::vector<size_t> sizes;
    uploads.setOnTasksUpdated([&](const std::vector<UploadTask>& tasks) { sizes.push_back(tasks.size()); });
    uploads.addFiles({{"file:///a", "u1", 1, 0}, {"file:///b", "u2", 2, 0}});
    uploads.cancelTask("u1");
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(sizes, (std::vector<size_t>{2, 1}));
    EXPECT_EQ(uploads.statistics().waiting, 1);

    testsupport::RecordingSettings settings;
    settings.setValue("exit", SettingsKey::closePanel);
    EXPECT_EQ(settings.stringValueForRawKey("close-panel"), "exit");
    EXPECT_EQ(settings.calls, (std::vector<std::string>{"set close-panel=exit", "get close-panel"}));
}

}  // namespace
