/*
 * Starts the application, decides which web package it runs with and moves the user from the
 * launch window to the main one. Start-up brings up the services and asks the server for version
 * data; the answer, or its failure, selects the server's package or the built-in one. If that
 * package is already stored and ready, the main window opens directly, otherwise a launch window
 * appears first and its completion starts a cross-fade. The two window pointers and the transition
 * flag record how far this hand-over has got. Network, settings, SDK and window creation are
 * reached through the Services functions, so a caller can supply others.
 */
#include "AppDelegate.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMenuBar>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>

#include "AppConfig.h"
#include "AppPaths.h"
#include "ClientUpdateCheck.h"
#include "CloudPhoneCommunicator.h"
#include "DefaultSettings.h"
#include "DeviceInfoManager.h"
#include "FileLogger.h"
#include "FileUploader.h"
#include "LocalImageServer.h"
#include "MainMenu.h"
#include "NotificationCenter.h"
#include "SentryService.h"
#include "SettingsManager.h"
#include "StoredUserIdentity.h"
#ifdef CORVINA_TEST_SWITCHES
#include "TestCrashSwitch.h"
#endif
#include "ToviGlobalAPI.h"
#include "UpdateManager.h"
#include "WebContentManager.h"
#include "WebMessageSender.h"
#include "WebViewController.h"

namespace {

// Kept outside the class because two sides need it: the delegate writes it, and the main window's
// download source in Services::defaults() reads it without having a delegate at hand.
std::optional<ForceInfo>& matchedEntry()
{
    static std::optional<ForceInfo> entry;
    return entry;
}

// Works from the window's current size, so resize before calling it. With the area's centre at x =
// 720 and a window 400 wide, the left edge lands at 520. Without a primary screen the window stays
// where it is.
void centerOnScreen(QWidget* window)
{
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
}

std::string errorText(const NetworkError& error) { return error.errorDescription(); }

}  // namespace

AppDelegate::Services AppDelegate::Services::defaults()
{
    Services s;
    s.settings = &SettingsManager::shared();
    // Passed as a function so that the content manager is not touched here; the window choice
    // depends on reading the stored version before the first call.
    s.webContent = [] { return WebContentManager::shared(); };
    s.requestVersion = [](std::function<void(VersionResult)> completion) {
        QorNetworkManager::shared().request<VersionResponse>(ToviGlobalAPI::versionJson(), std::move(completion));
    };
    s.checkClientUpdate = [](const VersionResponse& response) { ClientUpdateCheck().checkClientUpdate(response, false); };
    // Requests the same version data as start-up but hands the result to the update check alone,
    // so a manual check never opens or replaces a window.
    s.manualUpdateCheck = [] {
        QorNetworkManager::shared().request<VersionResponse>(
            ToviGlobalAPI::versionJson(),
            [](VersionResult result) { ClientUpdateCheck().handleManualUpdateCheckResult(result); });
    };
    s.appVersion = [] { return DeviceInfoManager().appVersion(); };
    s.startCrashReporting = [] {
        SentryService::shared().start();
#ifdef CORVINA_TEST_SWITCHES
        // Comes after the start of crash reporting, so that a crash asked for here happens with
        // reporting already running.
        TestCrashSwitch::crashIfAsked();
#endif
    };
    s.registerDefaultSettings = [] {
        ::registerDefaultSettings(SettingsManager::shared(), DefaultSettingsSources::system());
        const std::string host = AppConfig::load().apiHost;
        // Without a host the domain stays unset; appending regardless would leave a bare "/api".
        FileUploader::shared().authDomain =
            host.empty() ? std::nullopt : std::optional<std::string>(host + "/api");
    };
    s.createUpdateManager = [] { UpdateManager::shared(); };
    // Takes a share in the communicator, which keeps it alive for as long as these services hold
    // it.
    s.communicator = CloudPhoneCommunicator::shared().shared_from_this();
    s.identity = [] { return std::make_shared<StoredUserIdentity>(); };
    s.logFolder = AppPaths::documentsDir() + "/videoLogs";
    s.sendTokenAuthFail = [](const std::string& deviceID) { WebMessageSender::shared()->sendTokenAuthFail(deviceID); };
    s.startImageServer = [] { LocalImageServer::shared().start(); };
    s.stopImageServer = [] { LocalImageServer::shared().stop(); };
    s.makeMainWindow = [] {
        auto source = WebViewController::Source::defaults();
        // Looks the entry up at the time of the call, so it sees a match stored after these
        // services were built.
        source.downloadURL = [] { return matchedEntry() ? matchedEntry()->pcClientWebDownload : std::nullopt; };
        return static_cast<QWidget*>(new WebViewController(std::move(source)));
    };
    s.postAspectRatio = [](CommandProcessor::AspectRatio ratio) {
        CommandProcessor::postAspectRatioCommand(ratio, 0, NotificationCenter::defaultCenter());
    };
    return s;
}

