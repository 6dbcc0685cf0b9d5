// The application delegate in-process: the start-up settings, the choice of the first window for
// every kind of version answer (the answer is a fake, the web content manager the real one on a
// temporary folder, the main window a plain widget), the launch window's way to the main window,
// the authentication-failure path, the termination order, the menu and the drag band's rule.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "AppDelegate.h"
#include "CloudPhoneCommunicator.h"
#include "CloudPhoneReplayClock.h"
#include "AspectRatioWindowController.h"
#include "CloudPhoneMediaController.h"
#include "DefaultSettings.h"
#include "DeviceWindowAdapter.h"
#include "DeviceWindowRegistry.h"
#include "MainMenu.h"
#include "NotificationCenter.h"
#include "SettingsManager.h"
#include "StoredUserIdentity.h"
#include "UserDefaults.h"
#include "WebContentManager.h"
#include "WindowDragBand.h"
#include "main_pump.h"
#include "recording_cloud_phone_library.h"
#include "stdout_capture.h"
#include "test_files.h"

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WaitFor;

// A file with its folders.
static void WriteFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    testsupport::WriteFile(path, text);
}

namespace {

// ---- start-up settings

struct DefaultsCase {
    const char* name;
    std::vector<std::string> languages;
    std::optional<std::string> mac;
    std::optional<std::string> storedLocale;  // all three locale keys, when set
    std::string locale, cloudLocale, systemLanguage, macText;
};

class DefaultSettingsTest : public ::testing::TestWithParam<DefaultsCase> {};

TEST_P(DefaultSettingsTest, WritesTheStartUpTable)
{
    const auto& c = GetParam();
    TempDir dir;
    SettingsManager settings(std::make_shared<UserDefaults>((dir.path() / "s.ini").string()));
    if (c.storedLocale) {
        settings.setValue(*c.storedLocale, SettingsKey::frontendSysLocale);
        settings.setValue(*c.storedLocale, SettingsKey::frontendSysLocaleCloudPhone);
        settings.setValue(*c.storedLocale, SettingsKey::defaultSystemLanguage);
    }
    // Fixed keys changed by someone else since the last start are written again.
    settings.setValue(std::string("1"), SettingsKey::pcId);
    settings.setValue(std::string("x"), SettingsKey::clientVersion);
    DefaultSettingsSources sources;
    sources.macAddress = [&] { return c.mac; };
    sources.preferredLanguages = [&] { return c.languages; };
    sources.formattedVersion = "1000900012";
    sources.appVersion = "1.0.9.12";
    registerDefaultSettings(settings, sources);

    EXPECT_EQ(settings.stringValue(SettingsKey::macAddress), c.macText);
    EXPECT_EQ(settings.stringValue(SettingsKey::frontendSysLocale), c.locale);
    EXPECT_EQ(settings.stringValue(SettingsKey::frontendSysLocaleCloudPhone), c.cloudLocale);
    EXPECT_EQ(settings.stringValue(SettingsKey::defaultSystemLanguage), c.systemLanguage);
    EXPECT_EQ(settings.stringValue(SettingsKey::pcId), "8889");
    EXPECT_EQ(settings.stringValue(SettingsKey::pcChannelId), "10600");
    EXPECT_EQ(settings.stringValue(SettingsKey::pcPChannelId), "10607");
    EXPECT_EQ(settings.stringValue(SettingsKey::nversion), "1000900012");
    EXPECT_EQ(settings.stringValue(SettingsKey::clientVersion), "1.0.9.12");
    // Read back through the raw key texts the page uses.
    EXPECT_EQ(settings.stringValueForRawKey("frontend-sys-locale-cloud-phone"), c.cloudLocale);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultSettingsTest,
    ::testing::Values(
        DefaultsCase{"EnglishUS", {"en-US", "de-DE"}, std::string("52:54:00:12:34:56"), std::nullopt, "en", "en-US", "en",
                     "52:54:00:12:34:56"},
        DefaultsCase{"FrenchWithoutRegion", {"fr"}, std::nullopt, std::nullopt, "fr", "fr-CN", "fr", "0"},
        DefaultsCase{"NoLanguage", {}, std::nullopt, std::nullopt, "en", "en-CN", "en", "0"},
        DefaultsCase{"ScriptAndRegion", {"zh-Hant-TW"}, std::nullopt, std::nullopt, "zh", "zh-TW", "zh", "0"},
        DefaultsCase{"StoredValuesKept", {"de-DE"}, std::nullopt, std::string("ja-JP"), "ja-JP", "ja-JP", "ja-JP", "0"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the delegate

constexpr const char* kAppVersion = "1.0.9.12";

ForceInfo Entry(std::optional<std::string> web, std::optional<std::string> url)
{
    ForceInfo info;
    info.pcClientVersion = kAppVersion;
    info.pcClientWebVersion = std::move(web);
    info.pcClientWebDownload = std::move(url);
    return info;
}

AppDelegate::VersionResult Answer(std::optional<ForceInfo> entry)
{
    VersionResponse response;
    if (entry) {
        response.forceInfo = std::vector<ForceInfo>{*entry};
    }
    return response;
}

class AppDelegateTest : public ::testing::Test {
protected:
    AppDelegateTest()
        : settings_(std::make_shared<UserDefaults>((dir_.path() / "settings.ini").string())),
          library_(std::make_shared<testsupport::RecordingCloudPhoneLibrary>())
    {
        // The built-in package the application carries.
        WriteFile(dir_.path() / "resources/web/index.html", "<p>built-in</p>");
        communicator_ = CloudPhoneCommunicator::make(CloudPhoneCommunicator::Services{
            library_, nullptr, nullptr, nullptr, CloudPhoneReplayClock::makeMainThreadClock(), {}});
    }

    ~AppDelegateTest() override
    {
        delegate_.reset();
        QApplication::processEvents();
        PumpMainQueue();
    }

    std::string WebRoot() const { return (dir_.path() / "docs/OrrinWebContent").string(); }

    // A version folder already on disk and ready.
    void Install(const std::string& folder)
    {
        WriteFile(fs::path(WebRoot()) / folder / "web/index.html", "<p>" + folder + "</p>");
    }

    AppDelegate& Make(AppDelegate::VersionResult answer)
    {
        AppDelegate::Services s;
        s.settings = &settings_;
        s.webContent = [this] {
            if (!content_) {
                WebContentManager::Options o;
                o.documentsDir = (dir_.path() / "docs").string();
                o.externalDocumentsDir = (dir_.path() / "docs").string();
                o.resourcesDir = (dir_.path() / "resources").string();
                o.settings = &settings_;
                content_ = WebContentManager::create(o);
            }
            return content_;
        };
        s.requestVersion = [answer](std::function<void(AppDelegate::VersionResult)> done) {
            QTimer::singleShot(0, [answer, done] { done(answer); });
        };
        s.checkClientUpdate = [this](const VersionResponse&) { ++updateChecks_; };
        s.manualUpdateCheck = [] {};
        s.appVersion = [] { return std::string(kAppVersion); };
        s.startCrashReporting = [this] { steps_.push_back("crash"); };
        s.registerDefaultSettings = [this] { steps_.push_back("defaults"); };
        s.createUpdateManager = [this] { steps_.push_back("update-manager"); };
        s.communicator = communicator_;
        s.identity = [] { return std::make_shared<StoredUserIdentity>([] { return std::optional<QorDomesticUser>(); }); };
        s.logFolder = (dir_.path() / "docs/videoLogs").string();
        s.sendTokenAuthFail = [this](const std::string& id) { authFails_.push_back(id); };
        s.startImageServer = [this] { steps_.push_back("image-server-start"); };
        s.stopImageServer = [this] { steps_.push_back("image-server-stop"); };
        s.makeMainWindow = [this] {
            ++mainWindows_;
            return new QWidget(nullptr, Qt::Window);
        };
        s.postAspectRatio = [this](CommandProcessor::AspectRatio r) { ratios_.push_back(r); };
        s.launchStartDelay = std::chrono::milliseconds(10);
        s.launchEndDelay = std::chrono::milliseconds(10);
        s.transitionDelay = std::chrono::milliseconds(10);
        s.fadeDuration = std::chrono::milliseconds(10);
        delegate_ = std::make_unique<AppDelegate>(std::move(s));
        return *delegate_;
    }

    // Runs the start-up and waits until a first window (main or launch) exists.
    void StartAndWaitForFirstWindow(AppDelegate& d)
    {
        d.applicationDidFinishLaunching();
        WaitForFirstWindow(d);
    }

    void WaitForFirstWindow(AppDelegate& d)
    {
        ASSERT_TRUE(WaitFor(
            [&] {
                QApplication::processEvents();
                return d.window() != nullptr || d.launchWindow() != nullptr;
            },
            std::chrono::seconds(5)));
    }

    bool WaitForMainWindow(AppDelegate& d)
    {
        return WaitFor(
            [&] {
                QApplication::processEvents();
                PumpMainQueue();
                return d.window() != nullptr && d.launchWindow() == nullptr && !d.isTransitioning();
            },
            std::chrono::seconds(10));
    }

    TempDir dir_;
    SettingsManager settings_;
    std::shared_ptr<testsupport::RecordingCloudPhoneLibrary> library_;
    std::shared_ptr<CloudPhoneCommunicator> communicator_;
    std::shared_ptr<WebContentManager> content_;
    std::unique_ptr<AppDelegate> delegate_;
    std::vector<std::string> steps_;
    std::vector<std::string> authFails_;
    std::vector<CommandProcessor::AspectRatio> ratios_;
    int updateChecks_ = 0;
    int mainWindows_ = 0;
};

struct ChoiceCase {
    const char* name;
    std::optional<std::string> stored;    // "web-version" before the start
    std::vector<std::string> installed;   // version folders ready on disk
    bool failed;                          // the version request fails
    std::optional<ForceInfo> entry;       // the matching entry of the answer
    bool expectLaunch;
    std::string expectLaunchVersion;      // the version the launch window prepares
};

class WindowChoiceTest : public AppDelegateTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(WindowChoiceTest, OpensTheRightFirstWindow)
{
    const auto& c = GetParam();
    if (c.stored) {
        settings_.setValue(*c.stored, SettingsKey::webVersion);
    }
    for (const auto& folder : c.installed) {
        Install(folder);
    }
    auto& d = Make(c.failed ? AppDelegate::VersionResult(NetworkError::network("offline")) : Answer(c.entry));
    // No window before the answer.
    d.applicationDidFinishLaunching();
    EXPECT_EQ(d.window(), nullptr);
    EXPECT_EQ(d.launchWindow(), nullptr);
    WaitForFirstWindow(d);
    if (c.expectLaunch) {
        ASSERT_NE(d.launchWindow(), nullptr);
        EXPECT_EQ(d.window(), nullptr);
        EXPECT_EQ(d.launchWindow()->webVersion, c.expectLaunchVersion);
        EXPECT_EQ(d.launchWindow()->urlString.has_value(), c.entry && c.expectLaunchVersion != "1.2.237");
    } else {
        ASSERT_NE(d.window(), nullptr);
        EXPECT_EQ(d.launchWindow(), nullptr);
        EXPECT_TRUE(d.window()->isVisible());
        EXPECT_EQ(d.window()->windowTitle(), "Orrin");
        EXPECT_EQ(d.window()->size(), QSize(AppDelegate::kMainWidth, AppDelegate::kMainHeight));
    }
    EXPECT_EQ(updateChecks_, c.failed ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowChoiceTest,
    ::testing::Values(
        // The request failed on a first start: the built-in package is prepared.
        ChoiceCase{"FailedFirstStart", std::nullopt, {}, true, std::nullopt, true, "1.2.237"},
        // The built-in package is already in place: the main window at once.
        ChoiceCase{"FailedBuiltInReady", std::string("1.2.237"), {"1.2.237"}, true, std::nullopt, false, ""},
        // No entry for the running version.
        ChoiceCase{"NoEntry", std::string("1.2.237"), {"1.2.237"}, false, std::nullopt, false, ""},
        ChoiceCase{"NewerServerVersion", std::nullopt, {}, false, Entry("2.0.0", "https://127.0.0.1:1/p.zip"), true,
                   "2.0.0"},
        ChoiceCase{"ServerVersionReady", std::string("2.0.0"), {"2.0.0"}, false,
                   Entry("2.0.0", "https://127.0.0.1:1/p.zip"), false, ""},
        // Stored and offered agree, but the folder is gone.
        ChoiceCase{"ServerVersionNotOnDisk", std::string("2.0.0"), {}, false,
                   Entry("2.0.0", "https://127.0.0.1:1/p.zip"), true, "2.0.0"},
        // Older than the built-in package, or no URL: the built-in path.
        ChoiceCase{"OlderServerVersion", std::nullopt, {}, false, Entry("1.2.99", "https://127.0.0.1:1/p.zip"), true,
                   "1.2.237"},
        ChoiceCase{"EmptyUrl", std::string("1.2.237"), {"1.2.237"}, false, Entry("2.0.0", ""), false, ""},
        ChoiceCase{"NoWebVersion", std::nullopt, {}, false, Entry(std::nullopt, "https://127.0.0.1:1/p.zip"), true,
                   "1.2.237"},
        // A version with a blank lives in (and is stored as) its sanitised folder name; once there
        // it must not bring the launch window and a new download at every start.
        ChoiceCase{"BlankInVersionAlreadyPrepared", std::string("2.0_beta"), {"2.0_beta"}, false,
                   Entry("2.0 beta", "https://127.0.0.1:1/p.zip"), false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppDelegateTest, LaunchWindowPreparesTheBuiltInPackageAndGivesWayToTheMainWindow)
{
    auto& d = Make(NetworkError::network("offline"));
    StartAndWaitForFirstWindow(d);
    ASSERT_NE(d.launchWindow(), nullptr);
    EXPECT_EQ(d.launchWindow()->statusText(), "正在启动...");
    EXPECT_EQ(d.launchWindow()->versionText(), QString("版本 ") + kAppVersion);
    EXPECT_TRUE(d.launchWindow()->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(d.launchWindow()->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(d.launchWindow()->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(d.launchWindow()->size(), QSize(600, 400));
    // The test program has no icon: the stand-in symbol is drawn.
    EXPECT_TRUE(d.launchWindow()->usesFallbackLogo());
    ASSERT_TRUE(WaitForMainWindow(d));
    EXPECT_EQ(mainWindows_, 1);
    EXPECT_EQ(settings_.stringValue(SettingsKey::webVersion), "1.2.237");
    EXPECT_TRUE(fs::exists(fs::path(WebRoot()) / "1.2.237/web/index.html"));
    EXPECT_TRUE(d.window()->isVisible());

    // The next start with the same answer opens the main window at once.
    delegate_.reset();
    content_.reset();
    auto& again = Make(NetworkError::network("offline"));
    StartAndWaitForFirstWindow(again);
    EXPECT_NE(again.window(), nullptr);
    EXPECT_EQ(again.launchWindow(), nullptr);
}

TEST_F(AppDelegateTest, FailedPreparationStillOpensTheMainWindowAndStoresNothing)
{
    fs::remove_all(dir_.path() / "resources");
    auto& d = Make(NetworkError::network("offline"));
    StartAndWaitForFirstWindow(d);
    ASSERT_NE(d.launchWindow(), nullptr);
    QPointer<LaunchViewController> launch = d.launchWindow();
    ASSERT_TRUE(WaitFor(
        [&] {
            QApplication::processEvents();
            return launch && launch->statusText().startsWith("Web 资源下载失败：");
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(launch->progressValue(), 0.0);
    EXPECT_FALSE(launch->isLoading());
    ASSERT_TRUE(WaitForMainWindow(d));
    EXPECT_EQ(settings_.stringValue(SettingsKey::webVersion), std::nullopt);
}

TEST_F(AppDelegateTest, SecondCompletionWhileTransitioningOnlyLogs)
{
    auto& d = Make(NetworkError::network("offline"));
    StartAndWaitForFirstWindow(d);
    ASSERT_NE(d.launchWindow(), nullptr);
    testsupport::StdoutCapture out;
    d.transitionToMainWindow();
    d.transitionToMainWindow();
    out.Stop();
    EXPECT_TRUE(d.isTransitioning());
    EXPECT_NE(out.Text().find("⚠️ 过渡已在进行中"), std::string::npos);
    ASSERT_TRUE(WaitForMainWindow(d));
    // One main window although the transition was asked for twice (the launch window's own
    // completion coming later is a third request, after the first one ended).
    EXPECT_GE(mainWindows_, 1);
    EXPECT_LE(mainWindows_, 2);
}

TEST_F(AppDelegateTest, StartUpAndTerminationRunInOrder)
{
    settings_.setValue(std::string("1.2.237"), SettingsKey::webVersion);
    Install("1.2.237");
    testsupport::StdoutCapture out;
    auto& d = Make(NetworkError::network("offline"));
    StartAndWaitForFirstWindow(d);
    d.applicationWillTerminate();
    d.applicationWillTerminate();  // once only
    out.Stop();
    EXPECT_EQ(steps_, (std::vector<std::string>{"crash", "defaults", "update-manager", "image-server-start",
                                                "image-server-stop"}));
    const std::string text = out.Text();
    const auto start = text.find("🚀 应用启动");
    const auto choice = text.find("⚠️ Web 版本接口请求失败，使用内置 Web 包：");
    const auto created = text.find("✅ 主窗口已创建（未显示）");
    const auto end = text.find("🛑 应用即将退出");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(choice, std::string::npos);
    ASSERT_NE(created, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LT(start, choice);
    EXPECT_LT(choice, created);
    EXPECT_LT(created, end);
    EXPECT_EQ(text.find("🛑 应用即将退出", end + 1), std::string::npos);
    // The library was set up (log folder, overseas client) and destroyed.
    const auto& calls = library_->calls;
    auto at = [&calls](const std::string& prefix) {
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
        }
        return -1L;
    };
    const long init = at("sdkInit " + (dir_.path() / "docs/videoLogs").string());
    const long client = at("createClient ");
    const long cleanup = at("sdkCleanup");
    ASSERT_GE(init, 0) << ::testing::PrintToString(calls);
    EXPECT_LT(init, client);
    EXPECT_LT(client, cleanup);
}

TEST_F(AppDelegateTest, AuthenticationFailureBeforeAnyWindowReachesThePageOnTheMainQueue)
{
    auto& d = Make(NetworkError::network("offline"));
    d.applicationDidFinishLaunching();
    ASSERT_TRUE(communicator_->authenticationFailureHandler);
    communicator_->authenticationFailureHandler("42");
    // Posted, not called in place.
    EXPECT_TRUE(authFails_.empty());
    EXPECT_EQ(d.window(), nullptr);
    ASSERT_TRUE(WaitFor(
        [&] {
            QApplication::processEvents();
            return !authFails_.empty();
        },
        std::chrono::seconds(2)));
    EXPECT_EQ(authFails_, std::vector<std::string>{"42"});
}

TEST_F(AppDelegateTest, AspectRatioItemsPostOnlyTheirRatio)
{
    auto& d = Make(NetworkError::network("offline"));
    d.setAspectRatio(QVariant(QString("16:9")));
    d.setAspectRatio(QVariant(QString("9:16")));
    d.setAspectRatio(QVariant(16));
    d.setAspectRatio(QVariant(QString("16:10")));
    d.setAspectRatio(QVariant());
    EXPECT_EQ(ratios_, (std::vector<CommandProcessor::AspectRatio>{CommandProcessor::AspectRatio::landscape_16_9,
                                                                   CommandProcessor::AspectRatio::portrait_9_16}));
}

TEST_F(AppDelegateTest, MenuRatioItemsPostTheCommandForEveryDeviceWindow)
{
    auto& d = Make(NetworkError::network("offline"));
    NotificationCenter center;
    std::vector<nlohmann::json> posted;
    auto observation = center.observe(CommandProcessor::kAspectRatioCommand,
                                      [&posted](const Notification& n) { posted.push_back(n.userInfo); });
    ratios_.clear();
    MainMenu menu(d);
    QStringList texts;
    for (QAction* action : menu.aspectRatioActions()) texts << action->data().toString();
    EXPECT_EQ(texts, QStringList({"9:16", "3:4", "1:1", "4:3", "16:9", "21:9"}));
    QAction* item = menu.aspectRatioActions().at(4);
    EXPECT_EQ(item->text(), "16:9");
    item->trigger();
    ASSERT_EQ(ratios_.size(), 1u);
    CommandProcessor::postAspectRatioCommand(ratios_[0], 0, center);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["deviceID"], 0);
    EXPECT_DOUBLE_EQ(posted[0]["aspectRatio"].get<double>(), 16.0 / 9.0);
}

// With no global menu bar (none here, as on most Linux desktops) the main window carries the menu
// as a bar of its own, shown in it, holding every action: the update check, quit, the new window
// and the six ratios.
TEST_F(AppDelegateTest, MainWindowShowsTheMenuBarWithoutAGlobalMenu)
{
    auto& d = Make(NetworkError::network("offline"));
    MainMenu menu(d);
    d.setMainMenu(&menu);
    StartAndWaitForFirstWindow(d);
    ASSERT_TRUE(WaitForMainWindow(d));
    auto* bar = d.window()->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_FALSE(bar->isNativeMenuBar());
    EXPECT_TRUE(bar->isVisible());
    QStringList titles;
    QList<QAction*> items;
    for (QAction* title : bar->actions()) {
        titles << title->text();
        for (QAction* action : title->menu()->actions()) {
            if (!action->isSeparator()) items << action;
        }
    }
    EXPECT_EQ(titles, QStringList({"Orrin", "文件", "宽高比"}));
    EXPECT_EQ(items, QList<QAction*>({menu.updateAction(), menu.quitAction(), menu.newWindowAction()}) +
                         menu.aspectRatioActions());
    for (QAction* action : menu.shortcutActions()) EXPECT_TRUE(d.window()->actions().contains(action));
}

// "New window" (Ctrl+N) is the way back to the device list: it brings the main window forward,
// shown again after it was closed, and never makes a window of its own.
TEST_F(AppDelegateTest, NewWindowBringsTheMainWindowBackAndOpensNothingElse)
{
    auto& d = Make(NetworkError::network("offline"));
    MainMenu menu(d);
    d.setMainMenu(&menu);
    QAction* item = menu.newWindowAction();
    ASSERT_EQ(item->shortcut(), QKeySequence(QKeySequence::New));
    // Windows that appeared since `before`.
    auto added = [](const QWidgetList& before) {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) n += before.contains(w) ? 0 : 1;
        return n;
    };
    // Before any window: nothing at all.
    QWidgetList before = QApplication::topLevelWidgets();
    item->trigger();
    QApplication::processEvents();
    EXPECT_EQ(added(before), 0);

    StartAndWaitForFirstWindow(d);
    ASSERT_TRUE(WaitForMainWindow(d));
    QWidget* main = d.window();
    EXPECT_TRUE(main->actions().contains(item));  // the shortcut works in the main window
    main->close();
    ASSERT_FALSE(main->isVisible());
    before = QApplication::topLevelWidgets();
    item->trigger();
    QApplication::processEvents();
    EXPECT_EQ(d.window(), main);
    EXPECT_TRUE(main->isVisible());
    EXPECT_EQ(added(before), 0);
    EXPECT_EQ(mainWindows_, 1);
    main->showMinimized();
    item->trigger();
    QApplication::processEvents();
    EXPECT_FALSE(main->isMinimized());
}

// The registry's side of a device window: a window closed by any path leaves the registry and
// stops its device's play; a window still open stays.
TEST_F(AppDelegateTest, ClosedDeviceWindowLeavesTheRegistry)
{
    DeviceWindowRegistry registry;
    auto media = std::make_shared<CloudPhoneMediaController>(communicator_);
    AspectRatioWindowController::Services services;
    auto keep = std::make_shared<DeviceWindowAdapter>(AspectRatioWindowController::make(7, "seven", media, services),
                                                      registry);
    auto gone = std::make_shared<DeviceWindowAdapter>(AspectRatioWindowController::make(8, "eight", media, services),
                                                      registry);
    registry.append(keep);
    registry.append(gone);
    keep->showWindow();
    gone->showWindow();
    EXPECT_TRUE(gone->isVisible());
    gone->window()->close();  // the window's own close button takes this path
    gone.reset();
    ASSERT_TRUE(WaitFor(
        [&] {
            QApplication::processEvents();
            return registry.windows().size() == 1;
        },
        std::chrono::seconds(2)));
    EXPECT_EQ(registry.windows()[0].get(), keep.get());
    EXPECT_EQ(keep->deviceID(), 7);
    keep->close();
}

// ---- the main window's drag band: when a press there becomes a window move

struct BandStep {
    char kind;  // 'p' press in the band, 'o' press outside it, 'm' move with the button held, 'u' move
                // with the button up, 'r' release
    QPoint at;
};
struct BandCase {
    const char* name;
    std::vector<BandStep> steps;
    int moves;     // window moves started
    int kept = 0;  // releases kept from the page: the ends of window moves
};

class WindowDragBandTest : public ::testing::TestWithParam<BandCase> {};

TEST_P(WindowDragBandTest, StartsAMoveOnlyOnceThePointerDragged)
{
    WindowDragBand band(10);
    int moves = 0;
    int kept = 0;
    for (const auto& step : GetParam().steps) {
        switch (step.kind) {
        case 'p': band.press(step.at, true); break;
        case 'o': band.press(step.at, false); break;
        case 'm': moves += band.move(step.at, true) ? 1 : 0; break;
        case 'u': moves += band.move(step.at, false) ? 1 : 0; break;
        case 'r': kept += band.release() ? 1 : 0; break;
        }
    }
    EXPECT_EQ(moves, GetParam().moves);
    EXPECT_EQ(kept, GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowDragBandTest,
    ::testing::Values(
        BandCase{"ClickIsNoMove", {{'p', {100, 50}}, {'r', {100, 50}}}, 0},
        BandCase{"JustShortOfTheDistance", {{'p', {100, 50}}, {'m', {106, 53}}, {'m', {94, 47}}, {'r', {}}}, 0},
        BandCase{"AtTheDistance", {{'p', {100, 50}}, {'m', {106, 54}}}, 1},
        BandCase{"OneMovePerPress", {{'p', {100, 50}}, {'m', {120, 50}}, {'m', {160, 50}}, {'r', {}}}, 1, 1},
        // Only the release that ends the move: a stray release after it is the page's again.
        BandCase{"MoveEndsAtItsRelease", {{'p', {100, 50}}, {'m', {120, 50}}, {'r', {}}, {'r', {}}}, 1, 1},
        // A click after a move clicks, also when the move's release never came (a grab took it).
        BandCase{"ClickAfterAMove", {{'p', {100, 50}}, {'m', {120, 50}}, {'r', {}}, {'p', {120, 50}}, {'r', {}}}, 1, 1},
        BandCase{"ClickAfterALostRelease", {{'p', {100, 50}}, {'m', {120, 50}}, {'p', {120, 50}}, {'r', {}}}, 1, 0},
        BandCase{"ClickOutsideAfterALostRelease", {{'p', {100, 50}}, {'m', {120, 50}}, {'o', {120, 300}}, {'r', {}}}, 1, 0},
        BandCase{"PressBelowTheBand", {{'o', {100, 300}}, {'m', {160, 300}}}, 0},
        // A click in the band, then a press outside it that drags (a dialog's button, a selection).
        BandCase{"ClickThenDragElsewhere", {{'p', {100, 50}}, {'r', {}}, {'o', {400, 500}}, {'m', {-300, 500}}}, 0},
        // The release went to another window: the next move with no button held disarms.
        BandCase{"ReleaseUnseen", {{'p', {100, 50}}, {'u', {130, 50}}, {'m', {160, 50}}}, 0},
        BandCase{"SecondPressMovesAgain", {{'p', {100, 50}}, {'m', {130, 50}}, {'r', {}}, {'p', {130, 50}},
                                           {'m', {130, 70}}, {'r', {}}}, 2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
