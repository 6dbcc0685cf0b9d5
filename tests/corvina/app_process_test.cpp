// The real program under an X server of the test's own, with HOME, the XDG folders and the
// configuration in a temporary folder: a full run from the launch window to the main window and a
// clean termination, a second launch that hands over to the first, a killed instance's leftovers,
// and the installed folder run from elsewhere.
#include <filesystem>
#include <map>
#include <string>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include "app_process_support.h"
#include "test_files.h"

namespace {

using namespace apptest;
using namespace std::chrono_literals;

// Modification times of every file under the corvina-specific places of a home.
std::map<std::string, fs::file_time_type> Snapshot(const fs::path& home)
{
    std::map<std::string, fs::file_time_type> out;
    for (const char* place : {".config/corvina", ".local/share/corvina", ".cache/corvina", "Documents/OrrinWebContent",
                              "Documents/videoLogs"}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(home / place, ec); !ec && it != fs::end(it); it.increment(ec)) {
            out[it->path().string()] = fs::last_write_time(it->path(), ec);
        }
    }
    return out;
}

TEST(AppProcessTest, FullRunInASandboxSecondLaunchHandsOverAndTerminationIsLast)
{
    const fs::path realHome = ::getpwuid(::getuid())->pw_dir;
    const auto before = Snapshot(realHome);
    Sandbox sandbox;
    App first(sandbox);
    ASSERT_TRUE(first.WaitFor("✅ 过渡完成")) << first.Output();
    // The main window as it shows: 1430 × 836, centred on the test's 1920 × 1080 screen. The line
    // is logged before the window manager has mapped the window.
    unsigned long main = 0;
    ASSERT_TRUE(testsupport::WaitFor([&] { return (main = FindWindow("^Orrin$")) != 0; }, 20s)) << first.Output();
    EXPECT_EQ(WindowGeometry(main), QRect((1920 - 1430) / 2, (1080 - 836) / 2, 1430, 836));

    App second(sandbox);
    EXPECT_EQ(second.Finish(), 0) << second.Output();
    EXPECT_EQ(second.Output().find("🚀 应用启动"), std::string::npos) << second.Output();
    EXPECT_TRUE(first.WaitFor("🔔 另一次启动请求显示窗口", 10000)) << first.Output();

    first.Signal(SIGTERM);
    EXPECT_EQ(first.Finish(), 0);
    const std::string& out = first.Output();
    // Start-up, window choice, launch window, main window, termination: in this order.
    size_t at = 0;
    for (const char* line : {"🚀 应用启动", "⚠️ Web 版本接口请求失败，使用内置 Web 包：", "🎬 显示启动窗口",
                             "✅ 完成！文件位置: file://", "🔨 创建主窗口", "✅ 过渡完成", "🛑 应用即将退出"}) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << out;
        at = found;
    }
    EXPECT_EQ(out.find("🛑 应用即将退出", at + 1), std::string::npos);

    // Everything it wrote is in the sandbox.
    const fs::path home = sandbox.home();
    EXPECT_TRUE(fs::exists(home / "Documents/OrrinWebContent/1.2.237/web/index.html"));
    const std::string ini = testsupport::ReadFile(home / ".config/corvina/settings.ini");
    EXPECT_NE(ini.find("web-version=1.2.237"), std::string::npos) << ini;
    EXPECT_NE(ini.find("pc-id=8889"), std::string::npos) << ini;
    EXPECT_EQ(Snapshot(realHome), before);
}

// The built-in page reads the stored login list at every start: the output shows its token
// masked. The page reads the image server's port, and the server answers its status there.
TEST(AppProcessTest, StoredLoginTokenIsMaskedAndTheImageServerAnswersAtItsPort)
{
    Sandbox sandbox;
    const std::string token = "stored-token-0123456789-abcdef";
    {
        fs::create_directories(sandbox.home() / ".config/corvina");
        QSettings ini(QString::fromStdString((sandbox.home() / ".config/corvina/settings.ini").string()),
                      QSettings::IniFormat);
        ini.setValue("frontend-new-login-list",
                     QString::fromStdString("{\"uid\":\"u1\",\"token\":\"" + token + "\",\"devices\":[]}"));
    }
    App app(sandbox);
    ASSERT_TRUE(app.WaitFor("- screenshotHttpPort")) << app.Output();
    ASSERT_TRUE(app.WaitFor("stor**********************cdef")) << app.Output();
    const std::string marker = "✅ 本地图片服务器已启动: http://localhost:";
    const size_t at = app.Output().find(marker);
    ASSERT_NE(at, std::string::npos) << app.Output();
    const int port = std::stoi(app.Output().substr(at + marker.size(), 5));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write(QByteArray("GET /status HTTP/1.1\r\nHost: 127.0.0.1:") + QByteArray::number(port) + "\r\n\r\n");
    QByteArray reply;
    while (socket.waitForReadyRead(3000)) {
        reply += socket.readAll();
    }
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 200 OK\r\nContent-Type: application/json")) << reply.toStdString();
    EXPECT_TRUE(reply.contains("\"port\": " + QByteArray::number(port) + ",")) << reply.toStdString();
    app.Signal(SIGTERM);
    EXPECT_EQ(app.Finish(), 0);
    EXPECT_EQ(app.Output().find(token), std::string::npos) << app.Output();
}

