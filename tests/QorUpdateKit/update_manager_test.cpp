// Whole self-updates in temporary folders: a fake installation (a tiny program that writes a
// marker with its version) is updated from a .tar.xz served over loopback TLS, through the real
// helper process; every refusal leaves the installation byte for byte as it was.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Crypto.h"
#include "UpdateHelper.h"
#include "UpdateManager.h"
#include "UpdateProgressWindowController.h"
#include "archive_maker.h"
#include "main_pump.h"
#include "test_files.h"
#include "tls_suite.h"

namespace fs = std::filesystem;
using nlohmann::json;
using orrin::net::test::RecordedRequest;
using orrin::net::test::Reply;
using Kind = UpdateState::Kind;

namespace {

constexpr const char* kIdentifier = "com.orrin.test";

// A child that only sleeps, standing in for the application the helper waits for.
pid_t SpawnSleeper(std::chrono::milliseconds time)
{
    const pid_t pid = fork();
    if (pid == 0) {
        usleep(static_cast<useconds_t>(time.count() * 1000));
        _exit(0);
    }
    return pid;
}

// Everything below a folder: path -> content's SHA-256, link target or "<dir>", with the mode.
// Digests rather than the bytes: the installation holds a sanitized build's program of tens of
// megabytes, and copying it into maps twice per case cost seconds.
std::map<std::string, std::string> Snapshot(const fs::path& root)
{
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string key = fs::relative(e.path(), root).string();
        const auto mode = std::to_string(static_cast<int>(e.symlink_status().permissions()));
        if (e.is_symlink()) {
            out[key] = "link:" + fs::read_symlink(e.path()).string();
        } else if (e.is_directory()) {
            out[key] = "<dir>" + mode;
        } else {
            out[key] = platform::crypto::HexEncode(platform::crypto::Sha256File(e.path().string()).value_or("?")) + mode;
        }
    }
    return out;
}

std::vector<std::string> Staging(const fs::path& parent)
{
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(parent)) {
        if (e.path().filename().string().rfind(".corvina-staging-", 0) == 0) {
            found.push_back(e.path().string());
        }
    }
    return found;
}