AppDelegate::AppDelegate(Services services, QObject* parent) : QObject(parent), s_(std::move(services)) {}

// Deletes whichever windows are still held. Deleting null does nothing, so either may be missing,
// as the launch window is once the transition has been cleaned up.
AppDelegate::~AppDelegate()
{
    delete launchWindow_.data();
    delete window_.data();
}

// Returns a copy, empty until a version answer has matched the running client.
std::optional<ForceInfo> AppDelegate::matchedForceInfo() { return matchedEntry(); }

// ---- start-up and termination

void AppDelegate::applicationDidFinishLaunching()
{
    LogInfo("🚀 应用启动", LogTag::app);
    // First of the steps, so that trouble in the later ones already falls under crash reporting.
    s_.startCrashReporting();
    // Has to precede the window choice, which reads the settings.
    s_.registerDefaultSettings();
    // The answer comes through the event loop, so always after this method has returned.
    QPointer<AppDelegate> self(this);
    s_.requestVersion([self](VersionResult result) {
        if (self) {
            self->handleVersionResponse(result);
        }
    });
    s_.createUpdateManager();
    setupCloudPhoneSDK();
}

void AppDelegate::setupCloudPhoneSDK()
{
    s_.communicator->setupWithLogPath(s_.logFolder);
    CloudPhoneCommunicator::ClientInitOptions options;
    options.area = CloudPhoneCommunicator::Area::international;
    s_.communicator->configClient(options, s_.identity());
    QPointer<AppDelegate> self(this);
    // The communicator is shared and can outlive the delegate, so the handler checks a guarded
    // pointer and ignores failures reported after the delegate has gone.
    s_.communicator->authenticationFailureHandler = [self](const std::string& deviceID) {
        if (self) {
            self->handleAuthenticationFailure(deviceID);
        }
    };
    s_.startImageServer();
}

void AppDelegate::handleAuthenticationFailure(const std::string& deviceID)
{
    // Whatever thread reports it, the page hears of it on the main thread; no window is needed.
    auto send = s_.sendTokenAuthFail;
    // Captures copies and uses the application as context, so a send that is already queued still
    // goes out if the delegate is destroyed first.
    QMetaObject::invokeMethod(qApp, [send, deviceID] { send(deviceID); }, Qt::QueuedConnection);
}

void AppDelegate::applicationWillTerminate()
{
    // Makes a second call harmless: the SDK and the image server are shut down once.
    if (terminated_) {
        return;
    }
    terminated_ = true;
    s_.communicator->destroy();
    s_.stopImageServer();
    LogInfo("🛑 应用即将退出", LogTag::app);
}

// ---- window choice

void AppDelegate::handleVersionResponse(const VersionResult& result)
{
    // A failed request is no reason to stop: the application carries on with the package it
    // brought along.
    if (const auto* error = std::get_if<NetworkError>(&result)) {
        LogWarning("⚠️ Web 版本接口请求失败，使用内置 Web 包：" + errorText(*error), LogTag::app);
        openWindowForBuiltInWebPackage();
        return;
    }
    const auto& response = std::get<VersionResponse>(result);
    // Runs for each successful answer, whether or not an entry matches the running version below.
    s_.checkClientUpdate(response);
    const std::string running = s_.appVersion();
    if (auto entry = response.matchingForceInfo(running)) {
        LogInfo("✅ 匹配到客户端版本更新信息: " + running, LogTag::app);
        openWindowForServerWebPackage(*entry);
        return;
    }
    LogInfo("⚠️ 未匹配到客户端版本更新信息: " + running, LogTag::app);
    openWindowForBuiltInWebPackage();
}