TEST(AppProcessTest, KilledInstanceLeavesNothingThatBlocksTheNextStart)
{
    Sandbox sandbox;
    {
        App killed(sandbox);
        ASSERT_TRUE(killed.WaitFor("🚀 应用启动")) << killed.Output();
        killed.Signal(SIGKILL);
        killed.Finish();
    }
    // The socket file and the lock of the dead process are still there.
    bool socketLeft = false;
    for (const auto& entry : fs::directory_iterator(sandbox.run())) {
        socketLeft = socketLeft || entry.is_socket();
    }
    EXPECT_TRUE(socketLeft);
    App next(sandbox);
    ASSERT_TRUE(next.WaitFor("🚀 应用启动")) << next.Output();
    next.Signal(SIGTERM);
    EXPECT_EQ(next.Finish(), 0) << next.Output();
    EXPECT_NE(next.Output().find("🛑 应用即将退出"), std::string::npos);
}

// The helper switch with a task it cannot read is an ordinary launch.
TEST(AppProcessTest, UnreadableHelperTaskIsAnOrdinaryLaunch)
{
    Sandbox sandbox;
    QProcess process;
    process.setProcessEnvironment(sandbox.Environment());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(CORVINA_BIN, {"--qor-update-helper", QString::fromStdString((sandbox.root() / "none.json").string()),
                                "1234"});
    ASSERT_TRUE(process.waitForStarted());
    std::string out;
    QElapsedTimer timer;
    timer.start();
    while (out.find("🚀 应用启动") == std::string::npos && timer.elapsed() < kStartMs &&
           process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(200);
        out += process.readAll().toStdString();
    }
    EXPECT_NE(out.find("🚀 应用启动"), std::string::npos) << out;
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    process.waitForFinished(30000);
}

// The pid of the running program at `program`, 0 when none runs.
pid_t RunningProgram(const fs::path& program)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code readEc;
        if (fs::read_symlink(entry.path() / "exe", readEc) == program) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return 0;
}

// Installed under a folder whose path holds a blank and a "$", the program runs from there, and
// its menu entry, read by the desktop's own launcher (gio), starts it from "/" with no bin on PATH.
TEST(AppProcessTest, InstalledFolderRunsFromAnywhereAndItsDesktopEntryIsValid)
{
    TempDir install;
    const fs::path root = install.path() / "my apps$1";
    ASSERT_EQ(InstallInto(root), "");
    for (const char* file : {"bin/corvina", "lib/libvelmo.so", "lib/libQorClient.so", "lib/libplatform_dispatch.so", "share/corvina/app-info.json",
                             "share/corvina/web/index.html", "share/applications/corvina.desktop",
                             "share/icons/hicolor/scalable/apps/corvina.svg"}) {
        EXPECT_TRUE(fs::exists(root / file)) << file;
    }
    const fs::path entry = root / "share/applications/corvina.desktop";
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start("desktop-file-validate", {QString::fromStdString(entry.string())});
    ASSERT_TRUE(validate.waitForFinished(30000));
    EXPECT_EQ(validate.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAll().toStdString();

    // The build folder's libraries must not be what the installed program loads.
    QProcess readelf;
    readelf.start("readelf", {"-d", QString::fromStdString((root / "bin/corvina").string())});
    ASSERT_TRUE(readelf.waitForFinished(30000));
    const std::string dynamic = readelf.readAll().toStdString();
    EXPECT_NE(dynamic.find("[$ORIGIN/../lib]"), std::string::npos) << dynamic;

    Sandbox sandbox;
    QProcess launcher;
    auto env = sandbox.Environment();
    env.insert("PATH", "/usr/bin:/bin");
    launcher.setProcessEnvironment(env);
    launcher.setWorkingDirectory("/");
    // The program inherits the launcher's output, which nobody reads once the launcher is gone.
    launcher.setStandardOutputFile(QProcess::nullDevice());
    launcher.setStandardErrorFile(QProcess::nullDevice());
    launcher.start("gio", {"launch", QString::fromStdString(entry.string())});
    ASSERT_TRUE(launcher.waitForFinished(30000));
    ASSERT_EQ(launcher.exitCode(), 0);
    // The built-in package came from the installed folder, not from the build tree.
    const fs::path copied = sandbox.home() / "Documents/OrrinWebContent/1.2.237/web/app.js";
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    while ((!fs::exists(copied) || (pid = RunningProgram(root / "bin/corvina")) == 0) && timer.elapsed() < kStartMs) {
        QThread::msleep(100);
    }
    ASSERT_TRUE(fs::exists(copied));
    ASSERT_NE(pid, 0);
    ::kill(pid, SIGTERM);
    timer.restart();
    while (RunningProgram(root / "bin/corvina") != 0 && timer.elapsed() < 30000) {
        QThread::msleep(100);
    }
    EXPECT_EQ(RunningProgram(root / "bin/corvina"), 0);
}

}  // namespace
