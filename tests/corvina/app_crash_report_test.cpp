// Crash reports through the real program: a build with the test switches crashes on request
// (CORVINA_TEST_CRASH) right after crash reporting started; the report it leaves is sent by the
// next start to the backend simulator's ingest, which checks the envelope strictly; the stack is
// symbolised with addr2line against the program's own debug information.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <QProcess>

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_process_support.h"
#include "ingest_sim.h"

namespace {

using namespace apptest;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kKey = "a1b2c3d4";

std::vector<fs::path> Reports(const Sandbox& sandbox)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sandbox.home() / ".local/state/corvina/crashes", ec)) {
        if (e.path().extension() == ".crash") {
            out.push_back(e.path());
        }
    }
    return out;
}

// Offscreen: nothing here needs a window on a screen. The sanitizer's handlers stay out of the way.
void Prepare(Sandbox& sandbox)
{
    // The crashes on purpose leave no core files behind (children inherit the limit).
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    sandbox.SetEnv("QT_QPA_PLATFORM", "offscreen");
    sandbox.SetEnv("ASAN_OPTIONS", QProcessEnvironment::systemEnvironment().value("ASAN_OPTIONS") +
                                       ":handle_segv=0:handle_abort=0:detect_leaks=0");
}

uint64_t Hex(const json& text) { return std::stoull(text.get<std::string>(), nullptr, 16); }

}  // namespace

TEST(AppCrashReport, ACrashIsStoredAndTheNextStartSendsItOnce)
{
    testsupport::IngestSim ingest(kKey);
    const std::string dsn = ingest.dsn("9");

    Sandbox sandbox(json{{"corvina", {{"crash_report_dsn", dsn}, {"ca_file", ingest.caFile()}}}}.dump());
    Prepare(sandbox);
    sandbox.SetEnv("CORVINA_TEST_CRASH", "segv");
    {
        App crashing(sandbox);
        EXPECT_EQ(crashing.Finish(kStartMs), -SIGSEGV) << crashing.Output();
        EXPECT_NE(crashing.Output().find("test crash requested: segv"), std::string::npos) << crashing.Output();
    }
    const auto stored = Reports(sandbox);
    ASSERT_EQ(stored.size(), 1u);
    const json report = json::parse(testsupport::ReadFile(stored[0]));
    EXPECT_TRUE(ingest.sim().Requests().empty());  // nothing leaves at the crash itself

    sandbox.UnsetEnv("CORVINA_TEST_CRASH");
    App next(sandbox);
    std::vector<json> ingests;
    ASSERT_TRUE(testsupport::WaitFor([&] { return !(ingests = ingest.ingests()).empty(); },
                                     std::chrono::milliseconds(kStartMs)))
        << next.Output();
    const std::string sent = "crash report " + report["event_id"].get<std::string>() + " sent";
    ASSERT_TRUE(next.WaitFor(sent, 20000)) << next.Output();
    EXPECT_TRUE(Reports(sandbox).empty());
    next.Signal(SIGTERM);
    EXPECT_EQ(next.Finish(), 0) << next.Output();
    ASSERT_EQ(ingests.size(), 1u);

    const json& received = ingests[0]["ingest"];
    EXPECT_EQ(received["problems"], json::array());
    EXPECT_EQ(received["project"], "9");
    const json& event = received["event"];
    EXPECT_EQ(event["event_id"], report["event_id"]);
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["environment"], "release");
    const json info = json::parse(testsupport::ReadFile(fs::path(CORVINA_BUILD_DIR) / "share/corvina/app-info.json"));
    EXPECT_EQ(event["release"], info["identifier"].get<std::string>() + "@" + info["version"].get<std::string>() + "+" +
                                    info["build"].get<std::string>());
    const json& tags = event["tags"];
    EXPECT_EQ(tags["bundle_id"], info["identifier"]);
    EXPECT_EQ(tags["app_version"], info["version"]);
    EXPECT_EQ(tags["build_version"], info["build"]);
    EXPECT_EQ(tags["window_context"], "app_window");
    EXPECT_EQ(tags["user_id"], "anonymous");
    EXPECT_EQ(tags["cpu_arch"], RunTool("uname", {"-m"}).substr(0, RunTool("uname", {"-m"}).find('\n')));
    EXPECT_EQ(tags["app_device_id"].get<std::string>().size(), 64u);
    EXPECT_FALSE(event.contains("user"));
    ASSERT_FALSE(event["breadcrumbs"]["values"].empty());
    EXPECT_EQ(event["breadcrumbs"]["values"].back()["message"], "crash requested");
    EXPECT_EQ(event["exception"]["values"][0]["type"], "SIGSEGV");

    // The crash, last in the list, lies in the program; symbolised it is the function that faulted.
    const std::string program = fs::canonical(CORVINA_BIN).string();
    const json& crash = event["exception"]["values"][0]["stacktrace"]["frames"].back();
    ASSERT_EQ(crash["package"], program);
    json image;
    for (const auto& i : event["debug_meta"]["images"]) {
        if (i["code_file"] == program) {
            image = i;
        }
    }
    ASSERT_TRUE(image.is_object());
    EXPECT_FALSE(image.value("debug_id", std::string()).empty());
    const uint64_t offset = Hex(crash["instruction_addr"]) - Hex(image["image_addr"]) + Hex(image["image_vmaddr"]);
    const std::string symbol = RunTool("addr2line", {"-f", "-C", "-e", QString::fromStdString(program),
                                                     QString("0x%1").arg(offset, 0, 16)});
    EXPECT_NE(symbol.find("crashWithSegmentationFault"), std::string::npos) << symbol;
}

TEST(AppCrashReport, WithoutADsnACrashLeavesNothing)
{
    Sandbox sandbox;
    Prepare(sandbox);
    sandbox.SetEnv("CORVINA_TEST_CRASH", "segv");
    App crashing(sandbox);
    EXPECT_EQ(crashing.Finish(kStartMs), -SIGSEGV) << crashing.Output();
    EXPECT_FALSE(fs::exists(sandbox.home() / ".local/state/corvina"));
}
