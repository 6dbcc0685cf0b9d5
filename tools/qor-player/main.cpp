// A host program over the device library: plays one cloud-phone device in a window of its own,
// sends the window's clicks to it as touches, plays its sound and asks before the device may use
// the camera or the microphone. See PlayerUsage() for its options.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QSocketNotifier>

#include <cstdio>
#include <string>
#include <vector>

#include "MainExecutor.h"
#include "PlayerOptions.h"
#include "PlayerWindow.h"
#include "ProcessEnd.h"
#include "QorClient.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
}

// The player from the application object to the library's cleanup; its exit code.
int RunPlayer(const PlayerOptions& options, int& argc, char** argv)
{
    QApplication app(argc, argv);
    std::string error;
    // SIGINT and SIGTERM end the event loop the ordinary way, so the device is closed and the
    // library cleaned up.
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("qor-player: pipe");
        return kExitFailed;
    }
    ::signal(SIGINT, OnSignal);
    ::signal(SIGTERM, OnSignal);

    const std::string logs = options.logFolder.empty()
                                 ? QDir::temp().filePath(QStringLiteral("qor-player-logs")).toStdString()
                                 : options.logFolder;
    QDir().mkpath(QString::fromStdString(logs));
    QorClient::sdkInit(logs);
    int code = kExitOk;
    {
        PlayerWindow window(options);
        QSocketNotifier notifier(g_signal_pipe[0], QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, &window, [&window] { window.finish(kExitOk, "signal"); });
        if (!window.start(error)) {
            std::fprintf(stderr, "qor-player: %s\n", error.c_str());
            code = kExitFailed;
        } else {
            window.show();
            code = app.exec();
        }
    }
    QorClient::sdkCleanup();
    platform::MainExecutor::Shutdown();
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    return code;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    const auto options = ParsePlayerOptions(args, error);
    if (!options) {
        std::fprintf(stderr, "qor-player: %s\n%s", error.c_str(), PlayerUsage());
        return kExitUsage;
    }
    if (options->help) {
        std::printf("%s", PlayerUsage());
        return kExitOk;
    }
    // Not through exit: the sound library's teardown in Qt's static destructors is not safe.
    platform::EndProcess(RunPlayer(*options, argc, argv));
}