// A child that runs until the returned descriptor is closed: the application the helper waits for,
// ended exactly when the test says.
std::pair<pid_t, int> SpawnGated()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return {-1, -1};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[1]);
        char byte;
        while (read(fds[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(fds[0]);
    return {pid, fds[1]};
}

class SelfUpdate : public testsupport::TlsSuite {
protected:
    void SetUp() override
    {
        parent_ = tmp_.path() / "apps";
        install_ = parent_ / "corvina";
        markers_ = tmp_.path() / "markers";
        fs::create_directories(install_ / "bin");
        fs::create_directories(install_ / "share/corvina");
        fs::create_directories(markers_);
        fs::copy_file(FAKE_CORVINA, install_ / "bin/corvina");
        fs::permissions(install_ / "bin/corvina", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        WriteManifest(json{{"identifier", kIdentifier}, {"version", "1.0.0"}});
        ::setenv("FAKE_MARKER_DIR", markers_.c_str(), 1);
        fs::remove_all(Locations().workFolder);  // shared by the tests of this process
    }
    void TearDown() override
    {
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    void WriteManifest(const json& manifest) { testsupport::WriteFile(install_ / "share/corvina/app-info.json", manifest.dump()); }
    UpdateLocations Locations() const { return UpdateLocations::forExecutable((install_ / "bin/corvina").string()); }

    // A package whose top folder holds the fake program and the given manifest.
    std::string Package(const json& manifest, json extra = json::array(), bool withApp = true, int mode = 0755)
    {
        json entries = json::array();
        if (withApp) {
            entries.push_back({{"name", "corvina-new/bin/corvina"}, {"source", program_}, {"mode", mode}});
            entries.push_back({{"name", "corvina-new/share/corvina/app-info.json"}, {"data", manifest.dump()}});
        }
        for (auto& e : extra) {
            entries.push_back(e);
        }
        const auto path = tmp_.path() / "package.tar.xz";
        fs::remove(path);
        EXPECT_TRUE(testsupport::MakeArchive(path.string(), "tar.xz", entries));
        return testsupport::ReadFile(path);
    }
    std::shared_ptr<UpdateManager> Manager(long waitPid)
    {
        UpdateManager::Options o;
        o.locations = Locations();
        o.caFile = CaFile();
        o.waitPid = waitPid;
        o.terminate = [this] { ++terminated_; };
        return UpdateManager::create(o);
    }
    UpdateInfo Offer(const std::string& url, const std::string& version, const std::string& body)
    {
        return UpdateInfo{version, std::nullopt, url, platform::crypto::HexEncode(platform::crypto::Sha256(body)), false,
                          std::nullopt};
    }
    // Starts the update and pumps until the attempt ends.
    UpdateState Run(UpdateManager& m, const UpdateInfo& info)
    {
        m.startUpdate(info);
        auto ended = [&] {
            const auto k = m.state().kind;
            return k == Kind::failed || k == Kind::restarting || k == Kind::cancelled;
        };
        EXPECT_TRUE(PumpUntil(ended, std::chrono::seconds(20)));
        // The state is set on the update's own queue and only then posted to the window: wait
        // for the window to show the final state too, not just for the state.
        const auto kind = m.state().kind;
        const QString shown = kind == Kind::failed       ? QStringLiteral("更新失败")
                              : kind == Kind::restarting ? QStringLiteral("更新完成，正在重启")
                                                         : QStringLiteral("已取消更新");
        EXPECT_TRUE(PumpUntil([&] { return m.progressWindow().statusLabel()->text() == shown; }, std::chrono::seconds(5)));
        PumpMainQueue();
        return m.state();
    }

    testsupport::TempDir tmp_;
    fs::path parent_, install_, markers_;
    std::vector<pid_t> children_;
    int terminated_ = 0;
    std::string program_ = FAKE_CORVINA;  // what packages carry as bin/corvina
};

TEST_F(SelfUpdate, EndToEndTheHelperWaitsExchangesAndRelaunches)
{
    const std::string body = Package(json{{"identifier", kIdentifier}, {"version", "2.0.0"}});
    auto server = Serve([&](const RecordedRequest&) { return Reply::Respond(200, body); });
    const auto [app, gate] = SpawnGated();
    ASSERT_GT(app, 0);
    children_.push_back(app);
    auto m = Manager(app);
    const auto state = Run(*m, Offer(server->Url("/corvina-2.0.0.TAR.XZ", "localhost"), "2.0.0", body));
    ASSERT_EQ(state.kind, Kind::restarting) << (state.error ? state.error->description() : "");
    EXPECT_EQ(terminated_, 1);
    EXPECT_EQ(m->progressWindow().statusLabel()->text().toStdString(), "更新完成，正在重启");
    EXPECT_FALSE(m->isRunning());

    // The helper has not touched the installation while the application still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(json::parse(testsupport::ReadFile(install_ / "share/corvina/app-info.json"))["version"], "1.0.0");
    EXPECT_FALSE(fs::exists(markers_ / "marker-2.0.0"));
    close(gate);
    waitpid(app, nullptr, 0);
    children_.clear();

    ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(markers_ / "marker-2.0.0"); }, std::chrono::seconds(10)));
    EXPECT_EQ(json::parse(testsupport::ReadFile(install_ / "share/corvina/app-info.json"))["version"], "2.0.0");
    EXPECT_TRUE(hasRunnableProgram(install_.string()));
    EXPECT_TRUE(testsupport::WaitFor([&] { return Staging(parent_).empty(); }, std::chrono::seconds(5)));
    const auto work = fs::path(Locations().workFolder);
    // The package is gone, the task file stays, and the helper has written nothing (no log).
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(work)) {
        left.push_back(e.path().filename().string());
    }
    ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
    EXPECT_EQ(left[0].rfind("task-", 0), 0u) << left[0];
}

