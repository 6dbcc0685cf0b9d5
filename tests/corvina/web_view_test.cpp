// The web view on Qt WebEngine with the bridge test page (tests/fixtures/web-bridge), the real
// processor, window handler, log, device-application and macro handlers, and recording fakes of
// the cloud-phone, setting and install handlers and of the services. The uploads run once against
// recording fakes and once through the real uploader and queue to the backend simulator's object
// store; the page reads the real local image server. All peers are on loopback. One main window and
// its page serve the whole suite (the engine's start is slow); the cases run in order.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include <QApplication>
#include <QEventLoop>
#include <QMenuBar>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleHints>
#include <QProcess>
#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QAction>
#include <QCryptographicHash>
#include <QJsonValue>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include "Crypto.h"
#include "DeviceApplicationHandler.h"
#include "FileLogger.h"
#include "FileUploader.h"
#include "LocalImageServer.h"
#include "MacroRecordHandler.h"
#include "MainExecutor.h"
#include "MultiFileUploadManager.h"
#include "NativeWebView.h"
#include "QorNetworkManager.h"
#include "Web2NativeMessageProcessor.h"
#include "WebLogMessageHandler.h"
#include "WebPackageScheme.h"
#include "WebViewController.h"
#include "WebViewPopupManager.h"
#include "WindowMessageHandler.h"
#include "backend_sim_process.h"
#include "stdout_capture.h"
#include "temp_home.h"
#include "main_pump.h"
#include "test_files.h"
#include "test_http_server.h"
#include "web_fakes.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using HC = Web2NativeMessageTypes::HandlerClass;

// The upload queue the window handler was given: the recording fake, or for one case the real
// queue (the handler is registered once, with the first view).
class SwitchedUploads : public IMultiFileUploadManager {
public:
    IMultiFileUploadManager* to = nullptr;

    std::vector<SelectedUploadFile> selectedFiles() const override { return to->selectedFiles(); }
    void setSelectedFiles(std::vector<SelectedUploadFile> files) override { to->setSelectedFiles(std::move(files)); }
    void setOnTasksUpdated(std::function<void(const std::vector<UploadTask>&)> observer) override
    {
        to->setOnTasksUpdated(std::move(observer));
    }
    void setOnAllTasksCompleted(std::function<void()> observer) override { to->setOnAllTasksCompleted(std::move(observer)); }
    void addFiles(const std::vector<SelectedUploadFile>& files) override { to->addFiles(files); }
    void cancelTask(const std::string& taskId) override { to->cancelTask(taskId); }
    void clearQueue() override { to->clearQueue(); }
    UploadStatistics statistics() const override { return to->statistics(); }
};

// The backend simulator with its object store, and the real uploader and queue that use it.
struct Store {
    orrin::net::test::TestCa ca;
    std::unique_ptr<backendsim::BackendSimProcess> sim;
    std::unique_ptr<FileUploader> uploader;
    std::unique_ptr<QorNetworkManager> network;
    std::unique_ptr<MultiFileUploadManager> uploads;

    static constexpr const char* kEndpointHost = "obs.sim-1.test";
    static constexpr const char* kBucket = "files";

    bool start()
    {
        const auto api = ca.Issue("localhost");
        const auto store = ca.Issue(std::string("*.") + kEndpointHost);
        if (!ca.ok() || !api || !store) {
            return false;
        }
        sim = std::make_unique<backendsim::BackendSimProcess>(backendsim::BackendSimProcess::Options{
            api->cert_file, api->key_file, platform::crypto::Base64Encode(*platform::crypto::RandomBytes(16)), "sign",
            1, store->cert_file, store->key_file, kEndpointHost, {}});
        using namespace std::chrono_literals;
        uploader = std::make_unique<FileUploader>(FileUploader::Options{
            ca.ca_file(), 30s, {}, [] { return std::optional<QorDomesticUser>(); },
            "127.0.0.1:" + std::to_string(sim->proxyPort()), {}});
        FileUploader::OBSConfig credential;
        credential.ak = "AKTESTSIM";
        credential.sk = "sk-secret-from-sim";
        credential.bucket = kBucket;
        credential.endPoint = sim->storeEndpoint();
        credential.token = "session-token-sim";
        credential.validSecond = 3600;
        credential.expiredAt = std::time(nullptr) + 3600;
        uploader->credentialConfig = credential;
        network = std::make_unique<QorNetworkManager>(
            QorNetworkManager::Options{"localhost:" + std::to_string(sim->port(0)), ca.ca_file(), 10s, 100ms});
        uploads = std::make_unique<MultiFileUploadManager>(*uploader, *network);
        return true;
    }
    void stop()
    {
        uploads.reset();
        network.reset();
        uploader.reset();
        sim.reset();
    }
};

struct Suite {
    testsupport::TempDir dir;
    fs::path package;
    std::vector<std::string> calls;  // the fake handlers' lines
    std::shared_ptr<testsupport::RecordingSettings> settings = std::make_shared<testsupport::RecordingSettings>();
    std::shared_ptr<testsupport::RecordingCommunicator> communicator = std::make_shared<testsupport::RecordingCommunicator>();
    std::shared_ptr<testsupport::RecordingFileUploader> uploader = std::make_shared<testsupport::RecordingFileUploader>();
    std::shared_ptr<testsupport::RecordingMultiFileUploadManager> uploads =
        std::make_shared<testsupport::RecordingMultiFileUploadManager>();
    std::shared_ptr<SwitchedUploads> windowUploads = std::make_shared<SwitchedUploads>();
    Store store;
    std::shared_ptr<testsupport::RecordingSettings> imageSettings = std::make_shared<testsupport::RecordingSettings>();
    std::unique_ptr<LocalImageServer> images;
    std::vector<std::string> opened;
    std::vector<QWidget*> exited;
    std::vector<std::string> panels;
    std::vector<NativeWebView::PanelAnswer> answers;
    std::optional<std::vector<std::string>> chosen;
    QWidget* keyWindow = nullptr;
    int drags = 0;
    WebViewController::Source source;  // the main window's
    WebViewController* main = nullptr;
    QProcess peer;
    int peerPort = 0;
};
Suite* suite = nullptr;

QVariant runJs(QWebEnginePage* page, const QString& script)
{
    QVariant out;
    bool done = false;
    page->runJavaScript(script, QWebEngineScript::MainWorld, [&](const QVariant& v) {
        out = v;
        done = true;
    });
    PumpUntil([&] { return done; }, std::chrono::seconds(30));
    return out;
}

QWebEnginePage* mainPage() { return suite->main->webView()->webView()->page(); }

json received(QWebEnginePage* page)
{
    return json::parse(runJs(page, "JSON.stringify(window.received || [])").toString().toStdString());
}

// The messages of one type the page got, each parsed from its JSON text.
std::vector<json> receivedOf(QWebEnginePage* page, const std::string& type)
{
    std::vector<json> out;
    for (const auto& r : received(page)) {
        EXPECT_TRUE(r["isString"].get<bool>());
        auto m = json::parse(r["text"].get<std::string>());
        if (m["type"] == type) {
            out.push_back(m);
        }
    }
    return out;
}

bool waitForType(QWebEnginePage* page, const std::string& type, size_t count = 1)
{
    return PumpUntil([&] { return receivedOf(page, type).size() >= count; }, std::chrono::seconds(30));
}

void post(QWebEnginePage* page, const std::string& name, const std::string& bodyExpression)
{
    runJs(page, QString::fromStdString("window.webkit.messageHandlers." + name + ".postMessage(" + bodyExpression + ")"));
}

