// The self-update through the real program, installed into a temporary prefix: the backend
// simulator's version answer offers a package made here from that installation (GNU tar, xz, and
// sha256sum, none of our code), "立即更新" is clicked in the update window, and the installed folder
// is exchanged and started again at the new version by the program's own helper mode. And the
// helper mode alone: it writes no setting, no log line and nothing else in the home.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_process_support.h"
#include "backend_sim_process.h"
#include "test_http_server.h"

namespace {

using namespace apptest;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kNewVersion = "1000.0.0";

// Every entry below a folder: its content (files), its target (links) or "<dir>", with its mode.
std::map<std::string, std::string> Tree(const fs::path& root)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
        const auto status = fs::symlink_status(it->path(), ec);
        std::string value = std::to_string(static_cast<int>(status.permissions())) + " ";
        if (fs::is_symlink(status)) {
            value += "-> " + fs::read_symlink(it->path(), ec).string();
        } else if (fs::is_directory(status)) {
            value += "<dir>";
        } else {
            value += testsupport::ReadFile(it->path());
        }
        out[it->path().lexically_relative(root).string()] = value;
    }
    return out;
}

std::string Version(const fs::path& installation)
{
    const auto info = json::parse(testsupport::ReadFile(installation / "share/corvina/app-info.json"), nullptr, false);
    return info.is_object() && info.contains("version") && info["version"].is_string() ? info["version"].get<std::string>()
                                                                                         : std::string();
}

std::vector<fs::path> StagingFolders(const fs::path& parent)
{
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(parent)) {
        if (e.path().filename().string().rfind(".corvina-staging-", 0) == 0) {
            out.push_back(e.path());
        }
    }
    return out;
}

// The processes whose program lies below a folder (the helper and the relaunched application are
// our children's children, not ours to wait for).
std::vector<pid_t> ProcessesRunningFrom(const fs::path& folder)
{
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto exe = fs::read_symlink(e.path() / "exe", ec).string();
        if (!ec && exe.rfind(folder.string() + "/", 0) == 0) {
            out.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return out;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class AppUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        prefix_ = dir_.path() / "app";
        ASSERT_EQ(InstallInto(prefix_), "");
        oldVersion_ = Version(prefix_);
        ASSERT_FALSE(oldVersion_.empty());
        ASSERT_EQ(RunTool("sh", {"-c", QString("printf '%s\\n' %1 %2 | sort -V | tail -1").arg(oldVersion_.c_str(), kNewVersion)}),
                  std::string(kNewVersion) + "\n");
    }
    void TearDown() override
    {
        // Whatever the outcome, nothing started from the test's installation outlives the test.
        for (int round = 0; round < 50; ++round) {
            const auto left = ProcessesRunningFrom(dir_.path());
            if (left.empty()) {
                break;
            }
            for (const pid_t pid : left) {
                ::kill(pid, round < 25 ? SIGTERM : SIGKILL);
            }
            std::this_thread::sleep_for(200ms);
        }
    }

    // The installation with another version in its manifest, as a .tar.xz holding one folder.
    fs::path MakePackage(const std::string& version)
    {
        const fs::path stage = dir_.path() / "package";
        const fs::path folder = stage / ("corvina-" + version);
        fs::create_directories(stage);
        int code = 0;
        RunTool("cp", {"-a", QString::fromStdString(prefix_.string()), QString::fromStdString(folder.string())}, &code);
        EXPECT_EQ(code, 0);
        auto info = json::parse(testsupport::ReadFile(folder / "share/corvina/app-info.json"));
        info["version"] = version;
        testsupport::WriteFile(folder / "share/corvina/app-info.json", info.dump(2));
        const fs::path package = dir_.path() / ("corvina-" + version + ".tar.xz");
        // The fastest xz level: the program carries its debug information (a hundred megabytes).
        RunTool("tar", {"-C", QString::fromStdString(stage.string()), "-I", "xz -0 -T2", "-cf",
                        QString::fromStdString(package.string()), QString::fromStdString(folder.filename().string())},
                &code, 300000);
        EXPECT_EQ(code, 0);
        return package;
    }

    fs::path WorkFolder(const Sandbox& sandbox) const
    {
        return sandbox.home() / ".local/share/com.orrin.corvina/Updates";
    }

    TempDir dir_;
    fs::path prefix_;
    std::string oldVersion_;
};