// Each refusal is shown in the window as "更新失败" with its text, and costs the installation
// nothing: not a byte, and no staging folder is left behind.
TEST_F(SelfUpdate, RefusalsLeaveTheInstallationByteIdentical)
{
    struct Case {
        const char* what;
        std::function<std::string()> package;
        std::function<void(UpdateInfo&)> adjust;
        std::string expected;
    };
    const json good{{"identifier", kIdentifier}, {"version", "2.0.0"}};
    program_ = (tmp_.path() / "small-program").string();  // never started: a small one packs fast
    testsupport::WriteFile(program_, "#!/bin/sh\n");
    const std::vector<Case> cases = {
        {"bad hash", [&] { return Package(good); }, [](UpdateInfo& i) { i.sha256 = std::string(64, '0'); }, "安装包校验失败"},
        {"no hash", [&] { return Package(good); }, [](UpdateInfo& i) { i.sha256.reset(); }, "安装包校验失败"},
        {"short hash", [&] { return Package(good); }, [](UpdateInfo& i) { i.sha256 = i.sha256->substr(0, 63); }, "安装包校验失败"},
        {"identifier mismatch", [&] { return Package(json{{"identifier", "com.other"}, {"version", "2.0.0"}}); }, {},
         "Bundle ID 不匹配：当前 com.orrin.test，安装包 com.other"},
        {"no identifier in the package", [&] { return Package(json{{"version", "2.0.0"}}); }, {},
         "Bundle ID 不匹配：当前 com.orrin.test，安装包 未知"},
        {"3.0 against 3.0.0", [&] { return Package(json{{"identifier", kIdentifier}, {"version", "3.0"}}); },
         [](UpdateInfo& i) { i.version = "3.0.0"; }, "tar.xz 版本与服务端版本不一致"},
        {"not newer", [&] { return Package(json{{"identifier", kIdentifier}, {"version", "1.0.0"}}); },
         [](UpdateInfo& i) { i.version = "1.0.0"; }, "目标版本不高于当前版本"},
        {"no app folder", [&] { return Package(good, json::array({{{"name", "readme.txt"}, {"data", "x"}}}), false); }, {},
         "tar.xz 根目录中未找到应用文件夹"},
        {"program not executable", [&] { return Package(good, json::array(), true, 0644); }, {},
         "tar.xz 内应用缺少可执行文件 bin/corvina"},
        {"hostile archive", [&] { return Package(good, json::array({{{"name", "../../evil"}, {"data", "x"}}})); }, {},
         "unsafe entry name: ../../evil"},
        {"http URL", [&] { return Package(good); }, [](UpdateInfo& i) { i.downloadURL = "http://127.0.0.1:1/p.tar.xz"; },
         "更新地址必须使用 HTTPS"},
    };
    const auto before = Snapshot(install_);
    for (const auto& c : cases) {
        const std::string body = c.package();
        auto server = Serve([&](const RecordedRequest&) { return Reply::Respond(200, body); });
        auto m = Manager(999999);
        UpdateInfo info = Offer(server->Url("/p.tar.xz", "localhost"), "2.0.0", body);
        if (c.adjust) {
            c.adjust(info);
        }
        const auto state = Run(*m, info);
        ASSERT_EQ(state.kind, Kind::failed) << c.what;
        EXPECT_EQ(state.error->description(), c.expected) << c.what;
        EXPECT_EQ(m->progressWindow().statusLabel()->text().toStdString(), "更新失败") << c.what;
        EXPECT_EQ(m->progressWindow().detailLabel()->text().toStdString(), c.expected) << c.what;
        EXPECT_FALSE(m->isRunning()) << c.what;
        EXPECT_EQ(Snapshot(install_), before) << c.what;
        EXPECT_TRUE(Staging(parent_).empty()) << c.what;
        EXPECT_FALSE(fs::exists(tmp_.path() / "evil")) << c.what;
        EXPECT_FALSE(fs::exists(parent_ / "evil")) << c.what;
    }
    EXPECT_EQ(terminated_, 0);
}

