#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QAction>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "CommandProcessor.h"
#include "ForceInfo.h"
#include "LaunchViewController.h"
#include "QorNetworkManager.h"
#include "VersionResponse.h"

class CloudPhoneCommunicator;
class MainMenu;
class SettingsManager;
class UserIdentityProviding;
class WebContentManager;

// The application's delegate: the start-up order once the event loop runs, the choice of the
// first window when the version request answers (the main window at once, or the launch window
// that prepares the web package and cross-fades into it), the menu's actions and the termination
// order. Main thread.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    using VersionResult = QorNetworkManager::Result<VersionResponse>;

    // What the delegate drives; defaults() gives the application's own services. A test hands in
    // its fakes (a version answer of its choosing, the communicator over a recording library).
    struct Services {
        SettingsManager* settings = nullptr;
        // First touched only when the window choice needs it (its construction may move the
        // stored "web-version").
        std::function<std::shared_ptr<WebContentManager>()> webContent;
        std::function<void(std::function<void(VersionResult)>)> requestVersion;
        std::function<void(const VersionResponse&)> checkClientUpdate;  // silent, at start-up
        std::function<void()> manualUpdateCheck;                        // the menu's
        std::function<std::string()> appVersion;
        std::function<void()> startCrashReporting;
        std::function<void()> registerDefaultSettings;
        std::function<void()> createUpdateManager;
        std::shared_ptr<CloudPhoneCommunicator> communicator;
        std::function<std::shared_ptr<UserIdentityProviding>()> identity;
        std::string logFolder;  // the device library's and the web log's folder
        std::function<void(const std::string& deviceID)> sendTokenAuthFail;
        std::function<void()> startImageServer;
        std::function<void()> stopImageServer;
        std::function<QWidget*()> makeMainWindow;
        std::function<void(CommandProcessor::AspectRatio)> postAspectRatio;
        // Delays of the launch window and the cross-fade.
        std::chrono::milliseconds launchStartDelay{300};
        std::chrono::milliseconds launchEndDelay{500};
        std::chrono::milliseconds transitionDelay{500};
        std::chrono::milliseconds fadeDuration{500};

        static Services defaults();
    };

    static constexpr const char* kBuiltInWebVersion = "1.2.237";
    static constexpr const char* kDefaultStoredWebVersion = "1.0";
    static constexpr int kMainWidth = 1325;
    static constexpr int kMainHeight = 740;

    explicit AppDelegate(Services services, QObject* parent = nullptr);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();
    void applicationWillTerminate();

    void handleVersionResponse(const VersionResult& result);
    void openWindowForServerWebPackage(const ForceInfo& forceInfo);
    void openWindowForBuiltInWebPackage();
    void showLaunchWindow(const std::optional<std::string>& urlString, const std::string& webVersion);
    void transitionToMainWindow();
    void cleanupLaunchWindow();

    // A later launch asked for the application: its current window comes forward.
    void raiseMainWindow();

    // The menu's actions. "New window" (Ctrl+N) brings the main window (the device list) forward,
    // or the launch window while the page is prepared; it opens no device window of its own,
    // since a device window only works for a device chosen on the page.
    void newWindow();
    void checkForUpdates();
    // The action's data holds the ratio's text ("16:9"); any other data does nothing.
    void setAspectRatio(const QVariant& data);

    // Every main window gets a bar of this menu (in the window, or the desktop's global one) and
    // its shortcut actions, so the keys work wherever the bar is.
    void setMainMenu(const MainMenu* menu) { menu_ = menu; }

    QWidget* window() const { return window_; }
    LaunchViewController* launchWindow() const { return launchWindow_; }
    bool isTransitioning() const { return isTransitioning_; }

    // The version-table entry that matched the running client at start-up (the error page offers
    // its download).
    static std::optional<ForceInfo> matchedForceInfo();

private:
    QWidget* makeMainWindow();
    void showMainWindowNow(QWidget* main, bool fade);
    void runTransitionAnimation(QPointer<QWidget> main);
    void setupCloudPhoneSDK();
    void handleAuthenticationFailure(const std::string& deviceID);

    Services s_;
    QPointer<QWidget> window_;
    QPointer<LaunchViewController> launchWindow_;
    bool isTransitioning_ = false;
    bool terminated_ = false;
    const MainMenu* menu_ = nullptr;
};