TEST_F(AppUpdateTest, OfferedPackageIsDownloadedCheckedSwappedAndRelaunchedAtTheNewVersion)
{
    const fs::path package = MakePackage(kNewVersion);
    const std::string sha256 = RunTool("sha256sum", {QString::fromStdString(package.string())}).substr(0, 64);
    ASSERT_EQ(sha256.size(), 64u);

    orrin::net::test::TestCa ca;
    ASSERT_TRUE(ca.ok());
    const auto cert = ca.Issue("localhost");
    ASSERT_TRUE(cert);
    backendsim::BackendSimProcess::Options options;
    options.cert_file = cert->cert_file;
    options.key_file = cert->key_file;
    options.answer_key = "AAAAAAAAAAAAAAAAAAAAAA==";
    options.sign_key = "sign";
    options.listeners = 1;
    backendsim::BackendSimProcess sim(options);
    const std::string host = "localhost:" + std::to_string(sim.port());
    const std::string path = std::string("/downloads/corvina-") + kNewVersion + ".tar.xz";
    ASSERT_EQ(sim.Command({{"cmd", "file"}, {"path", path}, {"source", package.string()}})["ok"], true);
    // The offer in the top-level members (no entry for the running version): the built-in page
    // runs meanwhile. Upper-case hex: the digest is compared without regard to case.
    std::string upper = sha256;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    sim.Script("/api/en/sys/version-json",
               json::array({{{"json",
                              {{"forceInfo", json::array()},
                               {"pcClientVersion", kNewVersion},
                               {"pcClientDownload", "https://" + host + path},
                               {"pcClientSHA256", upper},
                               {"pcClientIsMandatory", false},
                               {"pcClientUpdateContent", "Faster<br />Smaller"}}}}}));

    Sandbox sandbox(json{{"corvina", {{"api_host", host}, {"ca_file", ca.ca_file()}}}}.dump());
    const fs::path log = sandbox.root() / "corvina.log";
    QProcess first;
    first.setProcessEnvironment(sandbox.Environment());
    first.setProcessChannelMode(QProcess::MergedChannels);
    // A file, not a pipe: the helper and the relaunched program inherit it and write on.
    first.setStandardOutputFile(QString::fromStdString(log.string()));
    first.setWorkingDirectory("/");
    first.start(QString::fromStdString((prefix_ / "bin/corvina").string()), {});
    ASSERT_TRUE(first.waitForStarted());
    const auto output = [&] { return testsupport::ReadFile(log); };

    ASSERT_TRUE(testsupport::WaitFor([&] { return output().find("✅ 过渡完成") != std::string::npos; },
                                     std::chrono::milliseconds(kStartMs)))
        << output();
    unsigned long window = 0;
    ASSERT_TRUE(testsupport::WaitFor([&] { return (window = FindWindow("^应用更新")) != 0; }, 20s)) << output();
    EXPECT_EQ(Version(prefix_), oldVersion_);
    // The main window came later and may cover it; "立即更新" sits at (326, 126), 86 × 30, in the
    // 440 × 190 window.
    int code = 0;
    RunTool("xdotool", {"windowraise", QString::number(window)}, &code);
    ASSERT_EQ(code, 0);
    const QRect frame = WindowGeometry(window);
    ASSERT_EQ(frame.size(), QSize(440, 190));
    const QPoint button = frame.topLeft() + QPoint(326 + 43, 126 + 15);
    RunTool("xdotool", {"mousemove", QString::number(button.x()), QString::number(button.y()), "click", "1"}, &code);
    ASSERT_EQ(code, 0);

    // The package is fetched from the simulator, and the running program quits by itself.
    ASSERT_TRUE(first.waitForFinished(120000)) << output();
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0) << output();
    bool fetched = false;
    for (const auto& request : sim.Requests()) {
        fetched |= request["path"] == path && request["method"] == "GET";
    }
    EXPECT_TRUE(fetched);

    // The relaunched program is the new version: it says so in its window-choice line and in the
    // setting it writes at every start.
    const std::string relaunched = std::string("⚠️ 未匹配到客户端版本更新信息: ") + kNewVersion;
    ASSERT_TRUE(testsupport::WaitFor([&] { return output().find(relaunched) != std::string::npos; },
                                     std::chrono::milliseconds(kStartMs)))
        << output();
    EXPECT_EQ(Count(output(), "🚀 应用启动"), 2u) << output();
    EXPECT_EQ(Count(output(), "🛑 应用即将退出"), 1u) << output();
    const std::string ini = testsupport::ReadFile(sandbox.home() / ".config/corvina/settings.ini");
    EXPECT_NE(ini.find(std::string("client-version=") + kNewVersion), std::string::npos) << ini;

    // On disk: the installed folder holds the new version in full, the old one is gone with its
    // staging folder and the package; the task file stays.
    EXPECT_EQ(Version(prefix_), kNewVersion);
    auto expected = Tree(dir_.path() / "package" / (std::string("corvina-") + kNewVersion));
    EXPECT_EQ(Tree(prefix_), expected);
    EXPECT_TRUE(StagingFolders(dir_.path()).empty());
    std::vector<std::string> work;
    for (const auto& e : fs::directory_iterator(WorkFolder(sandbox))) {
        work.push_back(e.path().filename().string());
    }
    ASSERT_EQ(work.size(), 1u) << ::testing::PrintToString(work);
    EXPECT_EQ(work[0].rfind("task-", 0), 0u);
    const auto task = json::parse(testsupport::ReadFile(WorkFolder(sandbox) / work[0]));
    EXPECT_EQ(task["targetAppPath"], prefix_.string());
    EXPECT_EQ(task["targetVersion"], kNewVersion);

    // The new instance is the one running from the installation; it ends the ordinary way.
    const auto running = ProcessesRunningFrom(prefix_);
    ASSERT_EQ(running.size(), 1u);
    ::kill(running[0], SIGTERM);
    EXPECT_TRUE(testsupport::WaitFor([&] { return Count(output(), "🛑 应用即将退出") == 2; }, 30s)) << output();
}