size_t countCalls(const std::string& prefix)
{
    return static_cast<size_t>(std::count_if(suite->calls.begin(), suite->calls.end(),
                                             [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

// Waits until a final marker message has been handled, so that everything posted before it has.
void settle(QWebEnginePage* page)
{
    const std::string marker = std::to_string(std::rand());
    post(page, "nativeHandler", "'{\"type\":\"mac-get\",\"data\":{\"marker\":\"" + marker + "\"}}'");
    ASSERT_TRUE(PumpUntil([&] { return countCalls("SettingMessageHandler mac-get {\"marker\":\"" + marker) == 1; },
                          std::chrono::seconds(30)));
}

// Clicks a view (the main one unless given) at a point of its page, as the user would.
void clickPage(const QPoint& local, QWebEngineView* view = nullptr)
{
    QWidget* render = (view ? view : suite->main->webView()->webView())->focusProxy();
    ASSERT_NE(render, nullptr);
    QMouseEvent press(QEvent::MouseButtonPress, local, render->mapToGlobal(local), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(render, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, render->mapToGlobal(local), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(render, &release);
}

// The lines written so far that hold every part.
std::vector<std::string> matching(testsupport::StdoutCapture& out, const std::vector<std::string>& parts)
{
    std::fflush(stdout);
    std::vector<std::string> found;
    for (const auto& line : out.Lines()) {
        if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; })) {
            found.push_back(line);
        }
    }
    return found;
}

// Each test starts from the suite's main page loaded and everything it posted handled, whichever
// runs first (the first load starts the web engine and takes longest, and the page posts while it
// loads).
class WebViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(PumpUntil([] { return suite->main->isWebViewReady(); }, std::chrono::seconds(120)));
        settle(mainPage());
    }
};

// The main page's file lies in the user's Documents, whose path may hold "#" itself: only a "#"
// after the file's own name starts the fragment.
TEST(NativeWebViewPaths, HashInTheFoldersIsPartOfThePath)
{
    testsupport::TempDir dir;
    const fs::path folder = dir.path() / "my#docs" / "web#1";
    fs::create_directories(folder);
    const std::string file = (folder / "index.html").string();
    testsupport::WriteFile(file, "<html></html>");
    struct Case {
        std::string given, path, fragment;
    };
    const std::vector<Case> cases = {
        {file, file, ""},
        {file + "#/popup", file, "#/popup"},
        {file + "#/a#b", file, "#/a"},
        {file + "#", file, "#"},
        // No existing file: the whole text is the (missing) path, reported as such.
        {(dir.path() / "gone#x").string(), (dir.path() / "gone#x").string(), ""},
        {folder.string() + "#/popup", folder.string() + "#/popup", ""},
    };
    for (const auto& c : cases) {
        const auto [path, fragment] = NativeWebView::splitLocalPath(c.given);
        EXPECT_EQ(path, c.path) << c.given;
        EXPECT_EQ(fragment, c.fragment) << c.given;
    }
}

// The page posts through each of the three names while it loads, before the bridge is ready. A
// main window of the test's own, made as the program makes its own at start: what earlier tests
// (or an earlier run) did with the suite's window and its page counts for nothing.
TEST_F(WebViewTest, EarlyPostsArriveInOrderThroughEveryName)
{
    suite->calls.clear();
    {
        WebViewController window(suite->source);
        window.show();
        ASSERT_TRUE(PumpUntil([&] { return window.isWebViewReady(); }, std::chrono::seconds(120)));
        QWebEnginePage* page = window.webView()->webView()->page();
        settle(page);
        std::vector<std::string> early;
        for (const auto& c : suite->calls) {
            if (c.find("early") != std::string::npos) {
                early.push_back(c);
            }
        }
        EXPECT_EQ(early, (std::vector<std::string>{"SettingMessageHandler set {\"early\":1}",
                                                   "SettingMessageHandler set {\"early\":2}",
                                                   "SettingMessageHandler set {\"early\":3}"}));
        EXPECT_EQ(page->url().toString().toStdString(), "corvina://web/index.html");
    }
    WebMessageSender::shared()->setTarget(suite->main->webView()->scriptTarget());
    suite->main->activateWindow();
}

TEST_F(WebViewTest, BadBodiesReachNothing)
{
    testsupport::StdoutCapture log;
    suite->calls.clear();
    for (const char* body : {"5", "[1,2]", "null", "true", "new Date(0)", "'hello'", "'{\"type\":5}'", "'[1,2]'",
                             "({data: {}})", "undefined"}) {
        post(mainPage(), "nativeHandler", body);
    }
    settle(mainPage());
    EXPECT_EQ(suite->calls.size(), 1u);  // the marker alone
    for (const char* line : {"⚠️ 无效消息类型: Number", "⚠️ 无效消息类型: Array", "⚠️ 无效消息类型: Null",
                             "⚠️ 无效消息类型: Boolean", "⚠️ 无效消息类型: Date", "⚠️ 无效消息类型: Undefined",
                             "❌ 消息解析失败: hello", "❌ 消息解析失败: {\"type\":5}", "❌ 消息解析失败: [1,2]"}) {
        EXPECT_EQ(matching(log, {line}).size(), 1u) << line;
    }
    EXPECT_EQ(matching(log, {"❌ 消息解析失败: "}).size(), 4u);  // the object without a type too
}

TEST_F(WebViewTest, EveryRoutedTypeReachesItsHandlerOnce)
{
    // Valid data, and data with a member missing or of another kind: each reaches its handler
    // exactly once; unrouted types and a type in capitals reach none.
    testsupport::StdoutCapture log;
    const std::vector<std::pair<HC, std::vector<std::string>>> fakes = {
        {HC::cloudphone, {"CloudphoneMessageHandler"}},
        {HC::setting, {"SettingMessageHandler"}},
        {HC::install, {"InstallMessageHandler"}},
    };
    for (const auto& [cls, names] : fakes) {
        for (auto type : Web2NativeMessageTypes::typesOf(cls)) {
            const std::string t(Web2NativeMessageTypes::rawValue(type));
            suite->calls.clear();
            post(mainPage(), "web2native", "{type: '" + t + "', data: {deviceId: '7', key: 'k', requestid: 'r'}}");
            post(mainPage(), "native2web", "'{\"type\":\"" + t + "\",\"data\":{\"deviceId\":[1]}}'");
            settle(mainPage());
            EXPECT_EQ(countCalls(names[0] + " " + t + " {\"deviceId\":\"7\""), 1u) << t;
            EXPECT_EQ(countCalls(names[0] + " " + t + " {\"deviceId\":[1]}"), 1u) << t;
        }
    }
    for (auto cls : {HC::window, HC::log, HC::deviceApplication, HC::macroRecord}) {
        for (auto type : Web2NativeMessageTypes::typesOf(cls)) {
            const std::string t(Web2NativeMessageTypes::rawValue(type));
            if (t == "window-close" || t == "window-min" || t == "window-max" || t == "open-upload" ||
                t == "request-upload-log" || t == "request-open-new-window") {
                continue;  // their effects are checked on their own below
            }
            post(mainPage(), "nativeHandler", "{type: '" + t + "', data: {windowId: 5}}");
        }
    }
    for (const char* t : {"page-loaded", "updata-token", "WINDOW-MIN"}) {
        post(mainPage(), "nativeHandler", std::string("{type: '") + t + "'}");
    }
    settle(mainPage());
    for (auto cls : {HC::window, HC::log, HC::deviceApplication, HC::macroRecord}) {
        for (auto type : Web2NativeMessageTypes::typesOf(cls)) {
            const std::string t(Web2NativeMessageTypes::rawValue(type));
            if (t == "window-close" || t == "window-min" || t == "window-max" || t == "open-upload" ||
                t == "request-upload-log" || t == "request-open-new-window") {
                continue;
            }
            EXPECT_EQ(matching(log, {"type:" + t + " data: "}).size(), 1u) << t;
        }
    }
    for (const char* t : {"page-loaded", "updata-token", "WINDOW-MIN"}) {
        EXPECT_EQ(matching(log, {std::string("⚠️ 未找到类型 ") + t + " 的处理器"}).size(), 1u) << t;
    }
}

TEST_F(WebViewTest, AnswersCarryTheirIds)
{
    suite->communicator->playing = {"42"};
    suite->settings->values["frontend-k"] = "v";
    runJs(mainPage(), "window.received = []");
    post(mainPage(), "nativeHandler", "{type: 'request-can-open-prev', data: {deviceId: '+42'}}");
    post(mainPage(), "nativeHandler", "{type: 'request-can-open-prev', data: {deviceId: 9}}");
    post(mainPage(), "nativeHandler", "{type: 'request-has-open-prev', data: {key: 'frontend-k', requestid: 'r-1'}}");
    post(mainPage(), "nativeHandler",
         "{type: 'request-fileurl-isexist', data: {url: 'corvina://web/index.html', requestId: 'f-1'}}");
    post(mainPage(), "nativeHandler", "{type: 'request-fileurl-isexist', data: {url: '/etc/passwd', requestId: 'f-2'}}");
    ASSERT_TRUE(waitForType(mainPage(), "response-fileurl-isexist", 2));
    ASSERT_TRUE(waitForType(mainPage(), "request-can-open-prev", 2));
    const auto prev = receivedOf(mainPage(), "request-can-open-prev");
    EXPECT_EQ(prev[0]["data"], json("false"));
    EXPECT_EQ(prev[1]["data"], json("true"));
    EXPECT_EQ(receivedOf(mainPage(), "response-mac-get").at(0)["data"], json({{"requestid", "r-1"}, {"value", "v"}}));
    const auto exist = receivedOf(mainPage(), "response-fileurl-isexist");
    EXPECT_EQ(exist[0]["data"], json({{"requestId", "f-1"}, {"isexist", true}}));
    EXPECT_EQ(exist[1]["data"], json({{"requestId", "f-2"}, {"isexist", false}}));
    EXPECT_FALSE(exist[0].contains("deviceId"));

    // The web log's upload: ready, uploading per progress report, complete.
    const auto logs = fs::path(getenv("HOME")) / "Documents" / "videoLogs";
    fs::create_directories(logs);
    std::ofstream(logs / "web-2026-01-01.log") << "line\n";
    post(mainPage(), "nativeHandler", "{type: 'request-upload-log'}");
    ASSERT_TRUE(waitForType(mainPage(), "upload-log", 4));
    std::vector<std::string> states;
    for (const auto& m : receivedOf(mainPage(), "upload-log")) {
        states.push_back(m["data"]["state"]);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"ready", "uploading", "uploading", "complete"}));
}

TEST_F(WebViewTest, EscapingProbesEchoBackEqual)
{
    runJs(mainPage(), "window.received = []");
    const json probe = {{"apostrophe", "it's"},          {"backslashN", "a\\nb"},    {"linefeed", "a\nb\r\n"},
                        {"quote", "say \"hi\""},         {"script", "</script><b>"}, {"separators", "\u2028\u2029"},
                        {"chinese", "取消确定"},          {"emoji", "😀"},             {"nested", {{"arr", {1, "x", nullptr}}}}};
    std::optional<json> result;
    std::optional<Native2WebError> error;
    bool done = false;
    WebMessageSender::shared()->send({"probe", probe, 42}, [&](std::optional<json> r, std::optional<Native2WebError> e) {
        result = r;
        error = e;
        done = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return done; }, std::chrono::seconds(30)));
    EXPECT_FALSE(error);
    EXPECT_EQ(result, json("seen"));
    const auto got = receivedOf(mainPage(), "probe");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["data"], probe);
    EXPECT_EQ(got[0]["deviceId"], 42);

    // An exception in the page comes back as an error.
    runJs(mainPage(), "window.savedReceive = window.receiveNativeMessage; window.receiveNativeMessage = undefined");
    done = false;
    WebMessageSender::shared()->send({"probe", json::object(), std::nullopt}, [&](std::optional<json>, std::optional<Native2WebError> e) {
        error = e;
        done = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return done; }, std::chrono::seconds(30)));
    ASSERT_TRUE(error);
    EXPECT_NE(error->description.find("TypeError"), std::string::npos) << error->description;
    runJs(mainPage(), "window.receiveNativeMessage = window.savedReceive");
}

TEST_F(WebViewTest, PanelsAnswerThroughTheHook)
{
    suite->panels.clear();
    suite->answers = {{"取消", ""}, {"确定", ""}, {"确定", ""}, {"取消", "ignored"}, {"确定", ""}};
    const QVariant r = runJs(mainPage(),
                             "JSON.stringify([confirm('sure?'), confirm('again?'), prompt('name?'), prompt('q', 'd'), alert('hi')])");
    EXPECT_EQ(r.toString().toStdString(), "[false,true,\"\",null,null]");
    EXPECT_EQ(suite->panels, (std::vector<std::string>{"confirm sure?", "confirm again?", "prompt name? ", "prompt q d",
                                                       "alert hi"}));
}

