// The crash-report client: a helper program (crash_capture_helper) crashes in each way the client
// catches and the report it leaves is read here; then the helper, started again, sends what is
// stored to the backend simulator's ingest, which checks the envelope on its own terms. Stacks are
// symbolised with addr2line and build ids read with readelf, not with our code.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <QProcess>
#include <QProcessEnvironment>

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CrashEventBuilder.h"
#include "CrashReportDsn.h"
#include "CrashReporter.h"
#include "RecordingCrashReportClient.h"
#include "ingest_sim.h"
#include "test_files.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::CrashReportDsn;

namespace {

struct HelperRun {
    bool crashed = false;
    int code = -1;  // the exit code, or the signal when crashed
    std::string out;
    std::string err;
};

// Every report under a folder, by file name.
std::vector<fs::path> Files(const fs::path& folder, const std::string& extension)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        if (e.path().extension() == extension) {
            out.push_back(e.path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string Tool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(60000);
    return p.readAllStandardOutput().toStdString();
}

// Function names addr2line gives for addresses of a module (each: address - image_addr +
// image_vmaddr, the address in the file), in order.
std::vector<std::string> Symbolise(const std::string& file, const std::vector<uint64_t>& addresses)
{
    QStringList args = {"-f", "-C", "-e", QString::fromStdString(file)};
    for (const uint64_t a : addresses) {
        args << QString("0x%1").arg(a, 0, 16);
    }
    const QStringList lines = QString::fromStdString(Tool("addr2line", args)).split('\n');
    std::vector<std::string> names;
    for (int i = 0; i + 1 < lines.size(); i += 2) {
        names.push_back(lines[i].toStdString());
    }
    return names;
}

uint64_t Hex(const json& text) { return std::stoull(text.get<std::string>(), nullptr, 16); }

// The names of a report's frames that lie in `file` (frames as the client stored them, innermost
// first). A signal's first frame is the faulting instruction; every other is a return address,
// looked up one byte earlier so that a call at a function's very end names its caller.
std::vector<std::string> FrameNamesIn(const json& report, const std::string& file)
{
    std::vector<uint64_t> addresses;
    for (size_t i = 0; i < report["frames"].size(); ++i) {
        const json& frame = report["frames"][i];
        const auto image = frame["image"].get<int>();
        if (image >= 0 && report["images"][image]["code_file"] == file) {
            const json& module = report["images"][image];
            const uint64_t exact = i == 0 && report["kind"] == "signal" ? 0 : 1;
            addresses.push_back(Hex(frame["addr"]) - exact - Hex(module["image_addr"]) + Hex(module["image_vmaddr"]));
        }
    }
    return Symbolise(file, addresses);
}

bool Contains(const std::vector<std::string>& names, const std::string& part)
{
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

class CrashReportTest : public ::testing::Test {
protected:
    // The crashes on purpose leave no core files behind (children inherit the limit).
    static void SetUpTestSuite()
    {
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
    }

    fs::path Folder() const { return tmp_.path() / "state/corvina/crashes"; }

    HelperRun Helper(const QStringList& args)
    {
        QProcess p;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_STATE_HOME", QString::fromStdString((tmp_.path() / "state").string()));
        // A sanitizer's own handlers would report the crash instead of letting ours see it.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") +
                                       ":handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"
                                       ":detect_leaks=0");
        p.setProcessEnvironment(env);
        p.start(CRASH_HELPER, args);
        HelperRun run;
        if (!p.waitForFinished(60000)) {
            return run;
        }
        run.crashed = p.exitStatus() == QProcess::CrashExit;
        run.code = p.exitCode();
        run.out = p.readAllStandardOutput().toStdString();
        run.err = p.readAllStandardError().toStdString();
        return run;
    }

    testsupport::TempDir tmp_;
};

}  // namespace

TEST(CrashReportDsnTest, OnlyHttpsWithKeyHostAndNumericProjectIsAccepted)
{
    const auto dsn = CrashReportDsn::parse("https://abc123@ingest.example.test:8443/42");
    ASSERT_TRUE(dsn);
    EXPECT_EQ(dsn->envelopeUrl(), "https://ingest.example.test:8443/api/42/envelope/");
    EXPECT_EQ(dsn->authHeader("c/1"), "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc123");
    const auto prefixed = CrashReportDsn::parse("https://k:legacysecret@host.test/relay/7/");
    ASSERT_TRUE(prefixed);
    EXPECT_EQ(prefixed->publicKey, "k");
    EXPECT_EQ(prefixed->envelopeUrl(), "https://host.test/relay/api/7/envelope/");
    for (const char* bad : {"", "http://k@host/1", "https://host/1", "https://k@host/", "https://k@host/abc",
                            "https://k@/1", "https://k@host:0/1", "https://k@host:99999/1", "https://k y@host/1",
                            "https://k@ho st/1", "k@host/1"}) {
        EXPECT_FALSE(CrashReportDsn::parse(bad)) << bad;
    }
}

TEST(CrashEventBuilderTest, DebugIdIsTheBuildIdAsALittleEndianGuid)
{
    // The example of the service's documentation for ELF build ids.
    EXPECT_EQ(platform::CrashEventBuilder::debugId("f1c3bcc0279865fe3058404b2831d9e64135386c"),
              "c0bcc3f1-9827-fe65-3058-404b2831d9e6");
    EXPECT_EQ(platform::CrashEventBuilder::debugId("0102"), "00000201-0000-0000-0000-000000000000");
    EXPECT_EQ(platform::CrashEventBuilder::debugId(""), "");
    EXPECT_EQ(platform::CrashEventBuilder::debugId("abc"), "");
}

TEST(CrashClientBreadcrumbs, EveryClientKeepsTheNewestHundred)
{
    RecordingCrashReportClient recording;
    recording.setTag("a", "b");
    for (int i = 0; i < 250; ++i) {
        recording.addBreadcrumb({"c", std::to_string(i), BreadcrumbLevel::info, nullptr});
    }
    ASSERT_EQ(recording.breadcrumbs.size(), 100u);
    EXPECT_EQ(recording.breadcrumbs.front().message, "150");
    EXPECT_EQ(recording.breadcrumbs.back().message, "249");
    EXPECT_EQ(recording.calls.size(), 101u);
    EXPECT_EQ(recording.calls[0], (RecordingCrashReportClient::Call{"setTag", "a", "b"}));
    EXPECT_EQ(recording.calls[1].value, "150");

    // The real client's slot: a breadcrumb too big loses its data, then its message's tail.
    const std::string big(5000, 'x');
    auto text = platform::CrashReporter::breadcrumbJson({"c", "m", BreadcrumbLevel::warning, {{"k", big}}}, 1.5);
    EXPECT_EQ(json::parse(text),
              (json{{"timestamp", 1.5}, {"type", "default"}, {"category", "c"}, {"message", "m"}, {"level", "warning"},
                    {"data", {{"truncated", true}}}}));
    text = platform::CrashReporter::breadcrumbJson({"c", big, BreadcrumbLevel::error, nullptr}, 2);
    EXPECT_LE(text.size(), 2048u);
    EXPECT_EQ(json::parse(text)["message"], big.substr(0, 1024));
}

// Each way of dying leaves exactly one complete report, and the process still dies of its signal.
TEST_F(CrashReportTest, EachFatalSignalAndAnUncaughtExceptionLeaveOneReport)
{
    struct Case {
        const char* mode;
        int signal;
        const char* site;  // a function the stack must name; the crash frame itself when `exact`
        bool exact;
    };
    const Case cases[] = {
        {"segv", SIGSEGV, "helperSegvSite", true},      {"bus", SIGBUS, "helperBusSite", true},
        {"fpe", SIGFPE, "helperFpeSite", true},         {"ill", SIGILL, "helperIllSite", true},
        {"abort", SIGABRT, "main", false},              {"exception", SIGABRT, "helperThrowSite", false},
    };
    const std::string helper = fs::canonical(CRASH_HELPER).string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove_all(Folder());
        const HelperRun run = Helper({c.mode, "https://key@localhost:1/1"});
        EXPECT_TRUE(run.crashed) << run.err;
        EXPECT_EQ(run.code, c.signal) << run.err;
        const auto reports = Files(Folder(), ".crash");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(Files(Folder(), ".tmp").empty());
        EXPECT_EQ(fs::status(Folder()).permissions() & fs::perms::all, fs::perms::owner_all);
        const json report = json::parse(testsupport::ReadFile(reports[0]));
        EXPECT_EQ(report["signal"], c.signal);
        EXPECT_EQ(report["kind"], std::string(c.mode) == "exception" ? "exception" : "signal");
        EXPECT_EQ(report["tid"], report["pid"]);  // the main thread crashed
        EXPECT_TRUE(std::regex_match(report["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
        EXPECT_EQ(report["scope"]["tags"], (json{{"app_version", "1.2.3"}, {"window_context", "app_window"}}));
        EXPECT_EQ(report["scope"]["user"], (json{{"id", "u-7"}, {"username", "Ann"}}));
        EXPECT_EQ(report["scope"]["release"], "org.example.helper@1.2.3+45");
        ASSERT_EQ(report["breadcrumbs"].size(), 100u);
        EXPECT_EQ(report["breadcrumbs"][0]["message"], "crumb 50");
        EXPECT_EQ(report["breadcrumbs"][99]["message"], "crumb 149");
        EXPECT_EQ(report["breadcrumbs"][99]["data"], (json{{"i", 149}}));

        const auto names = FrameNamesIn(report, helper);
        ASSERT_FALSE(names.empty()) << report["frames"].dump();
        if (c.exact) {
            EXPECT_EQ(report["frames"][0]["image"], 0);  // the fault itself, in the helper
            EXPECT_NE(names.front().find(c.site), std::string::npos) << ::testing::PrintToString(names);
        } else {
            EXPECT_TRUE(Contains(names, c.site)) << ::testing::PrintToString(names);
        }
        EXPECT_TRUE(Contains(names, "main")) << ::testing::PrintToString(names);
        if (std::string(c.mode) == "exception") {
            EXPECT_EQ(report["exception_type"], "St13runtime_error");
            EXPECT_EQ(report["exception_value"], "helper \"quoted\" ünïcode\n");
            // The runtime's own message still reaches standard error.
            EXPECT_NE(run.err.find("terminate called after throwing"), std::string::npos) << run.err;
        }
    }
}

TEST_F(CrashReportTest, WithoutADsnNothingIsWrittenAndTheCrashStays)
{
    for (const char* dsn : {"", "not a dsn"}) {
        const HelperRun run = Helper({"segv", dsn});
        EXPECT_TRUE(run.crashed);
        EXPECT_EQ(run.code, SIGSEGV);
        EXPECT_FALSE(fs::exists(Folder())) << dsn;
    }
}

// Sent once over verified HTTPS in the envelope format, then deleted; refused, failed or
// unauthorised sends keep the report for the next start; at most ten are kept.
TEST_F(CrashReportTest, StoredReportsAreSentOnceAndKeptWhenRefused)
{
    testsupport::IngestSim ingest("pub4key");
    auto& sim = ingest.sim();
    const QString dsn = QString::fromStdString(ingest.dsn("42"));
    const QString ca_file = QString::fromStdString(ingest.caFile());
    const auto ingests = [&] { return ingest.ingests(); };
    const auto summary = [](const HelperRun& run) { return json::parse(run.out.empty() ? "null" : run.out); };

    ASSERT_TRUE(Helper({"segv", dsn}).crashed);
    const auto stored = Files(Folder(), ".crash");
    ASSERT_EQ(stored.size(), 1u);
    const json report = json::parse(testsupport::ReadFile(stored[0]));

    struct Step {
        const char* what;
        QStringList args;
        json answers;  // queued at the ingest
        json expected;
        size_t ingestsAfter;
    };
    const Step steps[] = {
        {"no dsn", {"send", "", ca_file}, json::array(), nullptr, 0},
        {"refused", {"send", dsn, ca_file}, json::array({{{"status", 503}}}), {{"sent", 0}, {"kept", 1}, {"discarded", 0}}, 1},
        {"unverified", {"send", dsn, ""}, json::array(), {{"sent", 0}, {"kept", 1}, {"discarded", 0}}, 1},
        {"wrong key", {"send", QString(dsn).replace("pub4key", "other"), ca_file}, json::array(),
         {{"sent", 0}, {"kept", 1}, {"discarded", 0}}, 2},
        {"accepted", {"send", dsn, ca_file}, json::array(), {{"sent", 1}, {"kept", 0}, {"discarded", 0}}, 3},
        {"once", {"send", dsn, ca_file}, json::array(), {{"sent", 0}, {"kept", 0}, {"discarded", 0}}, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (!step.answers.empty()) {
            sim.Script("/api/envelope", step.answers);
        }
        const HelperRun run = Helper(step.args);
        EXPECT_FALSE(run.crashed);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(summary(run), step.expected) << run.out << run.err;
        EXPECT_EQ(ingests().size(), step.ingestsAfter);
        EXPECT_EQ(Files(Folder(), ".crash").size(), std::string(step.what) == "accepted" || std::string(step.what) == "once" ? 0u : 1u);
    }
    EXPECT_GE(sim.WaitForHandshakeFailures(1, std::chrono::seconds(5)), 1);  // the unverified one
    const auto received = ingests();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1]["ingest"]["problems"], json::array({"sentry_key", "envelope dsn"}));
    EXPECT_EQ(received[1]["target"], "/api/42/envelope/");

    // What arrived, read from the simulator's strict parse.
    const json& accepted = received[2]["ingest"];
    EXPECT_EQ(accepted["problems"], json::array());
    EXPECT_EQ(accepted["project"], "42");
    EXPECT_EQ(accepted["item"]["type"], "event");
    EXPECT_EQ(accepted["header"]["dsn"], dsn.toStdString());
    const json& event = accepted["event"];
    EXPECT_EQ(event["event_id"], report["event_id"]);
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["release"], "org.example.helper@1.2.3+45");
    EXPECT_EQ(event["environment"], "release");
    EXPECT_EQ(event["tags"], (json{{"app_version", "1.2.3"}, {"window_context", "app_window"}}));
    EXPECT_EQ(event["user"], (json{{"id", "u-7"}, {"username", "Ann"}}));
    ASSERT_EQ(event["breadcrumbs"]["values"].size(), 100u);
    EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "crumb 50");
    const json& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "SIGSEGV");
    EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
    EXPECT_EQ(exception["thread_id"], report["tid"]);
    // The crash is the last frame; symbolised against the helper's file it is the faulting function.
    const std::string helper = fs::canonical(CRASH_HELPER).string();
    const json& crash = exception["stacktrace"]["frames"].back();
    ASSERT_EQ(crash["package"], helper);
    json image;
    for (const auto& i : event["debug_meta"]["images"]) {
        if (i["code_file"] == helper) {
            image = i;
        }
    }
    ASSERT_TRUE(image.is_object());
    const auto names = Symbolise(helper, {Hex(crash["instruction_addr"]) - Hex(image["image_addr"]) + Hex(image["image_vmaddr"])});
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(names[0].find("helperSegvSite"), std::string::npos) << names[0];
    // The code id is the file's build id as readelf reads it.
    const std::string notes = Tool("readelf", {"-n", QString::fromStdString(helper)});
    std::smatch id;
    ASSERT_TRUE(std::regex_search(notes, id, std::regex("Build ID: ([0-9a-f]+)")));
    EXPECT_EQ(image["code_id"], id[1].str());

    // Twelve stored, all refused: the two oldest go, ten stay for the next start.
    const std::string text = report.dump();
    for (int i = 1; i <= 12; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "%016d-%d.crash", 1700000000 + i, 100 + i);
        testsupport::WriteFile(Folder() / name, text);
    }
    sim.Script("/api/envelope", json::array({{{"status", 500}}, {{"status", 500}}, {{"status", 500}}, {{"status", 500}},
                                             {{"status", 500}}, {{"status", 500}}, {{"status", 500}}, {{"status", 500}},
                                             {{"status", 500}}, {{"status", 500}}}));
    const HelperRun many = Helper({"send", dsn, ca_file});
    EXPECT_EQ(summary(many), (json{{"sent", 0}, {"kept", 10}, {"discarded", 0}})) << many.err;
    EXPECT_EQ(ingests().size(), 13u);
    const auto left = Files(Folder(), ".crash");
    ASSERT_EQ(left.size(), 10u);
    EXPECT_EQ(left.front().filename(), "0000001700000003-103.crash");
    EXPECT_EQ(left.back().filename(), "0000001700000012-112.crash");

    // A file that is no report can never be sent: it goes, with a line saying so.
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    testsupport::WriteFile(Folder() / "0000000000000001-1.crash", "{\"format\":1,");
    const HelperRun bad = Helper({"send", dsn, ca_file});
    EXPECT_EQ(summary(bad), (json{{"sent", 0}, {"kept", 0}, {"discarded", 1}})) << bad.err;
    EXPECT_NE(bad.err.find("is not a report"), std::string::npos) << bad.err;
    EXPECT_TRUE(Files(Folder(), ".crash").empty());
    EXPECT_EQ(ingests().size(), 13u);
}