// Uses the server's package only if the entry has a version not older than the built-in one and a
// non-empty download address; anything less falls back to the built-in package.
void AppDelegate::openWindowForServerWebPackage(const ForceInfo& forceInfo)
{
    // Stored before the checks, so matchedForceInfo() reports the entry even when the built-in
    // package ends up being used.
    matchedEntry() = forceInfo;
    const auto& version = forceInfo.pcClientWebVersion;
    if (!version || isWebVersionOlderThanBuiltIn(version)) {
        openWindowForBuiltInWebPackage();
        return;
    }
    const auto& url = forceInfo.pcClientWebDownload;
    if (!url || url->empty()) {
        openWindowForBuiltInWebPackage();
        return;
    }
    // Read before the content manager is first touched (its start-up may move the setting).
    const std::string stored = s_.settings->stringValue(SettingsKey::webVersion).value_or(kDefaultStoredWebVersion);
    // The package lands in a folder of the sanitised name, and that name is what gets stored: the
    // server's text itself (say, with a blank) would never match and bring a download every start.
    const std::string folderName = WebContentManager::sanitize(*version);
    // Both conditions matter: the right name without ready content, or ready content stored under
    // another name, still has to go through the launch window.
    if (stored != folderName || !s_.webContent()->isReady()) {
        showLaunchWindow(url, *version);
        return;
    }
    // This is the value read above, but the manager's start-up may have moved the setting since
    // then, so it is written again.
    s_.settings->setValue(folderName, SettingsKey::webVersion);
    showMainWindowNow(makeMainWindow(), true);
}

void AppDelegate::openWindowForBuiltInWebPackage()
{
    const std::string stored = s_.settings->stringValue(SettingsKey::webVersion).value_or(kDefaultStoredWebVersion);
    // The stored version is checked first, so a mismatch goes to the launch window without
    // touching the content manager here.
    if (stored == kBuiltInWebVersion && s_.webContent()->isReady()) {
        showMainWindowNow(makeMainWindow(), false);
        return;
    }
    // No address is passed, as the built-in package needs no download.
    showLaunchWindow(std::nullopt, kBuiltInWebVersion);
}

// Returns the window hidden and fully transparent. Whoever calls this must show it and bring the
// opacity to 1, as showMainWindowNow and runTransitionAnimation do; showing alone would leave an
// invisible window on screen.
QWidget* AppDelegate::makeMainWindow()
{
    LogInfo("🔨 创建主窗口", LogTag::window);
    QWidget* main = s_.makeMainWindow();
    main->setWindowTitle("Orrin");
    if (menu_) {
        main->addActions(menu_->shortcutActions());
        QMenuBar* bar = menu_->makeMenuBar(main);
        // Only the real web window accepts the bar through setMenuBar, so a different widget
        // supplied by the services skips this step.
        if (auto* web = qobject_cast<WebViewController*>(main)) {
            web->setMenuBar(bar);
        }
    }
    main->resize(kMainWidth, kMainHeight);
    main->setMinimumSize(1150, 600);
    // After the resize, because centring uses the window's size.
    centerOnScreen(main);
    main->setWindowOpacity(0);
    LogInfo("✅ 主窗口已创建（未显示）", LogTag::window);
    return main;
}

void AppDelegate::showMainWindowNow(QWidget* main, bool fade)
{
    main->show();
    if (fade) {
        // No start value is set, so the fade begins at the current opacity, 0 from makeMainWindow.
        // The window is the animation's parent, so destroying it mid-fade takes the animation
        // along.
        auto* animation = new QPropertyAnimation(main, "windowOpacity", main);
        animation->setDuration(250);
        animation->setEndValue(1.0);
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    } else {
        main->setWindowOpacity(1);
    }
    main->raise();
    main->activateWindow();
    window_ = main;
}

void AppDelegate::showLaunchWindow(const std::optional<std::string>& urlString, const std::string& webVersion)
{
    LogInfo("🎬 显示启动窗口", LogTag::app);
    LaunchViewController::Services services;
    services.webContent = s_.webContent;
    services.settings = s_.settings;
    services.appVersion = s_.appVersion();
    services.startDelay = s_.launchStartDelay;
    services.endDelay = s_.launchEndDelay;
    auto* launch = new LaunchViewController(std::move(services));
    launch->urlString = urlString;
    launch->webVersion = webVersion;
    QPointer<AppDelegate> self(this);
    // The completion is queued, so the transition starts after the launch window's own code has
    // returned and not in the middle of it. The guarded pointer covers the delegate being
    // destroyed before the queued call runs.
    launch->completionHandler = [self] {
        QMetaObject::invokeMethod(qApp, [self] {
            if (self) {
                self->transitionToMainWindow();
            }
        }, Qt::QueuedConnection);
    };
    centerOnScreen(launch);
    launch->show();
    launch->raise();
    launch->activateWindow();
    launchWindow_ = launch;
    LogInfo("✅ 启动窗口已显示", LogTag::app);
}