TEST_F(WebViewTest, ImageServerAnswersThePageAndNoOtherOrigin)
{
    // The real image server as the application starts it (no origin set by hand): the package's
    // page reads its status and a stored preview byte for byte.
    LocalImageServer& server = *suite->images;
    ASSERT_TRUE(server.isListening());
    std::vector<uint8_t> preview = {0xFF, 0xD8, 0xFF, 0xE0};
    for (int i = 0; i < 3000; ++i) {
        preview.push_back(static_cast<uint8_t>(i * 7 % 251));
    }
    const std::string url = server.storeImage(preview, "dev-1");
    const std::string status = "http://localhost:" + std::to_string(server.port()) + "/status";
    testsupport::StdoutCapture log;
    runJs(mainPage(), QStringLiteral("window.fetched = null;"
                                     "Promise.all([fetch('%1').then(r => r.json()),"
                                     " fetch('%2').then(r => r.arrayBuffer().then(b => ({type: r.headers.get('content-type'),"
                                     "   bytes: Array.from(new Uint8Array(b))})))])"
                                     ".then(([s, p]) => { window.fetched = {status: s, preview: p}; })"
                                     ".catch(e => { window.fetched = {error: String(e)}; })")
                          .arg(QString::fromStdString(status), QString::fromStdString(url)));
    ASSERT_TRUE(PumpUntil([] { return !runJs(mainPage(), "window.fetched").isNull(); }, std::chrono::seconds(30)));
    const auto fetched = json::parse(runJs(mainPage(), "JSON.stringify(window.fetched)").toString().toStdString());
    ASSERT_FALSE(fetched.contains("error")) << fetched.dump();
    EXPECT_EQ(fetched["status"]["status"], "running");
    EXPECT_EQ(fetched["status"]["port"], server.port());
    EXPECT_EQ(fetched["status"]["cached_images"], 1);
    EXPECT_EQ(fetched["preview"]["type"], "image/jpeg");
    EXPECT_EQ(fetched["preview"]["bytes"].get<std::vector<uint8_t>>(), preview);

    // A page of another origin reaches the server, but the answer names the package's origin
    // alone, so the engine keeps it from that page.
    runJs(mainPage(), QStringLiteral("window.frameReports = []; var f = document.createElement('iframe');"
                                     "f.src = 'http://127.0.0.1:%1/fetch.html#' + encodeURIComponent('%2');"
                                     "document.body.appendChild(f)")
                          .arg(suite->peerPort)
                          .arg(QString::fromStdString(status)));
    ASSERT_TRUE(PumpUntil([] { return runJs(mainPage(), "window.frameReports.length").toInt() > 0; },
                          std::chrono::seconds(30)));
    const auto report = json::parse(runJs(mainPage(), "JSON.stringify(window.frameReports[0])").toString().toStdString());
    EXPECT_EQ(report["frame"], "fetch");
    EXPECT_FALSE(report["read"].get<bool>()) << report.dump();
    EXPECT_NE(report.value("error", "").find("TypeError"), std::string::npos) << report.dump();
    EXPECT_EQ(matching(log, {"📥 收到请求: GET /status"}).size(), 2u);
    runJs(mainPage(), "document.querySelectorAll('iframe').forEach(f => f.remove()); window.frameReports = []");
}

TEST_F(WebViewTest, CrossOriginFrameCannotPost)
{
    testsupport::StdoutCapture log;
    runJs(mainPage(), QStringLiteral("var f = document.createElement('iframe'); f.src = 'http://127.0.0.1:%1/frame.html';"
                                     "document.body.appendChild(f)")
                          .arg(suite->peerPort));
    ASSERT_TRUE(PumpUntil([] { return runJs(mainPage(), "window.frameReports.length").toInt() > 0; },
                          std::chrono::seconds(30)));
    settle(mainPage());
    const auto report = json::parse(runJs(mainPage(), "JSON.stringify(window.frameReports[0])").toString().toStdString());
    EXPECT_FALSE(report["webkit"].get<bool>());
    EXPECT_FALSE(report["parentReached"].get<bool>());
    EXPECT_TRUE(matching(log, {"type:window-min"}).empty());
    if (report["invoked"].get<bool>()) {
        // The frame reached the channel's transport: the call must have been turned away.
        ASSERT_TRUE(PumpUntil([&] { return !matching(log, {"⚠️ 已拒绝非本页主框架的消息"}).empty(); }, std::chrono::seconds(30)));
    }
    runJs(mainPage(), "document.querySelectorAll('iframe').forEach(f => f.remove())");
}

TEST_F(WebViewTest, WindowCommandsFollowTheClosePanelSetting)
{
    QWidget probe;
    probe.resize(100, 100);
    probe.show();
    suite->keyWindow = &probe;
    suite->settings->values["close-panel"] = " EXIT\n";
    suite->exited.clear();
    post(mainPage(), "nativeHandler", "{type: 'window-close'}");
    settle(mainPage());
    EXPECT_EQ(suite->exited, std::vector<QWidget*>{&probe});
    suite->settings->values["close-panel"] = "Min";
    post(mainPage(), "nativeHandler", "{type: 'window-close'}");
    settle(mainPage());
    EXPECT_TRUE(probe.isMinimized());
    EXPECT_EQ(suite->exited.size(), 1u);
    probe.showNormal();
    post(mainPage(), "nativeHandler", "'{\"type\":\"window-min\"}'");
    settle(mainPage());
    EXPECT_TRUE(probe.isMinimized());
    suite->keyWindow = nullptr;
}

TEST_F(WebViewTest, UploadFlowThroughThePage)
{
    const auto make = [](const char* name) {
        const auto p = suite->dir.path() / name;
        std::ofstream(p) << name;
        return p.string();
    };
    suite->chosen = std::vector<std::string>{make("a.APK"), make("b.JPEG"), make("c")};
    // The suite's upload queue, empty: it keeps what an earlier run put in it.
    suite->uploads->calls.clear();
    suite->uploads->selected.clear();
    suite->uploads->tasks.clear();
    runJs(mainPage(), "window.received = []");
    post(mainPage(), "nativeHandler", "{type: 'open-upload'}");
    ASSERT_TRUE(waitForType(mainPage(), "upload-state", 4));
    const auto detail = receivedOf(mainPage(), "upload-detail");
    ASSERT_EQ(detail.size(), 1u);
    std::vector<int> types;
    for (const auto& f : detail[0]["data"]) {
        types.push_back(f["fileType"]);
    }
    EXPECT_EQ(types, (std::vector<int>{1, 2, 3}));
    post(mainPage(), "nativeHandler", "{type: 'start-upload'}");
    post(mainPage(), "nativeHandler", "{type: 'start-upload'}");
    settle(mainPage());
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(std::count(suite->uploads->calls.begin(), suite->uploads->calls.end(), "addFiles 3"), 1);
    ASSERT_TRUE(suite->uploads->onTasksUpdated);
    auto tasks = suite->uploads->tasks;
    tasks[0].progress = 0.379;
    suite->uploads->onTasksUpdated(tasks);
    ASSERT_TRUE(PumpUntil([] {
        for (const auto& m : receivedOf(mainPage(), "upload-progress")) {
            if (m["data"]["progress"] == 37) {
                return true;
            }
        }
        return false;
    }, std::chrono::seconds(30)));
}

TEST_F(WebViewTest, UploadsReachTheObjectStore)
{
    // The page picks four files and drives the real queue: it starts twice, and at the first
    // progress report drops "a.apk" (already uploading: kept) and "c" (waiting: dropped). The store
    // takes "a.apk" slowly, refuses "b.jpg", and takes "d.txt".
    Store& store = suite->store;
    store.sim->Clear();
    store.sim->Command({{"cmd", "store_clear"}});
    const std::string denied = "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code></Error>";
    store.sim->Command({{"cmd", "store_script"},
                        {"answers", json::array({{{"read_rate", 8 << 20}, {"hold_at", 1 << 20}}, {{"status", 403}, {"body", denied}},
                                                    json::object()})}});
    std::map<std::string, std::string> bytes;
    // Large enough that what the store reads before it holds plus what the loopback sockets can
    // buffer (the sender's up to 4 MiB with Linux's default tcp_wmem) stays well short of it.
    bytes["a.apk"].resize(16 << 20);
    for (size_t i = 0; i < bytes["a.apk"].size(); ++i) {
        bytes["a.apk"][i] = static_cast<char>(i * 31 % 253);
    }
    bytes["b.jpg"] = std::string("\xFF\xD8\xFF", 3) + std::string(5000, 'b');
    bytes["c"] = "waits and is dropped";
    bytes["d.txt"] = "d: a small text\n";
    std::vector<std::string> chosen;
    fs::create_directories(suite->dir.path() / "upload");
    for (const char* name : {"a.apk", "b.jpg", "c", "d.txt"}) {
        const auto path = suite->dir.path() / "upload" / name;
        testsupport::WriteFile(path, bytes[name]);
        chosen.push_back(path.string());
    }
    suite->chosen = chosen;
    suite->windowUploads->to = store.uploads.get();
    runJs(mainPage(), "window.received = []; window.upload = {drop: ['a.apk', 'c']}");
    post(mainPage(), "nativeHandler", "{type: 'open-upload'}");

    ASSERT_TRUE(waitForType(mainPage(), "upload-detail"));
    std::map<std::string, std::string> uuid;  // file name -> uuid
    const auto detail = receivedOf(mainPage(), "upload-detail");
    for (const auto& f : detail.at(0)["data"]) {
        uuid[f["fileName"]] = f["uuid"];
    }
    ASSERT_EQ(uuid.size(), 4u);
    // The store holds "a.apk" half-way until the page has seen it in the middle.
    const auto progressOfA = [&] {
        std::vector<int> progress;
        for (const auto& m : receivedOf(mainPage(), "upload-progress")) {
            if (m["data"]["uuid"] == uuid["a.apk"] && m["data"]["progress"].is_number_integer()) {
                progress.push_back(m["data"]["progress"]);
            }
        }
        return progress;
    };
    EXPECT_TRUE(PumpUntil([&] {
        const auto progress = progressOfA();
        return std::any_of(progress.begin(), progress.end(), [](int p) { return p > 0 && p < 100; });
    }, std::chrono::seconds(90)));
    store.sim->Command({{"cmd", "store_release"}});
    // The last report of each file's completion, once three have one.
    const auto completions = [&] {
        std::map<std::string, json> last;
        for (const auto& m : receivedOf(mainPage(), "upload-complete")) {
            last[m["data"]["uuid"]] = m["data"];
        }
        return last;
    };
    ASSERT_TRUE(PumpUntil([&] { return completions().size() >= 3 && store.uploads->statistics().waiting == 0 &&
                                       store.uploads->statistics().uploading == 0; },
                          std::chrono::seconds(90)));
    settle(mainPage());
    ASSERT_TRUE(PumpMainQueue());
    const auto done = completions();
    const auto md5 = [&](const std::string& name) {
        return QCryptographicHash::hash(QByteArray::fromStdString(bytes[name]), QCryptographicHash::Md5).toHex().toStdString();
    };
    const std::string base = "https://" + std::string(Store::kBucket) + "." + store.sim->storeEndpoint();
    EXPECT_EQ(done.at(uuid["a.apk"]), json({{"uuid", uuid["a.apk"]}, {"uploadFlag", true}, {"md5", md5("a.apk")},
                                            {"cdnPath", base + "/apk/a.apk"}, {"clientCode", 0}, {"obsCode", 0},
                                            {"serverCheckCode", 0}, {"serverUploadCode", 0}, {"msg", ""}}));
    EXPECT_EQ(done.at(uuid["d.txt"]), json({{"uuid", uuid["d.txt"]}, {"uploadFlag", true}, {"md5", md5("d.txt")},
                                            {"cdnPath", base + "/file/d.txt"}, {"clientCode", 0}, {"obsCode", 0},
                                            {"serverCheckCode", 0}, {"serverUploadCode", 0}, {"msg", ""}}));
    EXPECT_EQ(done.at(uuid["b.jpg"]), json({{"uuid", uuid["b.jpg"]}, {"uploadFlag", false}, {"md5", md5("b.jpg")},
                                            {"cdnPath", ""}, {"clientCode", 0}, {"obsCode", 0}, {"serverCheckCode", 0},
                                            {"serverUploadCode", -1}, {"msg", "上传失败 (HTTP 403): " + denied}}));
    EXPECT_EQ(done.count(uuid["c"]), 0u);

    // "a.apk"'s progress as the page saw it: whole percentages that never go back, at least one
    // between the ends, ending at 100.
    std::vector<int> progress;
    for (const auto& m : receivedOf(mainPage(), "upload-progress")) {
        if (m["data"]["uuid"] == uuid["a.apk"]) {
            ASSERT_TRUE(m["data"]["progress"].is_number_integer()) << m.dump();
            progress.push_back(m["data"]["progress"]);
        }
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << json(progress).dump();
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](int p) { return p > 0 && p < 100; })) << json(progress).dump();
    EXPECT_EQ(progress.back(), 100);

    // In the store: each file sent once despite the two starts, "c" never; the objects hold the bytes.
    std::vector<std::string> puts;
    const json log = store.sim->Command({{"cmd", "store_requests"}});
    for (const auto& r : log["requests"]) {
        if (r["method"] == "PUT") {
            puts.push_back(r["target"]);
        }
    }
    EXPECT_EQ(puts, (std::vector<std::string>{"/apk/a.apk", "/file/b.jpg", "/file/d.txt"}));
    for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{{"/apk/a.apk", "a.apk"}, {"/file/d.txt", "d.txt"}}) {
        const auto object = store.sim->Command({{"cmd", "store_object"}, {"bucket", Store::kBucket}, {"key", key}});
        ASSERT_TRUE(object["found"].get<bool>()) << key;
        EXPECT_EQ(object["size"], bytes[name].size()) << key;
        EXPECT_EQ(object["sha256"], QCryptographicHash::hash(QByteArray::fromStdString(bytes[name]), QCryptographicHash::Sha256)
                                        .toHex()
                                        .toStdString())
            << key;
    }
    EXPECT_FALSE(store.sim->Command({{"cmd", "store_object"}, {"bucket", Store::kBucket}, {"key", "/file/b.jpg"}})["found"].get<bool>());

    runJs(mainPage(), "window.upload = null");
    suite->windowUploads->to = suite->uploads.get();
    suite->chosen.reset();
}