// A parent folder that refuses new entries (root ignores modes, so an immutable folder there).
TEST_F(SelfUpdate, ReadOnlyInstallParentIsRefused)
{
    const bool root = geteuid() == 0;
    const std::string lock = root ? "chattr +i " + parent_.string() : "chmod 555 " + parent_.string();
    const std::string unlock = root ? "chattr -i " + parent_.string() : "chmod 755 " + parent_.string();
    std::error_code probe;
    if (std::system((lock + " 2>/dev/null").c_str()) != 0 || fs::create_directory(parent_ / "probe", probe)) {
        std::system(unlock.c_str());
        GTEST_SKIP() << "cannot make a folder read-only here";
    }
    const auto before = Snapshot(install_);
    const std::string body = Package(json{{"identifier", kIdentifier}, {"version", "2.0.0"}});
    auto server = Serve([&](const RecordedRequest&) { return Reply::Respond(200, body); });
    auto m = Manager(999999);
    const auto state = Run(*m, Offer(server->Url("/p.tar.xz", "localhost"), "2.0.0", body));
    std::system(unlock.c_str());
    ASSERT_EQ(state.kind, Kind::failed);
    EXPECT_EQ(state.error->description().rfind("无法创建更新目录", 0), 0u) << state.error->description();
    EXPECT_EQ(m->progressWindow().statusLabel()->text().toStdString(), "更新失败");
    EXPECT_EQ(Snapshot(install_), before);
    EXPECT_TRUE(Staging(parent_).empty());
}

TEST_F(SelfUpdate, OfferWindowLaterCancelAndAlreadyRunning)
{
    auto m = Manager(999999);
    auto& w = m->progressWindow();
    UpdateInfo offer{"2.0.0", std::nullopt, "https://localhost/p.tar.xz", std::nullopt, true, "新功能"};
    m->offerUpdate(offer);
    PumpMainQueue();
    EXPECT_EQ(w.statusLabel()->text().toStdString(), "发现新版本 2.0.0");
    EXPECT_EQ(w.detailLabel()->text().toStdString(), "新功能");
    EXPECT_TRUE(w.cancelButton()->isHidden());
    EXPECT_FALSE(w.closeButtonShown());
    EXPECT_FALSE(w.updateButton()->isHidden());

    offer.isMandatory = false;
    offer.releaseNotes = "";
    m->offerUpdate(offer);
    PumpMainQueue();
    EXPECT_EQ(w.detailLabel()->text().toStdString(), "准备下载更新");
    EXPECT_FALSE(w.cancelButton()->isHidden());
    EXPECT_EQ(w.cancelButton()->text().toStdString(), "稍后更新");
    EXPECT_TRUE(w.closeButtonShown());
    w.cancelButton()->click();  // "稍后更新": the offer is dropped, the window goes
    PumpMainQueue();
    EXPECT_EQ(m->state().kind, Kind::idle);
    EXPECT_FALSE(w.isVisible());
    w.updateButton()->click();  // nothing pending any more
    PumpMainQueue();
    EXPECT_EQ(m->state().kind, Kind::idle);

    // A download that hangs: a second offer is refused, then "取消" ends in cancelled, for good.
    auto server = Serve([](const RecordedRequest&) {
        return Reply{Reply::Head(200, {{"Content-Length", "100000"}}) + std::string(1000, 'x'), true, {}};
    });
    UpdateInfo running{"2.0.0", std::nullopt, server->Url("/p.tar.xz", "localhost"), std::string(64, 'a'), false, std::nullopt};
    m->offerUpdate(running);
    PumpMainQueue();
    w.updateButton()->click();
    ASSERT_TRUE(PumpUntil([&] { return m->state().kind == Kind::downloading && m->state().fraction > 0; }));
    PumpMainQueue();
    EXPECT_EQ(w.statusLabel()->text().toStdString(), "正在下载更新");
    EXPECT_EQ(w.detailLabel()->text().toStdString(), "已下载 1%");
    m->offerUpdate(offer);
    PumpMainQueue();
    EXPECT_EQ(w.detailLabel()->text().toStdString(), "已有更新任务正在执行");
    EXPECT_TRUE(m->isRunning());
    EXPECT_FALSE(w.cancelButton()->isEnabled());  // until the running download reports again
    m->cancelUpdate();
    PumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(m->state().kind, Kind::cancelled);
    EXPECT_EQ(w.statusLabel()->text().toStdString(), "已取消更新");
    EXPECT_FALSE(m->isRunning());
    for (const auto& e : fs::directory_iterator(Locations().workFolder)) {
        EXPECT_NE(e.path().filename().string().rfind("update-", 0), 0u) << "partial package left";
    }
    server->Release();
}