void AppDelegate::transitionToMainWindow()
{
    // Covers a second completion that arrives during the delay or the fade, which would otherwise
    // create another main window.
    if (isTransitioning_) {
        LogWarning("⚠️ 过渡已在进行中", LogTag::app);
        return;
    }
    if (window_ && !launchWindow_) {
        // A completion arriving after the transition has ended (the launch window's own, once
        // it was already replaced): the main window is there, a second one would only hide it.
        return;
    }
    // Stays set across the delay and the animation until cleanupLaunchWindow clears it.
    isTransitioning_ = true;
    LogInfo("🎬 开始过渡到主窗口", LogTag::app);
    // Guarded, because the window could be destroyed while the timer below is pending.
    QPointer<QWidget> main(makeMainWindow());
    QPointer<AppDelegate> self(this);
    QTimer::singleShot(s_.transitionDelay, this, [self, main] {
        if (self) {
            self->runTransitionAnimation(main);
        }
    });
}

void AppDelegate::runTransitionAnimation(QPointer<QWidget> main)
{
    LogInfo("🎬 执行过渡动画", LogTag::window);
    if (!main) {
        return;
    }
    // Shown while still transparent. The animation is queued behind this, so the window gets a
    // pass through the event loop before it starts to appear.
    main->show();
    main->raise();
    main->activateWindow();
    QPointer<AppDelegate> self(this);
    QMetaObject::invokeMethod(this, [self, main] {
        if (!self || !main) {
            return;
        }
        auto* group = new QParallelAnimationGroup(self);
        // The launch window may already be gone, in which case the main window simply fades in
        // alone.
        if (self->launchWindow_) {
            auto* out = new QPropertyAnimation(self->launchWindow_.data(), "windowOpacity");
            out->setDuration(static_cast<int>(self->s_.fadeDuration.count()));
            out->setEasingCurve(QEasingCurve::InOutQuad);
            out->setEndValue(0.0);
            group->addAnimation(out);
        }
        // Same duration and curve as the fade-out, so the two windows cross evenly.
        auto* in = new QPropertyAnimation(main.data(), "windowOpacity");
        in->setDuration(static_cast<int>(self->s_.fadeDuration.count()));
        in->setEasingCurve(QEasingCurve::InOutQuad);
        in->setEndValue(1.0);
        group->addAnimation(in);
        QObject::connect(group, &QAbstractAnimation::finished, qApp, [self] {
            // Queued once more so that the launch window is removed after the animation has
            // finished emitting its signal.
            QMetaObject::invokeMethod(qApp, [self] {
                if (self) {
                    self->cleanupLaunchWindow();
                }
                LogInfo("✅ 过渡完成", LogTag::window);
            }, Qt::QueuedConnection);
        });
        group->start(QAbstractAnimation::DeleteWhenStopped);
        // From here raiseMainWindow picks the main window. The launch window stays set until the
        // clean-up, and only then does the guard for late completions in transitionToMainWindow
        // apply.
        self->window_ = main;
    }, Qt::QueuedConnection);
}

void AppDelegate::cleanupLaunchWindow()
{
    LogInfo("🧹 清理启动窗口", LogTag::window);
    if (!launchWindow_) {
        isTransitioning_ = false;  // the transition ends even without a launch window to remove
        return;
    }
    // Hidden and destroyed, not closed: closing the last visible window would end the application
    // if the main window had gone meanwhile.
    LaunchViewController* launch = launchWindow_;
    // Cleared before the window is hidden, so anything that runs from here on no longer finds a
    // launch window.
    launchWindow_ = nullptr;
    launch->hide();
    // Deferred deletion lets events already under way for the window finish first.
    launch->deleteLater();
    isTransitioning_ = false;
    LogInfo("✅ 启动窗口已清理", LogTag::window);
}

void AppDelegate::raiseMainWindow()
{
    // Prefers the main window. During the transition delay window_ is not yet set, so the launch
    // window is raised instead of the main one still being prepared.
    QWidget* target = window_ ? window_.data() : static_cast<QWidget*>(launchWindow_.data());
    if (target == nullptr) {
        return;
    }
    // show() alone would leave a minimised window minimised.
    if (target->isMinimized()) {
        target->showNormal();
    }
    target->show();
    target->raise();
    target->activateWindow();
}

// ---- menu

void AppDelegate::newWindow() { raiseMainWindow(); }

void AppDelegate::checkForUpdates() { s_.manualUpdateCheck(); }

// Accepts only a string. Other types, and text that names no known ratio, are ignored without
// posting a command.
void AppDelegate::setAspectRatio(const QVariant& data)
{
    if (data.typeId() != QMetaType::QString) {
        return;
    }
    if (auto ratio = CommandProcessor::aspectRatio(data.toString().toStdString())) {
        s_.postAspectRatio(*ratio);
    }
}
