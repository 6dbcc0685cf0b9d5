// The program entry: the update helper when asked for, else one application per user with the
// delegate's start-up run once the event loop is up.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QSocketNotifier>
#include <QTimer>

#include "AppDelegate.h"
#include "CloudPhoneCommunicator.h"
#include "CloudPhoneCommunicatorBridge.h"
#include "CloudphoneMessageHandler.h"
#include "DeviceWindowAdapter.h"
#include "DownloadsImageSaveManager.h"
#include "FileLogger.h"
#include "InstallMessageHandler.h"
#include "InstalledService.h"
#include "LanguageManager.h"
#include "LocalImageServer.h"
#include "MainMenu.h"
#include "NativeWebView.h"
#include "NotificationCenter.h"
#include "PaskUserTool.h"
#include "SettingMessageHandler.h"
#include "SettingsManagerSettings.h"
#include "SingleInstance.h"
#include "UpdateHelper.h"
#include "WebBridgeSetup.h"
#include "WebMessageSender.h"
#include "WebPackageScheme.h"
#include "WebViewPopupManager.h"
#include "WindowManager.h"

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM (a session's log-out, a service manager) and SIGINT end the application through its
// ordinary quit, so the device library is cleaned up and the termination lines are written.
void quitOnTerminationSignals(QApplication& app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// The web bridge's handlers: the shared ones and the application's device, setting and install
// handlers, over the shared communicator.
NativeWebView::HandlerArray applicationHandlers()
{
    using HC = Web2NativeMessageTypes::HandlerClass;
    auto communicator = std::make_shared<CloudPhoneCommunicatorBridge>(CloudPhoneCommunicator::shared().shared_from_this());
    auto handlers = WebBridgeSetup::defaultHandlers(communicator);
    auto settings = std::make_shared<SettingsManagerSettings>();
    auto sender = WebMessageSender::shared();
    CloudphoneMessageHandler::Services device;
    device.communicator = communicator;
    device.windows = &WindowManager::shared();
    device.settings = settings;
    device.users = &PaskUserTool::shared();
    device.imageServer = &LocalImageServer::shared();
    device.sender = sender;
    handlers[static_cast<size_t>(HC::cloudphone)] = std::make_shared<CloudphoneMessageHandler>(device);
    SettingMessageHandler::Services setting;
    setting.settings = settings;
    setting.communicator = communicator;
    setting.sender = sender;
    setting.users = &PaskUserTool::shared();
    setting.language = &LanguageManager::shared();
    setting.notifications = &NotificationCenter::defaultCenter();
    handlers[static_cast<size_t>(HC::setting)] = std::make_shared<SettingMessageHandler>(setting);
    handlers[static_cast<size_t>(HC::install)] = std::make_shared<InstallMessageHandler>(communicator, sender);
    return handlers;
}

void setApplicationIcon()
{
    const QString icon = QCoreApplication::applicationDirPath() + "/../share/icons/hicolor/scalable/apps/corvina.svg";
    if (QFileInfo::exists(icon)) {
        QApplication::setWindowIcon(QIcon(icon));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv, argv + argc);
    // The installer half of a self-update needs no display and leaves no trace in the settings.
    if (UpdateHelper::runIfRequested(arguments)) {
        return 0;
    }
    NativeWebView::registerScheme();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("corvina");
    QApplication::setApplicationDisplayName("Orrin");
    QApplication::setDesktopFileName("corvina");
    QApplication::setQuitOnLastWindowClosed(true);
    setApplicationIcon();

    SingleInstance instance;
    if (instance.claim() == SingleInstance::Role::secondary) {
        return 0;
    }
    quitOnTerminationSignals(app);

    LocalImageServer::shared().setAllowedOrigin(std::string(WebPackageScheme::kOrigin));
    InstalledService<ImageSaveManager>::install(std::make_shared<DownloadsImageSaveManager>());
    WebBridgeSetup::installServices();
    NativeWebView::setHandlerFactory(applicationHandlers);
    auto deviceWindows = std::make_shared<AspectRatioWindowFactory>(DeviceWindowRegistry::shared());
    WindowManager::shared().setFactory(deviceWindows);

    AppDelegate delegate(AppDelegate::Services::defaults());
    MainMenu menu(delegate);
    delegate.setMainMenu(&menu);
    // Quit and the way back to the main window too: once the main window is closed, the device
    // windows and pop-ups are the only ones left to carry the application-wide shortcuts.
    deviceWindows->setWindowActions(menu.shortcutActions());
    WebViewPopupManager::shared().setWindowActions(menu.shortcutActions());
    instance.onRaiseRequested = [&delegate] {
        LogInfo("🔔 另一次启动请求显示窗口", LogTag::app);
        delegate.raiseMainWindow();
    };
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&delegate] { delegate.applicationWillTerminate(); });
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    const int rc = app.exec();
    // The termination order has stopped the device library, the image server and the windows'
    // devices. What is left are process-wide services whose destructors would run after Qt and
    // the library's own threads are gone (the shared communicator's audio player waits for a loop
    // thread that no longer runs, and hangs the exit): the process ends here instead.
    std::fflush(nullptr);
    std::_Exit(rc);
}