TEST(UpdateHelperIds, ProcessIdTexts)
{
    const std::vector<std::pair<std::string, std::optional<long>>> cases = {
        {"123", 123}, {"+123", 123}, {"-5", -5}, {"2147483647", 2147483647}, {"-2147483648", -2147483648L},
        {"2147483648", std::nullopt}, {"-2147483649", std::nullopt}, {"4294967297", std::nullopt},
        {"99999999999999999999999", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"12x", std::nullopt},
        {" 12", std::nullopt}, {"abc", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(UpdateHelper::parseProcessId(text), expected) << text;
    }
}

class HelperLaunch : public SelfUpdate {
protected:
    // A task as the manager writes it, with a staged new version beside the installation.
    std::string WriteTask(const std::string& target, bool runnable = true)
    {
        const auto l = Locations();
        fs::create_directories(l.workFolder);
        const fs::path staging = parent_ / ".corvina-staging-TEST";
        fs::create_directories(staging / "corvina-new/bin");
        fs::copy_file(FAKE_CORVINA, staging / "corvina-new/bin/corvina", fs::copy_options::overwrite_existing);
        if (!runnable) {
            fs::permissions(staging / "corvina-new/bin/corvina", fs::perms::owner_read | fs::perms::owner_write);
        }
        const std::string package = l.workFolder + "/update-TEST.tar.xz";
        testsupport::WriteFile(package, "package");
        const std::string task = l.workFolder + "/task-TEST.json";
        testsupport::WriteFile(task, UpdateTask{(staging / "corvina-new").string(), target, staging.string(), package, "2.0.0"}
                                         .toJson()
                                         .dump());
        return task;
    }
};

// Each of these is an ordinary launch: the helper does nothing and says so by returning false.
TEST_F(HelperLaunch, MalformedCommandLinesAreOrdinaryLaunches)
{
    const std::string task = WriteTask(install_.string());
    const std::string other = WriteTask((tmp_.path() / "elsewhere").string());
    testsupport::WriteFile(Locations().workFolder + "/task-OTHER.json", testsupport::ReadFile(other));
    WriteTask(install_.string());
    const std::string partial = Locations().workFolder + "/task-PARTIAL.json";
    json lacking = json::parse(testsupport::ReadFile(task));
    lacking.erase("packagePath");
    testsupport::WriteFile(partial, lacking.dump());
    const std::string alive = std::to_string(getppid());
    const std::vector<std::vector<std::string>> cases = {
        {"corvina"},
        {"corvina", "--qor-update-helper"},
        {"corvina", "--qor-update-helper", task},
        {"corvina", "--qor-update-helper", task, "0"},
        {"corvina", "--qor-update-helper", task, "-1"},
        {"corvina", "--qor-update-helper", task, "1"},
        {"corvina", "--qor-update-helper", task, "4294967297"},
        {"corvina", "--qor-update-helper", task, "pid"},
        {"corvina", "--qor-update-helper", tmp_.path().string() + "/missing.json", alive},
        {"corvina", "--qor-update-helper", partial, alive},
        {"corvina", "--qor-update-helper", Locations().workFolder + "/task-OTHER.json", alive},
        {"corvina", "--qor-update-helper", "/etc/passwd", alive},
    };
    const auto before = Snapshot(install_);
    for (const auto& args : cases) {
        EXPECT_FALSE(UpdateHelper::runIfRequested(args, Locations(), std::chrono::milliseconds(100))) << args.back();
        EXPECT_EQ(Snapshot(install_), before) << args.back();
    }
}

// The helper waits for its application only so long; then it gives up and changes nothing.
TEST_F(HelperLaunch, WaitLimitAbandonsTheUpdate)
{
    const std::string task = WriteTask(install_.string());
    const pid_t app = SpawnSleeper(std::chrono::seconds(10));
    children_.push_back(app);
    const auto before = Snapshot(install_);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(UpdateHelper::runIfRequested({"corvina", "--qor-update-helper", task, "+" + std::to_string(app), "extra"},
                                             Locations(), std::chrono::milliseconds(300)));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Never sooner than the limit, and not until the application ended (10 s). How exactly the
    // limit is kept is pinned on a test clock below: a busy machine only adds to this reading.
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_EQ(Snapshot(install_), before);
    // Nothing of the update is cleaned away either: it can be tried again.
    EXPECT_TRUE(hasRunnableProgram((parent_ / ".corvina-staging-TEST/corvina-new").string()));
    EXPECT_TRUE(fs::exists(Locations().workFolder + "/update-TEST.tar.xz"));
}

// The wait asks poll for exactly the time left on its own clock, rounded up to whole milliseconds,
// and asks again after an early return or a signal, until the limit has passed or the process ends.
TEST(HelperWait, AsksForExactlyTheTimeLeftOfItsLimit)
{
    using namespace std::chrono;
    struct Case {
        const char* name;
        // What one poll does with the time it was asked for: the time that passes, its result
        // and errno.
        std::function<int(milliseconds asked, int call, steady_clock::duration& passes)> poll;
        std::vector<int> asked;
        bool ended;
    };
    const std::vector<Case> cases = {
        {"times out", [](milliseconds a, int, steady_clock::duration& d) { d = a; return 0; }, {300}, false},
        {"a tenth of a millisecond early",
         [](milliseconds a, int call, steady_clock::duration& d) {
             d = call == 0 ? a - microseconds(100) : a;
             return 0;
         },
         {300, 1}, false},
        {"a signal after 120 ms",
         [](milliseconds a, int call, steady_clock::duration& d) {
             d = call == 0 ? milliseconds(120) : a;
             errno = EINTR;
             return call == 0 ? -1 : 0;
         },
         {300, 180}, false},
        {"the process ends after 50 ms",
         [](milliseconds, int, steady_clock::duration& d) {
             d = milliseconds(50);
             return 1;
         },
         {300}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        steady_clock::time_point now{hours(1000)};
        std::vector<int> asked;
        UpdateHelper::WaitClock clock;
        clock.now = [&] { return now; };
        clock.poll = [&](int fd, int timeoutMs) {
            EXPECT_GE(fd, 0);
            steady_clock::duration passes{};
            const int rc = c.poll(milliseconds(timeoutMs), static_cast<int>(asked.size()), passes);
            asked.push_back(timeoutMs);
            now += passes;
            return asked.size() < 10 ? rc : 1;
        };
        EXPECT_EQ(UpdateHelper::waitForExit(getpid(), milliseconds(300), clock), c.ended);
        EXPECT_EQ(asked, c.asked);
    }
}

// A new folder whose program cannot run is exchanged back at once: the installation is never
// missing, and the previous version is started again.
TEST_F(HelperLaunch, NewProgramThatCannotRunIsExchangedBack)
{
    const std::string task = WriteTask(install_.string(), false);
    const pid_t gone = SpawnSleeper(std::chrono::milliseconds(0));
    waitpid(gone, nullptr, 0);
    const auto before = Snapshot(install_);
    EXPECT_TRUE(UpdateHelper::runIfRequested({"corvina", "--qor-update-helper", task, std::to_string(gone)}, Locations(),
                                             std::chrono::seconds(1)));
    EXPECT_EQ(Snapshot(install_), before);
    // The refused folder went back to the staging folder.
    EXPECT_TRUE(fs::exists(parent_ / ".corvina-staging-TEST/corvina-new/bin/corvina"));
    EXPECT_FALSE(hasRunnableProgram((parent_ / ".corvina-staging-TEST/corvina-new").string()));
    EXPECT_TRUE(testsupport::WaitFor([&] { return fs::exists(markers_ / "marker-1.0.0"); }, std::chrono::seconds(5)));
}

}  // namespace