// The helper mode through the real entry, with a task as the update manager writes it (member
// names pinned here, not taken from our code): it waits for the process, exchanges the folders,
// starts the new program and removes the staging folder and the package; besides that removal the
// home, the XDG folders and the runtime folder are exactly as before, and it prints nothing.
TEST_F(AppUpdateTest, HelperModeWritesNoSettingNoLogLineAndNothingElse)
{
    Sandbox sandbox;
    const fs::path work = WorkFolder(sandbox);
    fs::create_directories(work);
    const fs::path staging = dir_.path() / ".corvina-staging-5A8D3C1E-0000-4000-8000-000000000001";
    const fs::path source = staging / "corvina-2";
    fs::create_directories(source / "bin");
    const fs::path marker = sandbox.root() / "relaunched";
    testsupport::WriteFile(source / "bin/corvina", "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n");
    fs::permissions(source / "bin/corvina", fs::perms::owner_all);
    const fs::path packageFile = work / "update-5A8D3C1E-0000-4000-8000-000000000002.tar.xz";
    testsupport::WriteFile(packageFile, "package");
    const fs::path taskFile = work / "task-5A8D3C1E-0000-4000-8000-000000000003.json";
    testsupport::WriteFile(taskFile, json{{"sourceAppPath", source.string()},
                                          {"targetAppPath", prefix_.string()},
                                          {"mountedVolumePath", staging.string()},
                                          {"packagePath", packageFile.string()},
                                          {"targetVersion", "2"}}
                                         .dump());
    auto before = Tree(sandbox.home());
    const auto runBefore = Tree(sandbox.run());
    before.erase(fs::relative(packageFile, sandbox.home()).string());

    QProcess waitedFor;
    waitedFor.start("sleep", {"60"});
    ASSERT_TRUE(waitedFor.waitForStarted());
    QProcess helper;
    helper.setProcessEnvironment(sandbox.Environment());
    helper.start(QString::fromStdString((prefix_ / "bin/corvina").string()),
                 {"--qor-update-helper", QString::fromStdString(taskFile.string()), QString::number(waitedFor.processId())});
    ASSERT_TRUE(helper.waitForStarted());
    // It waits while the old process lives, and touches nothing meanwhile.
    EXPECT_FALSE(helper.waitForFinished(1000));
    EXPECT_EQ(Version(prefix_), oldVersion_);
    waitedFor.kill();
    waitedFor.waitForFinished(5000);
    ASSERT_TRUE(helper.waitForFinished(20000));
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(helper.exitCode(), 0);
    EXPECT_EQ(helper.readAllStandardOutput().toStdString(), "");
    EXPECT_EQ(helper.readAllStandardError().toStdString(), "");

    ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(marker); }, 10s));
    EXPECT_EQ(testsupport::ReadFile(marker), (prefix_ / "bin/corvina").string() + "\n");
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(Tree(sandbox.home()), before);
    EXPECT_EQ(Tree(sandbox.run()), runBefore);
}

}  // namespace