TEST_F(WebViewTest, FocusMessagesOnlyForTheMainWindowAfterLoad)
{
    runJs(mainPage(), "window.received = []");
    suite->main->activateWindow();
    QWidget other;
    other.resize(100, 100);
    other.show();
    // Real activation where the X server gives it; otherwise the events a window manager would send.
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(suite->main, &deactivate);
    QEvent activateOther(QEvent::WindowActivate);
    QApplication::sendEvent(&other, &activateOther);
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(suite->main, &activate);
    ASSERT_TRUE(waitForType(mainPage(), "window-focus", 1));
    settle(mainPage());
    std::vector<std::string> types;
    for (const auto& r : received(mainPage())) {
        const auto t = json::parse(r["text"].get<std::string>())["type"].get<std::string>();
        if (t == "window-focus" || t == "window-blur") {
            types.push_back(t);
        }
    }
    // One blur and one focus of the main window; the other window's activation sends nothing.
    EXPECT_EQ(std::count(types.begin(), types.end(), "window-blur"), 1);
    EXPECT_GE(std::count(types.begin(), types.end(), "window-focus"), 1);
    EXPECT_EQ(receivedOf(mainPage(), "window-blur").at(0)["data"], json::object());
}

// The band is the page's top 100 pixels, measured from the page, which starts below the menu bar
// (in the window, with no global menu here). A press there moves the window only once the
// pointer has dragged the platform's drag distance with the button down: a click is only a click,
// and a drag is no click. The page gets the press either way, but not the moves of a press in the
// band (with them it would start a selection, or a drag of its own that holds the pointer), nor the
// release that ends a window move (the window came along, so the release would land on the element
// pressed and click it): a press that moved the window ends in the page with a release outside it,
// as the move starts, and what was pressed gets no click (the engine clicks the root of the page
// then, the one element both lie in). Below the band the page has the pointer to itself (the class
// test of the band's rule covers drags there).
TEST_F(WebViewTest, DragBandMovesTheWindowOnlyWhenThePointerDrags)
{
    WebViewController* main = suite->main;
    auto* bar = new QMenuBar;
    bar->addMenu("Orrin")->addAction("检查更新…");
    main->setMenuBar(bar);
    ASSERT_FALSE(bar->isNativeMenuBar());
    EXPECT_TRUE(bar->isVisible());
    ASSERT_GT(bar->height(), 10);
    EXPECT_EQ(main->webView()->geometry(), QRect(0, bar->height(), main->width(), main->height() - bar->height()));
    QWidget* render = main->webView()->webView()->focusProxy();
    ASSERT_NE(render, nullptr);
    const int distance = QGuiApplication::styleHints()->startDragDistance();
    // The page's own account of each press: "down", then "up" over what was pressed or "up-away",
    // then "click" on what was pressed (or within it) or "click-root" on the page's root alone.
    runJs(mainPage(), "window.moves = 0; document.addEventListener('mousemove', function () { window.moves++; }); "
                      "window.mouseLog = []; var down = null; var root = document.documentElement;"
                      "document.addEventListener('mousedown', function (e) { down = e.target; mouseLog.push('down'); }, true);"
                      "document.addEventListener('mouseup', function (e) { mouseLog.push(e.target === down ? 'up' : 'up-away'); }, true);"
                      "document.addEventListener('click', function (e) {"
                      "  mouseLog.push(e.target === root && down !== root ? 'click-root' : 'click'); }, true); 1");
    const auto mouseLog = [] { return json::parse(runJs(mainPage(), "JSON.stringify(window.mouseLog)").toString().toStdString()); };
    struct Case {
        int y;
        int dx;
        int drags;
        bool secondPress = false;  // the second press of a double click, which comes as a double click only
    };
    for (const auto& c : std::vector<Case>{{99, 0, 0}, {100, distance - 1, 0}, {100, distance, 1}, {30, 4 * distance, 1},
                                           {101, 0, 0}, {400, 0, 0}, {50, 4 * distance, 1, true}}) {
        suite->drags = 0;
        const int presses = runJs(mainPage(), "window.clicks").toInt();  // the fixture counts presses
        runJs(mainPage(), "window.moves = 0; window.mouseLog = []");
        const QPoint from(300, c.y);
        const QPoint to = from + QPoint(c.dx, 0);
        QMouseEvent press(c.secondPress ? QEvent::MouseButtonDblClick : QEvent::MouseButtonPress, from,
                          render->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(render, &press);
        if (c.dx != 0) {
            QMouseEvent move(QEvent::MouseMove, to, render->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(render, &move);
        }
        QMouseEvent release(QEvent::MouseButtonRelease, to, render->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(render, &release);
        EXPECT_EQ(suite->drags, c.drags) << c.y << " " << c.dx;
        if (!c.secondPress) {
            EXPECT_TRUE(PumpUntil([&] { return runJs(mainPage(), "window.clicks").toInt() == presses + 1; }, std::chrono::seconds(30)))
                << c.y << " " << c.dx;
        }
        // A click below the band reaches the page after anything the press gave it.
        const QPoint below(300, 400);
        for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent click(type, below, render->mapToGlobal(below), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(render, &click);
        }
        EXPECT_TRUE(PumpUntil([&] { return mouseLog().size() >= 6; }, std::chrono::seconds(30))) << c.y << " " << c.dx;
        // The release that ended a window move is the user's last, which the page does not get.
        json expected = c.drags != 0 ? json{"down", "up-away", "click-root"} : json{"down", "up", "click"};
        for (const char* below : {"down", "up", "click"}) {
            expected.push_back(below);
        }
        EXPECT_EQ(mouseLog(), expected) << c.y << " " << c.dx;
        EXPECT_EQ(runJs(mainPage(), "window.moves").toInt(), 0) << c.y << " " << c.dx;
    }
    main->setMenuBar(nullptr);
    delete bar;
    EXPECT_EQ(main->webView()->geometry(), main->rect());
}

TEST_F(WebViewTest, PopUpTakesOverTheSenderAndRelays)
{
    auto& popups = WebViewPopupManager::shared();
    // What the main page got from earlier tests' pop-ups is not this one's.
    runJs(mainPage(), "window.received = []");
    post(mainPage(), "nativeHandler", "{type: 'request-open-new-window', data: {urlSuffix: '#/popup?x=1', windowId: 'P', width: -3, height: 'x'}}");
    post(mainPage(), "nativeHandler", "{type: 'request-open-new-window', data: {urlSuffix: '#/popup?x=1'}}");
    settle(mainPage());
    ASSERT_EQ(popups.count(), 1u);
    auto* popup = popups.popup("/popup");
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->size(), QSize(800, 600));
    QWebEnginePage* page = popup->webView()->webView()->page();
    ASSERT_TRUE(PumpUntil([&] { return runJs(page, "typeof window.received").toString() == "object" &&
                                       page->url().fragment() == "/popup?x=1"; },
                          std::chrono::seconds(60)));

    // One handling per message, also with two views.
    suite->calls.clear();
    post(page, "nativeHandler", "{type: 'set', data: {from: 'popup'}}");
    settle(page);
    EXPECT_EQ(countCalls("SettingMessageHandler set {\"from\":\"popup\"}"), 1u);

    // The shared sender now targets the pop-up.
    WebMessageSender::shared()->send({"to-newest", json::object(), std::nullopt});
    ASSERT_TRUE(waitForType(page, "to-newest"));
    EXPECT_TRUE(receivedOf(mainPage(), "to-newest").empty());

    // Both relays.
    post(mainPage(), "nativeHandler", "{type: 'from-main-to-child', data: {hello: 1}}");
    ASSERT_TRUE(waitForType(page, "from-main-to-child"));
    EXPECT_EQ(receivedOf(page, "from-main-to-child")[0]["data"], json({{"hello", 1}}));
    post(page, "nativeHandler", "{type: 'from-child-to-main', data: {back: 2}}");
    ASSERT_TRUE(waitForType(mainPage(), "from-child-to-main"));
    EXPECT_EQ(receivedOf(mainPage(), "from-child-to-main")[0]["data"], json({{"back", 2}}));

    // Closed: the main page is the target again and hears the next message.
    popup->close();
    ASSERT_TRUE(PumpUntil([&] { return popups.count() == 0 && WebMessageSender::shared()->target() ==
                                                                   suite->main->webView()->scriptTarget(); },
                          std::chrono::seconds(30)));
    std::optional<Native2WebError> error;
    bool answered = false;
    WebMessageSender::shared()->send({"after-close", json::object(), std::nullopt},
                                     [&](std::optional<json>, std::optional<Native2WebError> e) {
                                         error = e;
                                         answered = true;
                                     });
    ASSERT_TRUE(waitForType(mainPage(), "after-close"));
    ASSERT_TRUE(PumpUntil([&] { return answered; }, std::chrono::seconds(30)));
    EXPECT_FALSE(error);

    // A "?query" pop-up shows the entry file with that query.
    post(mainPage(), "nativeHandler", "{type: 'request-open-new-window', data: {urlSuffix: '?q=1'}}");
    settle(mainPage());
    ASSERT_EQ(popups.count(), 1u);
    auto* query = popups.popup("corvina://web/index.html");
    ASSERT_NE(query, nullptr);
    QWebEnginePage* queryPage = query->webView()->webView()->page();
    ASSERT_TRUE(PumpUntil([&] { return runJs(queryPage, "document.title").toString() == "bridge test page"; },
                          std::chrono::seconds(60)));
    EXPECT_EQ(queryPage->url().toString().toStdString(), "corvina://web/index.html?q=1");
    query->close();
    ASSERT_TRUE(PumpUntil([&] { return popups.count() == 0 && WebMessageSender::shared()->target() ==
                                                                   suite->main->webView()->scriptTarget(); },
                          std::chrono::seconds(30)));
}

// A pop-up carries the application's actions it was given, so their application-wide shortcuts
// work while it is the only window left (a shortcut needs a visible window that carries it; the
// main window here carries none).
TEST_F(WebViewTest, PopUpCarriesTheApplicationsShortcuts)
{
    auto& popups = WebViewPopupManager::shared();
    QAction quit("退出");
    quit.setShortcut(QKeySequence::Quit);
    quit.setShortcutContext(Qt::ApplicationShortcut);
    int fired = 0;
    QObject::connect(&quit, &QAction::triggered, [&fired] { ++fired; });
    popups.setWindowActions({&quit});
    post(mainPage(), "nativeHandler", "{type: 'request-open-new-window', data: {urlSuffix: '#/keys'}}");
    settle(mainPage());
    popups.setWindowActions({});
    auto* popup = popups.popup("/keys");
    ASSERT_NE(popup, nullptr);
    popup->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(popup));
    QTest::keyClick(popup, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(fired, 1);
    popup->close();
    ASSERT_TRUE(PumpUntil([&] { return popups.count() == 0; }, std::chrono::seconds(30)));
}

TEST_F(WebViewTest, NewWindowsLoadInTheSameViewAndForeignPagesAreRefused)
{
    const auto windowsBefore = QApplication::topLevelWidgets();
    runJs(mainPage(), "window.open('index.html?via=open')");
    ASSERT_TRUE(PumpUntil([] { return mainPage()->url().query() == "via=open" &&
                                      runJs(mainPage(), "document.readyState").toString() == "complete"; },
                          std::chrono::seconds(60)));
    runJs(mainPage(), "document.getElementById('blank').click()");
    ASSERT_TRUE(PumpUntil([] { return mainPage()->url().query() == "via=blank" &&
                                      runJs(mainPage(), "document.readyState").toString() == "complete"; },
                          std::chrono::seconds(60)));
    // window.open() without an address leaves the page as it is.
    runJs(mainPage(), "window.open(); window.stillHere = true");
    settle(mainPage());
    EXPECT_TRUE(runJs(mainPage(), "window.stillHere").toBool());
    // No new window with a web view (the engine's own helper widgets aside).
    for (QWidget* w : QApplication::topLevelWidgets()) {
        const bool webWindow = qobject_cast<QWebEngineView*>(w) || w->findChild<QWebEngineView*>();
        EXPECT_TRUE(!webWindow || windowsBefore.contains(w)) << w->metaObject()->className();
    }

    // A link to a web page the user clicks leaves the package: refused here, opened in the browser.
    suite->opened.clear();
    const QString external = QStringLiteral("http://127.0.0.1:%1/frame.html").arg(suite->peerPort);
    runJs(mainPage(), QStringLiteral("document.getElementById('external').href = '%1'").arg(external));
    const QJsonValue link = QJsonValue::fromVariant(runJs(
        mainPage(), "(function () { var r = document.getElementById('external').getBoundingClientRect();"
                    " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()"));
    clickPage(QPoint(link[0].toInt(), link[1].toInt()));
    ASSERT_TRUE(PumpUntil([] { return !suite->opened.empty(); }, std::chrono::seconds(30)));
    ASSERT_FALSE(suite->opened.empty());
    EXPECT_EQ(suite->opened[0], external.toStdString());
    EXPECT_EQ(suite->opened.size(), 1u);
    // So does Enter on the link, once the page holds the keyboard (a key opens the page's own
    // links, not a frame's windows).
    runJs(mainPage(), "document.getElementById('external').focus()");
    QWidget* render = suite->main->webView()->webView()->focusProxy();
    for (const auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent key(type, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        QApplication::sendEvent(render, &key);
    }
    ASSERT_TRUE(PumpUntil([] { return suite->opened.size() == 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(suite->opened[1], external.toStdString());
    runJs(mainPage(), "location.href = 'file:///etc/passwd'");
    settle(mainPage());
    EXPECT_EQ(mainPage()->url().query(), "via=blank");
}

// The page's console lines, its uncaught error and rejection included, are printed once each and
// without the view's mark. A frame of another origin prints nothing: not plainly, not through a
// script or an error that names itself after the page, not through the page's console, and its
// 200 lines leave the page its own share of the rate. Nothing the page's scripts reach holds the
// mark, and no printed line does.
TEST_F(WebViewTest, ConsoleLinesAreThoseOfThePagesMainWorldAlone)
{
    ASSERT_TRUE(PumpUntil([] { return runJs(mainPage(), "document.title + ' ' + document.readyState").toString() ==
                                      "bridge test page complete"; },
                          std::chrono::seconds(60)));
    testsupport::StdoutCapture log;
    runJs(mainPage(), QStringLiteral("window.frameReports = []; var f = document.createElement('iframe');"
                                     "f.src = 'http://127.0.0.1:%1/console.html'; document.body.appendChild(f)")
                          .arg(suite->peerPort));
    // The frame tells the page after its lines went out, and the page logs after that.
    if (!PumpUntil([] { return runJs(mainPage(), "window.frameReports.some(r => r.frame === 'console')").toBool(); },
                   std::chrono::seconds(30))) {
        log.Stop();
        FAIL() << "the frame did not report: " << runJs(mainPage(), "JSON.stringify(window.frameReports)").toString().toStdString();
    }
    runJs(mainPage(), "for (var i = 0; i < 10; i++) console.log('own-line-' + i);"
                      "eval(\"console.info('own-named')\\n//# sourceURL=own.js\");"
                      // A script of the document's own (the engine keeps the errors of the test's
                      // scripts from the page: their source is no document's).
                      "var s = document.createElement('script');"
                      "s.textContent = \"setTimeout(function () { throw new Error('own-uncaught'); }, 0);"
                      " Promise.reject(new Error('own-rejected'));\";"
                      "document.head.appendChild(s);"
                      "setTimeout(function () { console.log('own-last'); }, 10); 1");
    const bool logged = PumpUntil([&] { return !matching(log, {"[page] own-last"}).empty(); }, std::chrono::seconds(30));
    const bool markReachable =
        runJs(mainPage(), "/[0-9a-f]{32}/.test([document.documentElement.outerHTML, String(console.log),"
                          " Function.prototype.toString.call(console.error), console.log.name,"
                          " Object.getOwnPropertyNames(window).join(' ')].join(' '))")
            .toBool();
    std::fflush(stdout);
    log.Stop();
    EXPECT_TRUE(logged);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(matching(log, {"[page] own-line-" + std::to_string(i)}).size(), 1u) << i;
    }
    EXPECT_EQ(matching(log, {"[page] own-named (own.js:1)"}).size(), 1u);
    // The place the error came from, and no other.
    const auto uncaught = matching(log, {"[page] Uncaught Error: own-uncaught (corvina://web/index.html"});
    EXPECT_EQ(uncaught.size(), 1u);
    EXPECT_TRUE(uncaught.empty() || uncaught[0].find(") (") == std::string::npos) << uncaught[0];
    EXPECT_EQ(matching(log, {"[page] Uncaught (in promise) Error: own-rejected"}).size(), 1u);
    const auto foreign = matching(log, {"foreign-"});
    EXPECT_TRUE(foreign.empty()) << foreign.size() << " lines, the first: " << foreign.front();
    EXPECT_FALSE(markReachable);
    const std::regex hex("[0-9a-f]{32}");
    for (const auto& line : matching(log, {"[page]"})) {
        EXPECT_FALSE(std::regex_search(line, hex)) << line;
    }
    runJs(mainPage(), "document.querySelectorAll('iframe').forEach(f => f.remove()); window.frameReports = []");
}

// The pages the engine made for new windows of the main page (none is kept).
int windowPages() { return static_cast<int>(mainPage()->findChildren<QWebEnginePage*>().size()); }

// A frame of another origin, with no click, tries to reload the main view at a package address of
// its choosing (as a new window and through top.location), to steer itself into the package, to
// show panels and to open blank windows by the score: nothing of it reaches the main view or the
// user, and no page is left behind. Once as shipped, once with the engine letting scripts open
// windows freely, so the refusal itself is what holds.
TEST_F(WebViewTest, ForeignFrameSteersNothingAndOpensNothing)
{
    const std::string before = mainPage()->url().toString().toStdString();
    ASSERT_EQ(before.rfind("corvina://web/", 0), 0u) << before;
    auto* settings = mainPage()->settings();
    const bool shipped = settings->testAttribute(QWebEngineSettings::JavascriptCanOpenWindows);
    EXPECT_FALSE(shipped);
    for (bool canOpen : {shipped, true}) {
        SCOPED_TRACE(canOpen ? "windows allowed" : "as shipped");
        settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, canOpen);
        testsupport::StdoutCapture log;
        suite->panels.clear();
        runJs(mainPage(), QStringLiteral("window.stay = 1; window.frameReports = []; var f = document.createElement('iframe');"
                                         "f.src = 'http://127.0.0.1:%1/hostile.html#open,panels,blank,top,self';"
                                         "document.body.appendChild(f)")
                              .arg(suite->peerPort));
        const bool reported = PumpUntil([] { return runJs(mainPage(), "window.frameReports.length").toInt() > 0; },
                                        std::chrono::seconds(30));
        const auto report =
            json::parse(runJs(mainPage(), "JSON.stringify(window.frameReports[0] || {})").toString().toStdString());
        // Both steering attempts reach the package and are turned away there.
        std::vector<std::string> unrefused;
        for (const char* attempt : {"from=foreign-top", "from=foreign-self"}) {
            if (!PumpUntil([&] { return !matching(log, {"⚠️ 已拒绝其他来源发起的请求", attempt}).empty(); },
                           std::chrono::seconds(30))) {
                unrefused.push_back(attempt);
            }
        }
        // With windows allowed the engine asks for every one (1 + 20), and each is refused.
        const bool windowsRefused =
            !canOpen || PumpUntil([&] { return matching(log, {"⚠️ 已拒绝打开新窗口"}).size() == 21; },
                                  std::chrono::seconds(30));
        settle(mainPage());
        const auto panelLines = matching(log, {"⚠️ 已拒绝其他来源的对话框"});
        const auto ownPanelLines =
            matching(log, {"⚠️ 已拒绝其他来源的对话框: http://127.0.0.1:" + std::to_string(suite->peerPort)});
        const auto foreignLoads = matching(log, {"from=foreign", "加载完成"});
        log.Stop();
        EXPECT_TRUE(reported);
        EXPECT_TRUE(unrefused.empty()) << unrefused.front();
        EXPECT_TRUE(windowsRefused);
        EXPECT_EQ(mainPage()->url().toString().toStdString(), before);
        EXPECT_EQ(runJs(mainPage(), "window.stay").toInt(), 1);
        EXPECT_TRUE(foreignLoads.empty()) << foreignLoads.front();
        if (!canOpen) {
            // The engine blocks a script's windows before they are asked for.
            EXPECT_EQ(report["opened"], json::array({false}));
            EXPECT_EQ(report["blankOpened"], 0);
        }
        EXPECT_TRUE(suite->panels.empty()) << suite->panels.size();
        EXPECT_TRUE(report["prompt"].is_null()) << report.dump();
        EXPECT_EQ(report["confirm"], false);
        // Logged once for the main page's document, not once per panel.
        EXPECT_LE(panelLines.size(), 1u);
        EXPECT_EQ(ownPanelLines.size(), canOpen ? panelLines.size() : 1u);
        EXPECT_EQ(windowPages(), 0);
        runJs(mainPage(), "document.querySelectorAll('iframe').forEach(f => f.remove()); window.frameReports = []");
    }
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, shipped);

    // The page's own blank window.open calls leave nothing behind either, and its own address
    // still loads here.
    runJs(mainPage(), "for (var i = 0; i < 20; i++) window.open('')");
    settle(mainPage());
    EXPECT_EQ(windowPages(), 0);
    EXPECT_EQ(runJs(mainPage(), "window.stay").toInt(), 1);
    runJs(mainPage(), "window.open('index.html?via=own-open')");
    ASSERT_TRUE(PumpUntil([] { return mainPage()->url().query() == "via=own-open" &&
                                      runJs(mainPage(), "document.readyState").toString() == "complete"; },
                          std::chrono::seconds(60)));
    EXPECT_EQ(windowPages(), 0);
}

// A frame of another origin that the user clicks may steer the top frame (the engine asks for
// that click): to a web page it is refused (and not opened in the browser: the engine lets a frame
// clicked once do so at any later time), to a package page the package refuses it, to a data: URL
// the engine refuses it. about:blank the
// engine commits without asking: the blank page reaches nothing and the view returns to the
// package's page, whose bridge works again.
TEST_F(WebViewTest, ClickedForeignFrameCannotTakeTheMainFrame)
{
    auto pageReady = [] {
        return runJs(mainPage(), "document.title").toString() == "bridge test page" &&
               runJs(mainPage(), "document.readyState").toString() == "complete";
    };
    ASSERT_TRUE(PumpUntil(pageReady, std::chrono::seconds(60)));
    const QString peer = QStringLiteral("http://127.0.0.1:%1").arg(suite->peerPort);
    struct Case {
        QString target;
        // What tells that the attempt was handled; none: the frame's own report that it tried
        // (the engine refuses it in the frame's console, which is not ours and is not printed).
        std::vector<std::string> line;
        bool returns;                   // the view loads the package's page again
    };
    const std::vector<Case> cases = {
        {peer + "/frame.html", {"⚠️ 拒绝导航: " + (peer + "/frame.html").toStdString()}, false},
        {QStringLiteral("corvina://web/index.html?from=clicked"), {"⚠️ 已拒绝其他来源发起的请求", "from=clicked"}, false},
        {QStringLiteral("data:text/html,<p>taken</p>"), {}, false},
        {QStringLiteral("about:blank"), {"⚠️ 主框架显示了其他来源的页面", "about:blank"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.toStdString());
        const QUrl before = mainPage()->url();
        ASSERT_EQ(before.scheme(), "corvina");
        suite->opened.clear();
        suite->calls.clear();
        testsupport::StdoutCapture log;
        // The moment the main frame shows about:blank, a script there posts through the bridge.
        const auto posting = QObject::connect(mainPage(), &QWebEnginePage::urlChanged, [](const QUrl& url) {
            if (url.scheme() == "about") {
                mainPage()->runJavaScript("window.webkit.messageHandlers.nativeHandler.postMessage("
                                          "'{\"type\":\"set\",\"data\":{\"fromBlank\":1}}')");
            }
        });
        runJs(mainPage(), QStringLiteral("window.stay = 3; window.frameReports = []; var f = document.createElement('iframe');"
                                         "f.style = 'position:fixed;left:200px;top:200px;width:400px;height:200px;border:0';"
                                         "f.src = '%1/clicktop.html#' + encodeURIComponent('%2');"
                                         "document.body.appendChild(f)")
                              .arg(peer, c.target));
        ASSERT_TRUE(PumpUntil([] { return runJs(mainPage(), "window.frameReports.length").toInt() > 0; },
                              std::chrono::seconds(30)));
        clickPage(QPoint(400, 300));
        const bool handled = PumpUntil([&] {
            return c.line.empty() ? runJs(mainPage(), "window.frameReports.some(r => r.clicked === true)").toBool()
                                  : !matching(log, c.line).empty();
        }, std::chrono::seconds(30));
        if (c.returns) {
            EXPECT_TRUE(PumpUntil([&] { return mainPage()->url() == before && pageReady() &&
                                               runJs(mainPage(), "window.stay").isNull(); },
                                  std::chrono::seconds(60)));
        }
        settle(mainPage());
        QObject::disconnect(posting);
        std::fflush(stdout);
        log.Stop();
        EXPECT_TRUE(handled);
        EXPECT_EQ(mainPage()->url(), before);
        if (!c.returns) {
            EXPECT_EQ(runJs(mainPage(), "window.stay").toInt(), 3);
        }
        EXPECT_EQ(countCalls("SettingMessageHandler set {\"fromBlank\""), 0u);
        EXPECT_EQ(suite->opened, std::vector<std::string>{});
        runJs(mainPage(), "document.querySelectorAll('iframe').forEach(f => f.remove()); window.frameReports = []");
    }
}

bool mainPageShows(const QString& query)
{
    return PumpUntil([&] { return mainPage()->url().query() == query && runJs(mainPage(), "document.readyState").toString() == "complete" &&
                                  runJs(mainPage(), "document.title").toString() == "bridge test page"; },
                     std::chrono::seconds(60));
}

// A frame of another origin asks for a web page as a new window and sends the top frame there
// every 100 ms. The engine asks for its window only just after the user clicked the frame: each
// such request opens the browser once, only within a second of the click on the view's clock.
// Once clicked, the engine lets the frame steer the top frame at any time: that opens nothing,
// nor does a click on the page itself or a key press (the frame has no activation of its own
// then). The view's clock stands still from the click until the frame has asked, so each take is
// judged on the stamps the view made, not on how fast the machine was.
TEST_F(WebViewTest, ForeignFrameOpensTheBrowserOnlyForItsOwnClickWithinASecond)
{
    ASSERT_TRUE(PumpUntil([] { return runJs(mainPage(), "document.readyState").toString() == "complete"; },
                          std::chrono::seconds(60)));
    const QUrl before = mainPage()->url();
    const QString target = QStringLiteral("http://127.0.0.1:%1/frame.html").arg(suite->peerPort);
    suite->opened.clear();
    auto now = std::make_shared<std::chrono::milliseconds>(0);
    const auto base = std::chrono::steady_clock::now();
    NativeWebView::setClock([now, base] { return base + *now; });
    struct ClockReset {
        ~ClockReset() { NativeWebView::setClock({}); }
    } clockReset;
    testsupport::StdoutCapture log;
    runJs(mainPage(), QStringLiteral("window.frameReports = []; var f = document.createElement('iframe');"
                                     "f.style = 'position:fixed;left:200px;top:200px;width:400px;height:200px;border:0';"
                                     "f.src = 'http://127.0.0.1:%1/repeatopen.html#' + encodeURIComponent('%2');"
                                     "document.body.appendChild(f)")
                          .arg(suite->peerPort)
                          .arg(target));
    ASSERT_TRUE(PumpUntil([] { return runJs(mainPage(), "window.frameReports.length").toInt() > 0; }, std::chrono::seconds(30)));
    const auto windows = [&] { return matching(log, {"⚠️ 已拒绝打开新窗口"}).size(); };
    const auto steers = [&] { return matching(log, {"⚠️ 拒绝导航: " + target.toStdString()}).size(); };
    struct Take {
        std::chrono::milliseconds afterClick;  // the view's clock at the frame's request
        bool opens;
    };
    const Take takes[] = {{std::chrono::milliseconds(0), true},
                          {std::chrono::milliseconds(990), true},
                          {std::chrono::milliseconds(1000), true},
                          {std::chrono::milliseconds(1010), false},
                          {std::chrono::milliseconds(5000), false}};
    size_t openings = 0;
    for (const auto& take : takes) {
        SCOPED_TRACE(take.afterClick.count());
        *now += std::chrono::seconds(60);
        const size_t asked = windows();
        clickPage(QPoint(400, 300));
        *now += take.afterClick;
        EXPECT_TRUE(PumpUntil([&] { return windows() >= asked + 1; }, std::chrono::seconds(30)));
        openings += take.opens ? 1 : 0;
        EXPECT_EQ(suite->opened.size(), openings);
    }
    // The frame, clicked before, steers the top frame every 100 ms; a click on the page beside it
    // and a key press in the view come, and ten of its attempts after each: none opens anything.
    const auto pressKey = [] {
        for (const auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            QKeyEvent key(type, Qt::Key_Shift, type == QEvent::KeyPress ? Qt::NoModifier : Qt::ShiftModifier);
            QApplication::sendEvent(suite->main->webView()->webView()->focusProxy(), &key);
        }
    };
    for (const auto& press : std::vector<std::function<void()>>{[] { clickPage(QPoint(100, 450)); }, pressKey}) {
        *now += std::chrono::seconds(60);
        const size_t asked = windows();
        press();
        const size_t seen = steers();
        EXPECT_TRUE(PumpUntil([&] { return steers() >= seen + 10; }, std::chrono::seconds(30)));
        EXPECT_EQ(windows(), asked) << "the frame got a window without its own click";
        EXPECT_EQ(suite->opened.size(), openings);
    }
    settle(mainPage());
    std::fflush(stdout);
    // Every request that opened nothing said so.
    EXPECT_EQ(matching(log, {"⚠️ 未经用户操作，不打开外部链接"}).size(), windows() - openings);
    log.Stop();
    EXPECT_EQ(suite->opened, std::vector<std::string>(openings, target.toStdString()));
    EXPECT_EQ(mainPage()->url(), before);
    runJs(mainPage(), "document.querySelectorAll('iframe').forEach(f => f.remove()); window.frameReports = []");
}

// A frame of our page loads a web page that answers with a redirect to a package page of its
// choosing: the package refuses it (the frame stays without a document of ours).
// A package page that sends itself on while it loads (a redirect of the page's own) still shows.
TEST_F(WebViewTest, RedirectIntoThePackageFromAnotherSchemeIsBlocked)
{
    ASSERT_TRUE(PumpUntil([] { return runJs(mainPage(), "document.readyState").toString() == "complete"; },
                          std::chrono::seconds(60)));
    const QString redirect = QStringLiteral("http://127.0.0.1:%1/redirect?").arg(suite->peerPort);
    testsupport::StdoutCapture log;
    runJs(mainPage(), QStringLiteral("['foreign', 'own'].forEach(function (id) { var f = document.createElement('iframe');"
                                     "f.id = id; document.body.appendChild(f); });"
                                     "document.getElementById('foreign').src = '%1' + "
                                     "encodeURIComponent('corvina://web/index.html?from=redirect');"
                                     "document.getElementById('own').src = 'index.html?self-replace'")
                          .arg(redirect));
    const bool blocked =
        PumpUntil([&] { return !matching(log, {"⚠️ 已拒绝", "from=redirect"}).empty(); },
                  std::chrono::seconds(30));
    const auto frameShows = [](const char* id) {
        return runJs(mainPage(), QStringLiteral("(function () { var d = document.getElementById('%1').contentDocument;"
                                                " return d && d.readyState === 'complete' ? d.title + ' ' + d.location.search : ''; })()")
                                     .arg(QLatin1String(id)))
            .toString()
            .toStdString();
    };
    EXPECT_TRUE(PumpUntil([&] { return frameShows("own") == "bridge test page ?replaced"; }, std::chrono::seconds(30)))
        << frameShows("own");
    settle(mainPage());
    log.Stop();
    EXPECT_TRUE(blocked);
    EXPECT_EQ(frameShows("foreign"), " ");  // the frame's first, empty document
    EXPECT_TRUE(matching(log, {"已拒绝", "replaced"}).empty());
    runJs(mainPage(), "document.querySelectorAll('iframe').forEach(f => f.remove())");
}

// A frame of another origin goes back in the history it shares with the main frame, with no
// click: the main frame stays on its document. The page's own history.back() and forward() move it.
TEST_F(WebViewTest, ForeignFrameCannotMoveTheMainFrameHistory)
{
    runJs(mainPage(), "window.open('index.html?history=1')");
    ASSERT_TRUE(mainPageShows("history=1"));
    runJs(mainPage(), "window.open('index.html?history=2')");
    ASSERT_TRUE(mainPageShows("history=2"));
    runJs(mainPage(), "window.marker = 7");
    testsupport::StdoutCapture log;
    runJs(mainPage(), QStringLiteral("var f = document.createElement('iframe'); f.src = 'http://127.0.0.1:%1/history.html#back';"
                                     "document.body.appendChild(f)")
                          .arg(suite->peerPort));
    const bool refused =
        PumpUntil([&] { return !matching(log, {"⚠️ 拒绝导航: corvina://web/index.html?history=1"}).empty(); },
                  std::chrono::seconds(30));
    settle(mainPage());
    log.Stop();
    EXPECT_TRUE(refused);
    EXPECT_EQ(mainPage()->url().query().toStdString(), "history=2");
    EXPECT_EQ(runJs(mainPage(), "window.marker").toInt(), 7);
    runJs(mainPage(), "document.querySelectorAll('iframe').forEach(f => f.remove())");

    runJs(mainPage(), "history.back()");
    EXPECT_TRUE(mainPageShows("history=1"));
    runJs(mainPage(), "history.forward()");
    EXPECT_TRUE(mainPageShows("history=2"));
    runJs(mainPage(), "history.go(-1)");
    EXPECT_TRUE(mainPageShows("history=1"));
}

TEST_F(WebViewTest, ErrorPageShowsEscapedTextAndCanPost)
{
    WebViewController::Source source;
    source.packageError = [] { return std::optional<std::string>("<b>it's</b> & \"more\""); };
    source.packageFolderText = [] { return std::string("/tmp/<folder>"); };
    testsupport::StdoutCapture focusLog;
    WebViewController errorWindow(source);
    errorWindow.show();
    QWebEnginePage* page = errorWindow.webView()->webView()->page();
    // Focus changes before the first load send nothing; after it they do.
    for (auto type : {QEvent::WindowActivate, QEvent::WindowDeactivate}) {
        QEvent event(type);
        QApplication::sendEvent(&errorWindow, &event);
    }
    ASSERT_TRUE(PumpUntil([&] { return errorWindow.isWebViewReady(); }, std::chrono::seconds(60)));
    runJs(page, "window.receiveNativeMessage = function () {}");  // the error page has none of its own
    QEvent blur(QEvent::WindowDeactivate);
    QApplication::sendEvent(&errorWindow, &blur);
    const bool blurSent = PumpUntil([&] { return !matching(focusLog, {"✅ native2web 发送成功", "window-blur"}).empty(); },
                                    std::chrono::seconds(30));
    std::fflush(stdout);
    focusLog.Stop();
    EXPECT_TRUE(blurSent);
    // Nothing of the two early events was sent: every focus message follows the first load.
    bool loaded = false;
    for (const auto& line : focusLog.Lines()) {
        loaded = loaded || line.find("✅ 页面加载完成") != std::string::npos;
        if (line.find("native2web") != std::string::npos) {  // a send, whether it worked or failed
            EXPECT_TRUE(loaded) << line;
        }
    }
    const auto text = runJs(page, "document.body.innerText").toString().toStdString();
    EXPECT_NE(text.find("失败原因：<b>it's</b> & \"more\""), std::string::npos) << text;
    EXPECT_NE(text.find("请联系工作人员获取 Web 包"), std::string::npos);
    EXPECT_NE(text.find("/tmp/<folder>"), std::string::npos);
    EXPECT_EQ(runJs(page, "document.querySelectorAll('b').length").toInt(), 0);
    suite->calls.clear();
    post(page, "nativeHandler", "'{\"type\":\"set\",\"data\":{\"from\":\"error\"}}'");
    settle(page);
    EXPECT_EQ(countCalls("SettingMessageHandler set {\"from\":\"error\"}"), 1u);

    // A script of the page that builds a channel of its own lacks the bridge's token: turned away.
    testsupport::StdoutCapture log;
    runJs(page, "new QWebChannel(qt.webChannelTransport, function (c) {"
                " c.objects.bridge.post('forged', 'text', '{\"type\":\"set\",\"data\":{\"forged\":1}}'); })");
    ASSERT_TRUE(PumpUntil([&] { return !matching(log, {"⚠️ 已拒绝非本页主框架的消息"}).empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(countCalls("SettingMessageHandler set {\"forged\""), 0u);

    // A frame of another origin that the user clicks sends the top frame to about:blank: the view
    // shows our text again, and its bridge works.
    const QUrl shown = page->url();
    runJs(page, QStringLiteral("window.frameReports = []; window.addEventListener('message', e => frameReports.push(e.data));"
                               "var f = document.createElement('iframe');"
                               "f.style = 'position:fixed;left:200px;top:200px;width:400px;height:200px;border:0';"
                               "f.src = 'http://127.0.0.1:%1/clicktop.html#about%3Ablank'; document.body.appendChild(f)")
                    .arg(suite->peerPort));
    ASSERT_TRUE(PumpUntil([&] { return runJs(page, "window.frameReports.length").toInt() > 0; }, std::chrono::seconds(30)));
    clickPage(QPoint(400, 300), errorWindow.webView()->webView());
    EXPECT_TRUE(PumpUntil([&] { return !matching(log, {"⚠️ 主框架显示了其他来源的页面", "about:blank"}).empty(); },
                          std::chrono::seconds(30)));
    EXPECT_TRUE(PumpUntil([&] { return page->url() == shown && runJs(page, "window.frameReports === undefined").toBool() &&
                                       runJs(page, "document.body.innerText").toString().contains("失败原因"); },
                          std::chrono::seconds(30)));
    post(page, "nativeHandler", "'{\"type\":\"set\",\"data\":{\"from\":\"error-again\"}}'");
    EXPECT_TRUE(PumpUntil([] { return countCalls("SettingMessageHandler set {\"from\":\"error-again\"}") == 1; },
                          std::chrono::seconds(30)));
    WebMessageSender::shared()->setTarget(suite->main->webView()->scriptTarget());
}

// A load stopped before it showed anything reaches the owner as a cancelled failure, logged as a
// provisional one; a navigation refused here does not. The window's controller shows no error page
// for it: the page on screen stays.
TEST_F(WebViewTest, CancelledLoadIsPassedOnAndARefusedNavigationIsNot)
{
    struct Recorder : NativeWebViewDelegate {
        int finished = 0;
        std::vector<WebLoadError> failures;
        void webViewDidFinishLoad(NativeWebView&, const std::optional<std::string>&) override { ++finished; }
        void webViewDidFailLoad(NativeWebView&, const WebLoadError& error) override { failures.push_back(error); }
    } recorder;
    NativeWebView view;
    view.setDelegate(&recorder);
    view.resize(400, 300);
    view.show();
    QWebEnginePage* page = view.webView()->page();
    view.loadHTMLString("<p>first</p>", std::nullopt);
    ASSERT_TRUE(PumpUntil([&] { return recorder.finished == 1; }, std::chrono::seconds(60)));
    {
        testsupport::StdoutCapture refusal;
        runJs(page, "location.href = 'https://example.invalid/away'");
        ASSERT_TRUE(PumpUntil([&] { return !matching(refusal, {"⚠️ 拒绝导航: https://example.invalid/away"}).empty(); },
                              std::chrono::seconds(30)));
        settle(page);
    }
    EXPECT_TRUE(recorder.failures.empty()) << recorder.failures.front().description;

    // The load is stopped as soon as it has started.
    const auto stopOnStart = [](NativeWebView& target) {
        QWebEngineView* web = target.webView();
        return QObject::connect(web->page(), &QWebEnginePage::loadingChanged, web, [web](const QWebEngineLoadingInfo& info) {
            if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus && info.url().query() == "stopped") {
                web->stop();
            }
        });
    };
    const std::string stopped = std::string(WebPackageScheme::kOrigin) + "/index.html?stopped";
    testsupport::StdoutCapture log;
    const auto stopping = stopOnStart(view);
    view.loadURL(stopped);
    ASSERT_TRUE(PumpUntil([&] { return !recorder.failures.empty(); }, std::chrono::seconds(60)));
    QObject::disconnect(stopping);
    settle(page);
    ASSERT_EQ(recorder.failures.size(), 1u);
    EXPECT_TRUE(recorder.failures[0].cancelled()) << recorder.failures[0].code;
    EXPECT_FALSE(recorder.failures[0].description.empty());
    EXPECT_EQ(matching(log, {"❌ 临时加载失败: "}).size(), 1u);
    EXPECT_EQ(recorder.finished, 1);
    EXPECT_EQ(runJs(page, "document.body.innerText").toString(), "first");
    log.Stop();

    // The same in a window: its page stays, no error page replaces it.
    WebViewController::Source source;
    source.packageError = [] { return std::optional<std::string>("no package"); };
    WebViewController window(source);
    window.show();
    ASSERT_TRUE(PumpUntil([&] { return window.isWebViewReady(); }, std::chrono::seconds(60)));
    QWebEnginePage* windowPage = window.webView()->webView()->page();
    runJs(windowPage, "document.body.innerText = 'kept'");
    testsupport::StdoutCapture windowLog;
    const auto windowStopping = stopOnStart(*window.webView());
    window.webView()->loadURL(stopped);
    ASSERT_TRUE(PumpUntil([&] { return !matching(windowLog, {"❌ 临时加载失败: "}).empty(); }, std::chrono::seconds(60)));
    QObject::disconnect(windowStopping);
    settle(windowPage);
    EXPECT_EQ(runJs(windowPage, "document.body.innerText").toString(), "kept");
    EXPECT_TRUE(matching(windowLog, {"📄 加载 HTML 字符串"}).empty());
    windowLog.Stop();
    WebMessageSender::shared()->setTarget(suite->main->webView()->scriptTarget());
}

TEST_F(WebViewTest, InspectorFollowsTheFlag)
{
    for (bool on : {false, true}) {
        NativeWebView::setInspectorFlagSource([on] { return on; });
        NativeWebView view;
        EXPECT_EQ(view.webView()->contextMenuPolicy(), on ? Qt::DefaultContextMenu : Qt::NoContextMenu);
        EXPECT_EQ(view.webView()->page()->action(QWebEnginePage::InspectElement)->isEnabled(), on);
        view.webView()->page()->action(QWebEnginePage::InspectElement)->trigger();
        EXPECT_EQ(view.webView()->page()->devToolsPage() != nullptr, on);
    }
    NativeWebView::setInspectorFlagSource([] { return false; });
    WebMessageSender::shared()->setTarget(suite->main->webView()->scriptTarget());
}

TEST(WebViewPopupKey, RouteOfTheFragmentElseTheUrlUpToItsQuery)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/p/web/index.html#/upload?from=main", "/upload"},
        {"/q/other.html#/upload", "/upload"},
        {"/p/page.html?a=1", "/p/page.html"},
        {"corvina://web/index.html#/popup?x=1", "/popup"},
        {"corvina://web/index.html?q=1", "corvina://web/index.html"},
        {"a#b#c", "b"},
        {"index.html#", ""},
        {"plain", "plain"},
    };
    for (const auto& [url, key] : cases) {
        EXPECT_EQ(WebViewPopupManager::popupKey(url), key) << url;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::TempDir home;
    testsupport::UseTempHome(home);
    std::filesystem::create_directories(home.path() / "Documents");
    NativeWebView::registerScheme();
    QApplication app(argc, argv);
    FileLogger::shared();

    Suite s;
    suite = &s;
    s.package = s.dir.path() / "pkg" / "web";
    fs::create_directories(s.package.parent_path());
    fs::copy(WEB_BRIDGE_FIXTURE "/web", s.package, fs::copy_options::recursive);
    const std::string entry = (s.package / "index.html").string();

    s.peer.start("/usr/bin/python3", {WEB_BRIDGE_FIXTURE "/peer.py"});
    if (!s.peer.waitForReadyRead(10000)) {
        std::fprintf(stderr, "the loopback peer did not start\n");
        return 1;
    }
    s.peerPort = s.peer.readLine().trimmed().toInt();
    if (!s.store.start()) {
        std::fprintf(stderr, "the backend simulator did not start\n");
        return 1;
    }
    s.windowUploads->to = s.uploads.get();
    {
        QTcpServer probe;  // a free port for the image server to take as its saved one
        probe.listen(QHostAddress::LocalHost, 0);
        s.imageSettings->values["screenshotHttpPort"] = std::to_string(probe.serverPort());
    }
    s.images = std::make_unique<LocalImageServer>(s.imageSettings, LocalImageServer::Options{});
    s.images->start();

    // By value: the engine may still serve a request of a stopped load while the application
    // goes away, after the suite's own variables.
    NativeWebView::setPackageFolderSource([package = s.package.string()] { return std::optional<std::string>(package); });
    NativeWebView::setExternalOpener([&s](const std::string& url) { s.opened.push_back(url); });
    NativeWebView::setInspectorFlagSource([] { return false; });
    NativeWebView::setPanelHook([&s](NativeWebView::PanelKind kind, const std::string& message, const std::string& def) {
        static const char* names[] = {"alert", "confirm", "prompt"};
        s.panels.push_back(std::string(names[static_cast<int>(kind)]) + " " + message +
                           (kind == NativeWebView::PanelKind::prompt ? " " + def : ""));
        if (s.answers.empty()) {
            return NativeWebView::PanelAnswer{"确定", ""};
        }
        auto answer = s.answers.front();
        s.answers.erase(s.answers.begin());
        return answer;
    });
    NativeWebView::setHandlerFactory([&s, entry] {
        NativeWebView::HandlerArray handlers{};
        WindowMessageHandler::Services services;
        services.sender = WebMessageSender::shared();
        services.settings = s.settings;
        services.communicator = s.communicator;
        // Not owned: the processor keeps its handlers until the process ends, but the uploader's
        // thread must be joined before the application goes away.
        services.uploader = std::shared_ptr<IFileUploader>(std::shared_ptr<IFileUploader>{}, s.store.uploader.get());
        services.uploads = s.windowUploads;
        services.entryFile = [entry] { return std::optional<std::string>(entry); };
        services.openPopup = [](const WebPopupRequest& r) { WebViewPopupManager::shared().showRequest(r); };
        services.checkForUpdate = [&s] { s.calls.push_back("checkForUpdate"); };
        services.openExternal = [&s](const std::string& url) { s.opened.push_back(url); };
        services.chooseFiles = [&s](const std::string&, WindowMessageHandler::ChooserCompletion done) { done(s.chosen); };
        services.keyWindow = [&s] { return s.keyWindow; };
        services.exitApplication = [&s](QWidget* w) { s.exited.push_back(w); };
        services.userFolders = [] { return std::vector<std::string>{}; };
        handlers[static_cast<size_t>(HC::window)] = std::make_shared<WindowMessageHandler>(services);
        handlers[static_cast<size_t>(HC::log)] = std::make_shared<WebLogMessageHandler>(
            std::make_shared<WebLogFile>(), WebMessageSender::shared(), s.uploader);
        handlers[static_cast<size_t>(HC::deviceApplication)] = std::make_shared<DeviceApplicationHandler>();
        handlers[static_cast<size_t>(HC::macroRecord)] = std::make_shared<MacroRecordHandler>();
        for (auto cls : {HC::cloudphone, HC::setting, HC::install}) {
            handlers[static_cast<size_t>(cls)] = std::make_shared<testsupport::RecordingHandler>(
                std::string(Web2NativeMessageTypes::handlerClassName(cls)), &s.calls);
        }
        return handlers;
    });

    s.source.entryFile = [entry] { return std::optional<std::string>(entry); };
    s.source.packageFolderText = [] { return std::string(); };
    auto* main = new WebViewController(s.source);
    main->setDragStarter([&s](QWindow*) { ++s.drags; });
    s.main = main;
    main->show();
    main->activateWindow();

    int rc = RUN_ALL_TESTS();
    delete main;
    s.images.reset();
    s.store.stop();
    s.peer.kill();
    s.peer.waitForFinished(5000);
    platform::MainExecutor::Shutdown();
    return rc;
}
