// The page's device, setting and install messages against recording fakes (communicator, settings,
// device windows) and the real user store, notification centre and language manager; previews go
// through a real image server and come back over loopback. The device-window registry with a fake
// window factory.
#include <functional>

#include <QByteArray>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "CloudphoneMessageHandler.h"
#include "FileLogger.h"
#include "InstallMessageHandler.h"
#include "LanguageManager.h"
#include "LogRedactor.h"
#include "RememberedSecrets.h"
#include "LocalImageServer.h"
#include "NotificationCenter.h"
#include "PaskUserTool.h"
#include "SecureStorageManager.h"
#include "SettingMessageHandler.h"
#include "UserDefaults.h"
#include "WindowManager.h"
#include "fake_device_windows.h"
#include "main_pump.h"
#include "stdout_capture.h"
#include "test_files.h"
#include "user_store_test_keys.h"
#include "web_fakes.h"

namespace {

using json = nlohmann::json;
using testsupport::StdoutCapture;

// The token has 25 characters. The masked form keeps the first four and the last four, so a log
// line shows it as "tok-", 17 asterisks and "cdef". The leak checks look for the full text only.
const std::string kToken = "tok-page-0123456789abcdef";
// Differs from kToken, so a test can tell whether the stored user was really updated or merely
// left alone.
const std::string kOldToken = "tok-stored-aaaabbbbccccdddd";

// Matches a part of a line, so expectations need not know what a line carries around the text they
// look for. An empty list gives false, so a negative check also passes when nothing was printed.
bool AnyContains(const std::vector<std::string>& lines, const std::string& part)
{
    for (const auto& l : lines) {
        if (l.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Counts lines, not occurrences: a line that holds the text twice still adds one. Tests use it
// where one bad element must give exactly one warning.
int CountContaining(const std::vector<std::string>& lines, const std::string& part)
{
    int n = 0;
    for (const auto& l : lines) {
        n += l.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

// The messages the page received, as their JSON (read back from the scripts).
std::vector<json> PageMessages(const testsupport::RecordingScriptTarget& target)
{
    // One entry per script in sending order, so tests can compare positions and the total number
    // of answers.
    std::vector<json> out;
    const std::string prefix = "window.receiveNativeMessage('";
    for (const auto& script : target.scripts) {
        EXPECT_EQ(script.rfind(prefix, 0), 0u) << script;
        // The 2 is the closing quote and parenthesis after the literal. The rest is parsed as it
        // stands, without undoing script escapes, so this works only for messages whose JSON needs
        // none. ScriptMessage below handles the others.
        out.push_back(json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2)));
    }
    return out;
}

// Wires one handler to fakes that record and to real stores. The window factory writes into the
// communicator's own call list, so a single comparison of comm_->calls also proves the order
// between communicator calls and window actions.
class DeviceMessages : public ::testing::Test {
protected:
    void SetUp() override
    {
        FileLogger::shared();
        sender_->setTarget(page_);
        // Takes the address of comm_->calls. Tests may clear that vector between steps, but comm_
        // must stay the same object for window actions to keep landing in it.
        factory_ = std::make_shared<testsupport::FakeDeviceWindowFactory>(&comm_->calls, &registry_);
        windows_ = std::make_unique<WindowManager>(registry_, factory_);
        // The image server is only built here, not started. The preview test starts it itself
        // after it has put a port into the settings.
        image_ = std::make_unique<LocalImageServer>(settings_, LocalImageServer::Options{});
        // The handler gets plain pointers to the window manager, user tool and image server, so
        // those must exist before this line and outlive the handler.
        cloud_ = std::make_unique<CloudphoneMessageHandler>(CloudphoneMessageHandler::Services{
            comm_, windows_.get(), settings_, &users_, image_.get(), sender_});
    }

    // Sends one page message and returns the lines printed for it. Capture spans both the call and
    // the queue pump, so output from work posted to the main queue is included, and that work has
    // run by the time a test looks at the recorders.
    std::vector<std::string> Run(Web2NativeMessageHandler& handler, const std::string& type, const json& data)
    {
        StdoutCapture out;
        handler.handle(type, data);
        // Without this pump, completions posted by a handler or a fake would still be waiting, and
        // their answers would turn up in a later step or not at all.
        EXPECT_TRUE(PumpMainQueue());
        out.Stop();
        return out.Lines();
    }

    // Members are destroyed in reverse order. The temporary directory comes first so that it goes
    // last, after the store that writes into it, and cloud_ comes last so that it goes before the
    // objects it points to.
    testsupport::TempDir dir_;
    std::shared_ptr<testsupport::RecordingCommunicator> comm_ = std::make_shared<testsupport::RecordingCommunicator>();
    std::shared_ptr<testsupport::RecordingSettings> settings_ = std::make_shared<testsupport::RecordingSettings>();
    std::shared_ptr<testsupport::RecordingScriptTarget> page_ = std::make_shared<testsupport::RecordingScriptTarget>();
    std::shared_ptr<WebMessageSender> sender_ = std::make_shared<WebMessageSender>();
    SecureStorageManager store_{userstoretest::Options(dir_.path().string())};
    NotificationCenter center_;
    PaskUserTool users_{store_, center_};
    DeviceWindowRegistry registry_;
    std::shared_ptr<testsupport::FakeDeviceWindowFactory> factory_;
    std::unique_ptr<WindowManager> windows_;
    std::unique_ptr<LocalImageServer> image_;
    std::unique_ptr<CloudphoneMessageHandler> cloud_;
};

// The token refresh must come before the first add. Of seven elements, 1, 3 and 7 are added, which
// shows that port 1, port 65535, a host name and an IPv6 address are accepted. Elements 2, 4, 5
// and 6 each give one warning and do not stop the loop.
TEST_F(DeviceMessages, AddCloudphoneSyncsTheTokenFirstAndSkipsBadElements)
{
    QorDomesticUser stored;
    stored.uid = "u1";
    stored.token = kOldToken;
    // Saved under the same file name the user tool uses, so the handler finds this user and can
    // replace its token.
    ASSERT_TRUE(store_.saveUser(stored, users_.userDataFile));
    int logins = 0;
    auto observation = center_.observe("user_login", [&](const Notification&) { ++logins; });
    const json data = {
        {"userInfo", {{"uid", "u1"}, {"token", kToken}}},
        {"deviceArr",
         json::array({{{"deviceid", 1}, {"ip", "10.0.0.1"}, {"port", 5555}},
                      {{"deviceid", 2}, {"ip", "10.0.0.2"}},                       // no port
                      {{"deviceid", 3}, {"ip", "host-3.example"}, {"port", 65535}},
                      {{"deviceid", 4}, {"ip", "10.0.0.4"}, {"port", 0}},           // out of range
                      {{"deviceid", 5}, {"ip", "10.0.0.5"}, {"port", 65536}},
                      {{"deviceid", 6}, {"ip", "a b;rm"}, {"port", 1}},             // no host name
                      {{"deviceid", 7}, {"ip", "::1"}, {"port", 1}}})},
    };
    const auto lines = Run(*cloud_, "add-cloundphone", data);
    EXPECT_EQ(comm_->calls, (std::vector<std::string>{
                                "refreshUserToken",
                                "add 1 10.0.0.1:5555 udp user=u1 token=" + kToken,
                                "add 3 host-3.example:65535 udp user=u1 token=" + kToken,
                                "add 7 ::1:1 udp user=u1 token=" + kToken,
                            }));
    EXPECT_EQ(store_.loadUser(users_.userDataFile)->token, kToken);
    EXPECT_EQ(logins, 0);  // a token update is no sign-in
    EXPECT_EQ(CountContaining(lines, "⚠️ add-cloundphone 设备参数不完整: "), 4);
    EXPECT_TRUE(AnyContains(lines, "add-cloundphone SDK add device 1: true"));
    EXPECT_FALSE(AnyContains(lines, kToken));
    EXPECT_TRUE(page_->scripts.empty());
}

// A missing local user costs only a warning: the refresh and the add still happen with the token
// from the message. A missing device array, in contrast, refuses the whole message before any
// communicator call.
TEST_F(DeviceMessages, AddCloudphoneWithoutStoredUserOrFields)
{
    auto lines = Run(*cloud_, "add-cloundphone",
                     {{"userInfo", {{"uid", "u1"}, {"token", kToken}}},
                      {"deviceArr", json::array({{{"deviceid", 1}, {"ip", "10.0.0.1"}, {"port", 5555}}})}});
    EXPECT_TRUE(AnyContains(lines, "⚠️ add-cloundphone 未找到本地用户数据，无法同步 token"));
    EXPECT_EQ(comm_->calls, (std::vector<std::string>{"refreshUserToken", "add 1 10.0.0.1:5555 udp user=u1 token=" + kToken}));
    comm_->calls.clear();
    lines = Run(*cloud_, "add-cloundphone", {{"userInfo", {{"uid", "u1"}, {"token", kToken}}}});
    EXPECT_TRUE(AnyContains(lines, "❌ add-cloundphone 参数不完整: "));
    // The refusal line prints details of the message, so it too must not show the token in full.
    EXPECT_FALSE(AnyContains(lines, kToken));
    EXPECT_TRUE(comm_->calls.empty());
}

TEST_F(DeviceMessages, CloudphoneOpenActivatesOpensOrLeavesAPlayingDevice)
{
    // The three flags describe the state before the message arrives. The call list and the line
    // are what the message must produce from that state.
    struct Case {
        const char* what;
        bool windowOpen;
        bool visible;
        bool playing;
        std::vector<std::string> calls;
        const char* line;
    };
    // A playing device without a window still prints the opening line but makes no window. A
    // visible window is raised and never made again.
    const std::vector<Case> cases = {
        {"nothing open", false, false, false, {"window.make 9 P9", "window.center 9", "window.show 9"}, "📱 打开云机: P9 (9)"},
        {"open and visible", true, true, false, {"window.bringToFront 9"}, "📱 云机已打开，已将窗口置于最前: P9 (9)"},
        {"playing, no window", false, false, true, {}, "📱 打开云机: P9 (9)"},
        // An ordered-out window is closed through its own path, so the device opens again.
        {"ordered out", true, false, false,
         {"window.close 9", "window.make 9 P9", "window.center 9", "window.show 9"}, "📱 打开云机: P9 (9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty registry and no playing devices, otherwise the window of
        // one case would decide the next one.
        windows_->closeAllWindows();
        comm_->playing.clear();
        if (c.windowOpen) {
            // The fake window exists only after this call, so its visibility has to be set
            // afterwards, on the newest entry of the factory's list.
            windows_->openWindow(9, "P9");
            factory_->made.back()->visible = c.visible;
        }
        if (c.playing) {
            comm_->playing.insert("9");
        }
        // Drops the calls made by the set-up above, such as the closing and opening of windows, so
        // the comparison covers the message alone.
        comm_->calls.clear();
        const auto lines = Run(*cloud_, "cloudphone-open",
                               {{"deviceid", 9}, {"devicename", "P9"}, {"auth_params", "sig=" + kToken},
                                {"userInfo", {{"uid", "u1"}, {"token", kToken}}}});
        EXPECT_EQ(comm_->calls, c.calls);
        EXPECT_TRUE(AnyContains(lines, c.line));
        EXPECT_TRUE(AnyContains(lines, "  认证参数: "));
        EXPECT_TRUE(AnyContains(lines, "  用户信息: "));
        EXPECT_FALSE(AnyContains(lines, kToken));
    }
    comm_->calls.clear();
    // The id is text here, and this message accepts only a number. Batch control is more lenient
    // and takes text ids as well.
    const auto lines = Run(*cloud_, "cloudphone-open", {{"deviceid", "9"}, {"devicename", "P9"}});
    EXPECT_TRUE(AnyContains(lines, "❌ 云机参数不完整"));
    EXPECT_TRUE(comm_->calls.empty());
}

// Four elements are announced, but only 1 and 3 open: 2 is already playing, and the nameless-id
// element yields one warning. Both are passed over without ending the loop, so C still opens after
// them.
TEST_F(DeviceMessages, MoreCloudphoneOpenSkipsPlayingDevicesAndGoesOn)
{
    comm_->playing.insert("2");
    const auto lines = Run(*cloud_, "more-cloudphone-open",
                           {{"isSort", true},
                            {"userInfo", {{"uid", "u7"}, {"token", kToken}}},
                            {"deviceArr", json::array({{{"deviceid", 1}, {"devicename", "A"}},
                                                       {{"deviceid", 2}, {"devicename", "B"}},
                                                       {{"devicename", "nameless"}},
                                                       {{"deviceid", 3}, {"devicename", "C"}}})}});
    EXPECT_EQ(comm_->calls, (std::vector<std::string>{"window.make 1 A", "window.center 1", "window.show 1",
                                                      "window.make 3 C", "window.center 3", "window.show 3"}));
    EXPECT_TRUE(AnyContains(lines, "📱 批量打开云机: 4 台, 是否排列: true"));
    EXPECT_TRUE(AnyContains(lines, "  用户: u7"));
    EXPECT_EQ(CountContaining(lines, "❌ 云机参数不完整"), 1);
    // An empty array counts as incomplete parameters, not as a batch of zero devices.
    EXPECT_TRUE(AnyContains(Run(*cloud_, "more-cloudphone-open", {{"deviceArr", json::array()}}), "❌ 批量打开云机参数不完整"));
}

// Input sync is stopped before any window closes, in both the selective and the full variant. The
// selective one closes 3 and 7 and leaves 8, which is why the later full close has only window 8
// to act on.
TEST_F(DeviceMessages, CloseAllAndSelected)
{
    for (int id : {3, 7, 8}) {
        windows_->openWindow(id, "d");
    }
    comm_->calls.clear();
    auto lines = Run(*cloud_, "close-select-cloudphone", {{"deviceArr", {3, 7}}});
    EXPECT_EQ(comm_->calls, (std::vector<std::string>{"stopInputSync", "window.close 3", "window.close 7"}));
    EXPECT_TRUE(AnyContains(lines, "❌ 关闭指定云机: [3, 7]"));
    comm_->calls.clear();
    // Without a device array this message is a silent no-op: it prints nothing and does not even
    // stop input sync.
    lines = Run(*cloud_, "close-select-cloudphone", json::object());
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(comm_->calls.empty());
    lines = Run(*cloud_, "close-all-cloudphone", json::object());
    EXPECT_EQ(comm_->calls, (std::vector<std::string>{"stopInputSync", "window.close 8"}));
    EXPECT_TRUE(windows_->windows().empty());
    comm_->calls.clear();
    Run(*cloud_, "request-delete-cloundphone", {{"deviceArr", {4, 5}}});
    // One text id among the numbers refuses the whole list. The combined expectation holds a
    // single removal of 4, so the valid 4 in this second message was not removed again.
    Run(*cloud_, "request-delete-cloundphone", {{"deviceArr", {4, "5"}}});
    EXPECT_EQ(comm_->calls, (std::vector<std::string>{"remove 4", "remove 5"}));
}

// With "paste-all" the first text goes to every device, so three devices get one byte each and
// "BB" is unused. With "paste" text and device are paired by position and pairing ends with the
// shorter list: device 1 gets 1 byte, device 2 gets 2, device 3 nothing.
TEST_F(DeviceMessages, PasteAllAgainstPairwise)
{
    const json devices = json::array({{{"id", 1}}, {{"id", 2}}, {{"id", 3}}});
    Run(*cloud_, "request-paste-to-cloudphone", {{"content", {"A", "BB"}}, {"deviceArr", devices}, {"type", "paste-all"}});
    EXPECT_EQ(comm_->calls, (std::vector<std::string>{"copyTextToPasteboard 1 1 bytes", "copyTextToPasteboard 2 1 bytes",
                                                      "copyTextToPasteboard 3 1 bytes"}));
    comm_->calls.clear();
    Run(*cloud_, "request-paste-to-cloudphone", {{"content", {"A", "BB"}}, {"deviceArr", devices}, {"type", "paste"}});
    EXPECT_EQ(comm_->calls, (std::vector<std::string>{"copyTextToPasteboard 1 1 bytes", "copyTextToPasteboard 2 2 bytes"}));
    comm_->calls.clear();
    // The second content element is a number. That refuses the message as a whole, although the
    // first element alone would be enough for "paste-all", and the refusal must not print that
    // first text in full.
    const auto lines = Run(*cloud_, "request-paste-to-cloudphone",
                           {{"content", {kToken, 5}}, {"deviceArr", devices}, {"type", "paste-all"}});
    EXPECT_TRUE(comm_->calls.empty());
    EXPECT_TRUE(AnyContains(lines, "粘贴到云机参数不完整"));
    EXPECT_FALSE(AnyContains(lines, kToken));
}

// An absent setting behaves like "on"; only "off" keeps the other windows. The order matters too:
// sync starts first, then the group's windows close, then the main device's window opens.
TEST_F(DeviceMessages, BatchControlClosesOtherWindowsUnlessTurnedOff)
{
    struct Case {
        std::optional<std::string> closeOthers;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {std::nullopt,
         {"startInputSync 12 2", "window.close 5", "window.close 6", "window.make 12 Main", "window.center 12",
          "window.show 12"}},
        {"on",
         {"startInputSync 12 2", "window.close 5", "window.close 6", "window.make 12 Main", "window.center 12",
          "window.show 12"}},
        {"off", {"startInputSync 12 2", "window.make 12 Main", "window.center 12", "window.show 12"}},
    };
    // All three cases start with windows for 0, 5 and 6. Closing reaches only the devices of the
    // group, so the window with id 0 appears in no expected list.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.closeOthers.value_or("absent"));
        windows_->closeAllWindows();
        settings_->values.clear();
        if (c.closeOthers) {
            settings_->values["sync-ctl-close-other-devices"] = *c.closeOthers;
        }
        windows_->newWindow();  // device 0 stays
        windows_->openWindow(5, "five");
        windows_->openWindow(6, "six");
        comm_->calls.clear();
        // The group mixes accepted spellings: "+5" under deviceId and the number 6 under id. The
        // third element has neither key and is left out, so the recorded group size is 2, not 3.
        Run(*cloud_, "batch-control",
            {{"mainDevice", {{"deviceId", "+12"}, {"deviceName", "Main"}}},
             {"deviceArr", json::array({{{"deviceId", "+5"}}, {{"id", 6}}, {{"other", 1}}})}});
        EXPECT_EQ(comm_->calls, c.calls);
    }
}

TEST_F(DeviceMessages, BatchControlGivesCanonicalIdsAndRefusesBadMainIds)
{
    // The recording line names only the group's size; the group itself is checked here.
    struct Capture : testsupport::RecordingCommunicator {
        // Replaces the one-line record with one line per member, so the exact text of each id
        // passed on can be compared.
        void startInputSync(const std::string& main, const std::vector<std::string>& group) override
        {
            calls.push_back("startInputSync " + main);
            for (const auto& g : group) {
                calls.push_back("  member " + g);
            }
        }
    };
    auto capture = std::make_shared<Capture>();
    // cloud_ is bound to comm_, so a second handler is needed for the capturing communicator. The
    // window factory still writes into comm_->calls, which leaves capture->calls with communicator
    // calls alone.
    CloudphoneMessageHandler handler({capture, windows_.get(), settings_, &users_, image_.get(), sender_});
    settings_->values["sync-ctl-close-other-devices"] = "off";
    capture->playing.insert("12");
    // Ids are normalised to plain decimal text before they are passed on: "+12" becomes "12",
    // "+007" becomes "7" and the number 8 becomes "8". The all-lowercase key "deviceid" is
    // accepted here too.
    Run(handler, "batch-control",
        {{"mainDevice", {{"deviceid", "+12"}}}, {"deviceArr", json::array({{{"deviceid", "+007"}}, {{"id", 8}}})}});
    EXPECT_EQ(capture->calls, (std::vector<std::string>{"startInputSync 12", "  member 7", "  member 8"}));
    // Zero, a negative number, trailing letters, empty text, a boolean and a fraction. Each must
    // end in the incomplete-parameters line with no sync started.
    for (const json& main : {json{{"deviceId", 0}}, json{{"deviceId", -3}}, json{{"deviceId", "12a"}}, json{{"deviceId", ""}},
                             json{{"deviceId", true}}, json{{"deviceId", 12.5}}}) {
        capture->calls.clear();
        const auto lines = Run(handler, "batch-control", {{"mainDevice", main}, {"deviceArr", json::array()}});
        EXPECT_TRUE(capture->calls.empty()) << main;
        EXPECT_TRUE(AnyContains(lines, "❌ 批量输入同步参数不完整: ")) << main;
    }
}

// 0 and 1 switch the running sync off and on, and 2 stops it. The number 3 and the text "1" must
// leave no call, so five messages give three entries.
TEST_F(DeviceMessages, BatchControlStatus)
{
    for (const json& status : {json(0), json(1), json(2), json(3), json("1")}) {
        Run(*cloud_, "batch-control-status", {{"status", status}});
    }
    EXPECT_EQ(comm_->calls, (std::vector<std::string>{"setInputSyncEnabled 0", "setInputSyncEnabled 1", "stopInputSync"}));
}

TEST_F(DeviceMessages, PreviewIsStoredAnsweredAndServedOverLoopback)
{
    // A port of the system's choosing, reused as the saved one.
    {
        // Binding to port 0 lets the system pick a free port. The enclosing block ends the probe's
        // life and frees the port before the image server tries to listen on it.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        settings_->values["screenshotHttpPort"] = std::to_string(probe.serverPort());
    }
    image_->start();
    ASSERT_TRUE(image_->isListening());

    // Stands in for the device side with three outcomes chosen by id: 7 delivers a picture, 8
    // delivers a result without one, and anything else fails with an error text.
    struct Snapshots : testsupport::RecordingCommunicator {
        void captureSnapshot(const std::string& id, const SnapshotOptions& options,
                             std::function<void(std::optional<SnapshotInfo>, std::optional<std::string>)> completion) override
        {
            // Size, quality and format go into the record, so the test can see that the quality of
            // 60 from the page reaches the device together with a size of 720 by 1280 that the
            // page never sent.
            calls.push_back("captureSnapshot " + id + " " + std::to_string(static_cast<int>(options.size.width)) + "x" +
                            std::to_string(static_cast<int>(options.size.height)) + " q" +
                            std::to_string(options.quality) + " f" + std::to_string(static_cast<int>(options.format)));
            std::optional<SnapshotInfo> info;
            std::optional<std::string> error;
            if (id == "7") {
                // Twelve bytes of RIFF and WEBP header plus two bytes of content make 14, the
                // length the HTTP reply must announce later.
                info = SnapshotInfo{options, std::vector<uint8_t>{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 1, 2}, 1, 0};
            } else if (id == "8") {
                info = SnapshotInfo{options, std::nullopt, 3, 0};  // no picture
            } else {
                error = "设备不存在。";
            }
            // The completion is posted, not called inline, so it runs after handle() has returned,
            // during the pump in Run. The lambda copies its values because the locals here are
            // gone by then.
            platform::MainExecutor::Post([completion, info, error] { completion(info, error); });
        }
    };
    auto snaps = std::make_shared<Snapshots>();
    CloudphoneMessageHandler handler({snaps, windows_.get(), settings_, &users_, image_.get(), sender_});
    // The element without an id is skipped, so three captures are made. Only two are answered: the
    // failure of device 9 is logged and the page hears nothing of it.
    const auto lines = Run(handler, "batch-request-preview",
                           {{"quality", 60}, {"deviceArr", json::array({{{"deviceid", 7}}, {{"name", "x"}}, {{"deviceid", 8}},
                                                                        {{"deviceid", 9}}})}});
    EXPECT_EQ(snaps->calls, (std::vector<std::string>{"captureSnapshot 7 720x1280 q60 f1", "captureSnapshot 8 720x1280 q60 f1",
                                                      "captureSnapshot 9 720x1280 q60 f1"}));
    const auto page = PageMessages(*page_);
    ASSERT_EQ(page.size(), 2u);
    // The third value of the snapshot, 1, reaches the page as a rotation of 90. Device 8 carries a
    // 3 in that place but has no picture, and its answer says 0.
    EXPECT_EQ(page[0], json::parse(R"({"type":"batch-response-preview","data":{"deviceId":7,"rotation":90}})"));
    EXPECT_EQ(page[1], json::parse(R"({"type":"batch-response-preview","data":{"deviceId":8,"rotation":0}})"));
    EXPECT_TRUE(AnyContains(lines, "预览图： deviceID：9 error:"));

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, image_->port());
    ASSERT_TRUE(socket.waitForConnected(2000));
    const std::string host = "127.0.0.1:" + std::to_string(image_->port());
    socket.write(QByteArray::fromStdString("GET /screenshot?deviceId=7 HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    QByteArray reply;
    // Collects the reply piece by piece, since one read may hold only part of it. The loop ends
    // when the connection closes or when two seconds pass without data.
    while (socket.waitForReadyRead(2000)) {
        reply += socket.readAll();
    }
    const std::string text = reply.toStdString();
    EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\nContent-Type: image/webp\r\nContent-Length: 14\r\n", 0), 0u) << text;
    // The length is given explicitly because the content has zero bytes inside. Built from the
    // literal alone, the string would end after "RIFF" and the comparison would cover 4 bytes, not
    // 14.
    EXPECT_EQ(text.substr(text.size() - 14), std::string("RIFF\0\0\0\0WEBP\x01\x02", 14));

    // The quality is required: the same kind of request without it is refused, even though device
    // 7 could deliver a picture.
    const auto missing = Run(handler, "batch-request-preview", {{"deviceArr", json::array({{{"deviceid", 7}}})}});
    EXPECT_TRUE(AnyContains(missing, "❌ 预览图 参数不完整 "));
}

// Messages that at most print a line. The two checks at the end cover all of them together: no
// communicator call and no answer to the page, for complete and incomplete data alike.
TEST_F(DeviceMessages, SmallBranches)
{
    auto lines = Run(*cloud_, "local-preview-path", json::object());
    EXPECT_TRUE(AnyContains(lines, "❌ localPreviewPath 参数不完整"));
    EXPECT_TRUE(Run(*cloud_, "local-preview-path", {{"path", "/x"}}).empty());
    lines = Run(*cloud_, "cloudphone-open-at-exist", {{"oldDeviceId", 1}, {"deviceid", 2}});
    EXPECT_TRUE(AnyContains(lines, "📱 在已有窗口打开云机: 旧设备1 -> 新设备2"));
    lines = Run(*cloud_, "cloudphone-open-at-exist", {{"oldDeviceId", 1}});
    EXPECT_TRUE(AnyContains(lines, "❌ 云机参数不完整"));
    Run(*cloud_, "updata-token", {{"token", kToken}, {"deviceArr", {1}}});
    EXPECT_TRUE(comm_->calls.empty());
    EXPECT_TRUE(page_->scripts.empty());
}

// Adds the setting handler and a language manager to the base fixture. The same recorders are
// used, so a test can compare setting writes, communicator calls and page answers of one message.
class SettingMessages : public DeviceMessages {
protected:
    // The base set-up has to run first, because it connects the sender to the page that the
    // handler created below answers through.
    void SetUp() override
    {
        DeviceMessages::SetUp();
        LogRedactor::rememberedSecrets().clear();  // the secrets a test's records teach are its own
        // The language file lies in the temporary directory and the preferred languages come from
        // a fixed list, so the result does not depend on the machine that runs the tests.
        language_ = std::make_unique<LanguageManager>(
            std::make_shared<UserDefaults>((dir_.path() / "lang.ini").string()),
            [] { return std::vector<std::string>{"zh-Hans"}; }, LanguageManager::loadResourceTable, center_);
        handler_ = std::make_unique<SettingMessageHandler>(
            SettingMessageHandler::Services{settings_, comm_, sender_, &users_, language_.get(), &center_});
    }
    // Declared before the handler, which keeps a plain pointer to it, so that the handler is
    // destroyed first.
    std::unique_ptr<LanguageManager> language_;
    std::unique_ptr<SettingMessageHandler> handler_;
};

// Which kinds of value each key accepts, seen through the writes to the settings. Accepted arrays
// and objects are written as compact JSON text, so {1, 2} under sync-time becomes "[1,2]", while
// the number 300 is dropped and the text "300" is kept.
TEST_F(SettingMessages, ValueKindMatrix)
{
    struct Case {
        std::string key;
        json value;  // null: no "value" member
        std::vector<std::string> stores;
    };
    // An absent value is still a write for toolbar-order: it stores empty text. The login text
    // that is no JSON is stored unchanged but applies no user, which the check for an empty
    // communicator list confirms.
    const std::vector<Case> cases = {
        {"toolbar-order", nullptr, {"set toolbar-order="}},
        {"sync-time", 300, {}},
        {"sync-time", "300", {"set sync-time=300"}},
        {"sync-time", {1, 2}, {"set sync-time=[1,2]"}},
        {"close-panel", {{"a", 1}}, {"set close-panel={\"a\":1}"}},
        {"close-panel", true, {}},
        {"cloudphone-muted", true, {}},
        {"cloudphone-muted", "off", {"set cloudphone-muted=off"}},
        {"summarized-mode", "on", {"set summarized-mode=on"}},
        {"cloudphone-size", {1}, {}},
        {"standby-mode", 1, {}},
        {"toolbar-order", {1}, {}},
        {"frontend-qorSdkLoginInfo", "not json", {"set frontend-qorSdkLoginInfo=not json"}},
        // Keys the native side owns, and web versions that are no version name.
        {"screenshotHttpPort", "1", {}},
        {"AppLanguage", "en", {}},
        {"mac-address", "00:11:22:33:44:55", {}},
        {"web-version", "../../x", {}},
        {"web-version", "v1.2", {}},
        {"web-version", "1.2.", {}},
        {"web-version", 3, {}},
        {"web-version", "1.2.300", {"set web-version=1.2.300"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " " + c.value.dump());
        settings_->calls.clear();
        json data = {{"key", c.key}};
        // Null in the table means that the member is left out altogether. Sending an explicit null
        // would be a different message.
        if (!c.value.is_null()) {
            data["value"] = c.value;
        }
        Run(*handler_, "set", data);
        EXPECT_EQ(settings_->calls, c.stores);
        EXPECT_TRUE(comm_->calls.empty());
    }
}

// A boolean gives exactly two lines, so the count proves that the extra muted line is missing.
// With text that line appears.
TEST_F(SettingMessages, MutedPrintsItsLineOnlyForText)
{
    auto lines = Run(*handler_, "set", {{"key", "cloudphone-muted"}, {"value", false}});
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_TRUE(AnyContains(lines, "⚙️ 设置: cloudphone-muted = false"));
    lines = Run(*handler_, "set", {{"key", "cloudphone-muted"}, {"value", "on"}});
    EXPECT_TRUE(AnyContains(lines, "  静音设置: on"));
}

// A login record first closes devices that are not playing, then saves and announces the user,
// then refreshes the token. The observer writes into the communicator's list so that the
// notification takes its place in that order.
TEST_F(SettingMessages, LoginRecordsApplyTheUserInOrder)
{
    auto observation = center_.observe("user_login", [&](const Notification&) {
        comm_->calls.push_back("user_login");
    });
    const json user = {{"uid", "u9"}, {"token", kToken}};
    auto lines = Run(*handler_, "set", {{"key", "frontend-new-login-info"}, {"value", user}});
    EXPECT_EQ(comm_->calls, (std::vector<std::string>{"closeAllDevicesIfNotPlaying", "user_login", "refreshUserToken"}));
    EXPECT_TRUE(settings_->calls.empty());  // an object is applied, not stored
    EXPECT_EQ(store_.loadUser(users_.userDataFile)->uid, "u9");
    EXPECT_FALSE(AnyContains(lines, kToken));

    // The same user arrives again, this time as JSON text under the other key. The full sequence
    // runs once more although the uid has not changed, and the text is also stored as it came.
    comm_->calls.clear();
    lines = Run(*handler_, "set", {{"key", "frontend-qorSdkLoginInfo"}, {"value", user.dump()}});
    EXPECT_EQ(comm_->calls, (std::vector<std::string>{"closeAllDevicesIfNotPlaying", "user_login", "refreshUserToken"}));
    EXPECT_EQ(settings_->values["frontend-qorSdkLoginInfo"], user.dump());
    EXPECT_FALSE(AnyContains(lines, kToken));

    // A number is neither a record nor JSON text: the value is reported as malformed, and no
    // device is closed and no user announced.
    comm_->calls.clear();
    lines = Run(*handler_, "set", {{"key", "frontend-new-login-info"}, {"value", 42}});
    EXPECT_TRUE(comm_->calls.empty());
    EXPECT_TRUE(AnyContains(lines, "⚠️ SDK 登录信息设置值格式错误: "));
}

// The members of a login record handed over as JSON text - stored by "set", or read back by
// "mac-get" from what was stored before - are masked on their own wherever they show up later.
TEST_F(SettingMessages, LoginRecordTextsHaveTheirMembersMaskedLater)
{
    // Two ways for a record to pass through the handler. The same masking check runs after each of
    // them.
    struct Case {
        std::string name;
        std::function<void(const std::string& record)> hand;
    };
    // The second way puts the record straight into the settings, as if stored earlier, so reading
    // it back is the only chance to learn its members.
    const std::vector<Case> cases = {
        {"set", [&](const std::string& r) { Run(*handler_, "set", {{"key", "frontend-new-login-info"}, {"value", r}}); }},
        {"mac-get",
         [&](const std::string& r) {
             settings_->values["frontend-qorSdkLoginInfo"] = r;
             Run(*handler_, "mac-get", {{"key", "frontend-qorSdkLoginInfo"}, {"requestid", "r-login"}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name is part of both secrets. Values shared between the cases would let the
        // second one pass on what the first had already taught the redactor.
        const std::string password = "pw-" + c.name + "-0123456789";
        const std::string token = "tk-" + c.name + "-0123456789abcdef";
        // No "uid": stored, never applied.
        c.hand(json{{"uname", "someone"}, {"password", password}, {"token", token}}.dump());
        // The text has no key names around the values, so they can be masked only because they
        // were remembered. The password is covered fully. The token keeps four characters at each
        // end: in the "set" case it has 23 characters, so 15 become asterisks.
        EXPECT_EQ(LogRedactor::redactText(password + " " + token),
                  std::string(password.size(), '*') + " " + token.substr(0, 4) + std::string(token.size() - 8, '*') +
                      token.substr(token.size() - 4));
    }
    EXPECT_TRUE(comm_->calls.empty());
}

// Text under standby-mode is stored and posted with the whole original message as its data. The
// number 1 is ignored, so exactly one notification arrives.
TEST_F(SettingMessages, StandbyModeAndLocale)
{
    std::vector<json> posted;
    auto standby = center_.observe("standby-mode", [&](const Notification& n) { posted.push_back(n.userInfo); });
    int languageChanges = 0;
    auto changed = center_.observe("languageDidChange", [&](const Notification&) { ++languageChanges; });
    Run(*handler_, "set", {{"key", "standby-mode"}, {"value", "on"}});
    Run(*handler_, "set", {{"key", "standby-mode"}, {"value", 1}});
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], json::parse(R"({"type":"set","data":{"key":"standby-mode","value":"on"}})"));
    EXPECT_EQ(settings_->values["standby-mode"], "on");

    // One switch, one announcement (every open window relabels itself on each).
    Run(*handler_, "set", {{"key", "frontend-sys-locale"}, {"value", "ja"}});
    EXPECT_EQ(language_->currentLanguage(), LanguageManager::Language::japanese);
    EXPECT_EQ(settings_->values["frontend-sys-locale"], "ja");
    EXPECT_EQ(languageChanges, 1);
    // An unknown locale falls back to English, not to the preferred zh-Hans and not to the
    // Japanese set before. The setting still keeps the text the page sent.
    Run(*handler_, "set", {{"key", "frontend-sys-locale"}, {"value", "xx-unknown"}});
    EXPECT_EQ(language_->currentLanguage(), LanguageManager::Language::english);
    EXPECT_EQ(settings_->values["frontend-sys-locale"], "xx-unknown");
    EXPECT_EQ(languageChanges, 2);
}

// An empty stored text is a value and is answered with "". A key that was never written gives a
// log line and no answer, and the same goes for requests without a key or a requestid. That leaves
// two messages for the page.
TEST_F(SettingMessages, MacGetAnswersStoredValuesOnly)
{
    Run(*handler_, "set", {{"key", "toolbar-order"}, {"value", "a,b"}});
    Run(*handler_, "mac-get", {{"key", "toolbar-order"}, {"requestid", "r1"}});
    settings_->values["empty"] = "";
    Run(*handler_, "mac-get", {{"key", "empty"}, {"requestid", "r2"}});
    auto lines = Run(*handler_, "mac-get", {{"key", "never-written"}, {"requestid", "r3"}});
    EXPECT_TRUE(AnyContains(lines, "🔍 获取不到设置信息: "));
    EXPECT_TRUE(AnyContains(Run(*handler_, "mac-get", {{"requestid", "r4"}}), "❌ 获取参数key不完整"));
    EXPECT_TRUE(AnyContains(Run(*handler_, "mac-get", {{"key", "toolbar-order"}}), "❌ 获取参数requestid不完整"));
    EXPECT_TRUE(AnyContains(Run(*handler_, "set", {{"value", "x"}}), "❌ 设置参数不完整 "));
    const auto page = PageMessages(*page_);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0], json::parse(R"({"type":"response-mac-get","data":{"requestid":"r1","value":"a,b"}})"));
    EXPECT_EQ(page[1], json::parse(R"({"type":"response-mac-get","data":{"requestid":"r2","value":""}})"));
}

// A script's message as the page's engine reads the literal (the escapes undone).
json ScriptMessage(const std::string& script)
{
    // Needed where a value is itself JSON text: its quotes are escaped inside the outer message,
    // and those backslashes are escaped again for the script literal.
    const std::string prefix = "window.receiveNativeMessage('";
    EXPECT_EQ(script.rfind(prefix, 0), 0u) << script;
    const std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - 2);
    std::string text;
    for (size_t i = 0; i < literal.size(); ++i) {
        // A backslash takes the next character with it: n and r turn into line breaks, and others
        // stand for themselves, so two backslashes become one. A backslash at the very end has no
        // partner and is kept.
        if (literal[i] == '\\' && i + 1 < literal.size()) {
            const char next = literal[++i];
            text += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            text += literal[i];
        }
    }
    return json::parse(text);
}

// The stored login list as the page reads it at every start, and a bare user token: the page gets
// them whole, the log only masked (the device names stay readable).
TEST_F(SettingMessages, SecretsInSettingValuesNeverReachTheLog)
{
    const std::string password = "pass-word-0123456789-secret";
    // The list holds two secrets and one harmless device name. The name must stay readable in the
    // log, which shows that the value is masked in places and not dropped whole.
    const std::string list = json{{"uid", "u1"}, {"token", kToken}, {"password", password},
                                  {"devices", json::array({{{"deviceid", 1}, {"devicename", "phone one"}}})}}.dump();
    // Written directly into the settings, not through "set", so the request below is the first
    // time the handler sees these secrets.
    settings_->values["frontend-new-login-list"] = list;
    auto lines = Run(*handler_, "mac-get", {{"key", "frontend-new-login-list"}, {"requestid", "r1"}});
    ASSERT_EQ(page_->scripts.size(), 1u);
    // Masking applies to the log only. The page must get the stored text unchanged, character for
    // character.
    EXPECT_EQ(ScriptMessage(page_->scripts[0])["data"]["value"], list);
    EXPECT_TRUE(AnyContains(lines, "📤 发送消息到 Web: response-mac-get"));
    EXPECT_TRUE(AnyContains(lines, "phone one"));
    EXPECT_TRUE(AnyContains(lines, "tok-*****************cdef"));
    EXPECT_FALSE(AnyContains(lines, kToken));
    EXPECT_FALSE(AnyContains(lines, password));

    const std::string userToken = "user-token-9876543210-zyxw";
    lines = Run(*handler_, "set", {{"key", "login-usertoken"}, {"value", userToken}});
    EXPECT_EQ(settings_->values["login-usertoken"], userToken);
    // The user token has 26 characters, so 18 asterisks stand between the four kept at each end.
    EXPECT_TRUE(AnyContains(lines, "⚙️ 设置: login-usertoken = user******************zyxw"));
    EXPECT_FALSE(AnyContains(lines, userToken));
    // Read back under its key, and a token written before this run, unseen so far.
    lines = Run(*handler_, "mac-get", {{"key", "login-usertoken"}, {"requestid", "r2"}});
    EXPECT_FALSE(AnyContains(lines, userToken));
    // Removes the earlier scripts, above all the nested list whose escapes PageMessages cannot
    // read, and leaves just the next answer to be counted.
    page_->scripts.clear();
    const std::string earlier = "earlier-token-0123456789-abcd";
    // This token has passed through no message yet, so remembering alone cannot mask it. The
    // answer must be masked because of the key it was read from.
    settings_->values["login-usertoken"] = earlier;
    lines = Run(*handler_, "mac-get", {{"key", "login-usertoken"}, {"requestid", "r3"}});
    const auto page = PageMessages(*page_);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]["data"]["value"], earlier);
    EXPECT_TRUE(AnyContains(lines, "response-mac-get"));
    EXPECT_FALSE(AnyContains(lines, earlier));
}

class InstallMessages : public DeviceMessages {
protected:
    void SetUp() override
    {
        DeviceMessages::SetUp();
        handler_ = std::make_unique<InstallMessageHandler>(comm_, sender_);
    }
    // Builds an item that is valid by default. Members in extra replace those of the same name, so
    // each test line shows only what differs. The request id follows the device id, for instance
    // "t3" for 3.
    json Item(int64_t id, json extra = json::object())
    {
        json item = {{"deviceId", id}, {"type", 1}, {"url", "http://files.example/app.apk"}, {"requestId", "t" + std::to_string(id)}};
        item.update(extra);
        return item;
    }
    std::unique_ptr<InstallMessageHandler> handler_;
};

// The message data is checked before the device is looked up: 3 to 7 and 13 are not registered
// either, yet they get the invalid-parameters text. Items 10, 11 and 12 pass that check and fail
// for want of a device or a usable address. Thirteen items give twelve answers, because 8 is only
// logged.
TEST_F(InstallMessages, BatchItemsAndAnswersInOrder)
{
    comm_->devices = {"1", "2"};
    comm_->transferErrors["2"] = DeviceError{0, ""};  // a device error without a code
    const json list = json::array({
        Item(1, {{"filename", "a.apk"}, {"timeout_ms", 1500}}),
        Item(2),
        Item(3, {{"type", 2}}),
        Item(4, {{"timeout_ms", 0}}),
        Item(5, {{"timeout_ms", "10"}}),
        Item(6, {{"url", ""}}),
        Item(7, {{"requestId", ""}}),
        json{{"deviceId", 8}, {"type", 0}, {"requestId", "t8"}},  // no url: no answer at all
        Item(9, {{"ip", "10.1.1.9"}, {"port", 5555}}),
        Item(10, {{"ip", "10.1.1.10"}, {"port", 0}}),
        Item(11, {{"ip", "10.1.1.11"}, {"port", 70000}}),
        Item(12),
        Item(13, {{"type", -1}}),
    });
    bool answeredDuringCall = false;
    {
        // Run is not used here because the test has to look at the page between the call and the
        // pump. No answer may go out while handle() is still working.
        StdoutCapture out;
        handler_->handle("batch-request-install", {{"list", list}});
        answeredDuringCall = !page_->scripts.empty();
        ASSERT_TRUE(PumpMainQueue());
        out.Stop();
        EXPECT_EQ(CountContaining(out.Lines(), "批量安装条目参数不完整"), 1);
    }
    EXPECT_FALSE(answeredDuringCall);
    // Device 9 is unknown but brings an address, so it is added before its transfer starts. Its
    // port of 5555 is in range, while 0 and 70000 of items 10 and 11 lead to no add at all.
    EXPECT_EQ(comm_->calls,
              (std::vector<std::string>{
                  "transferFileEx 1 type=1 url=http://files.example/app.apk task=t1 file=a.apk timeout=1500",
                  "transferFileEx 2 type=1 url=http://files.example/app.apk task=t2 file=<none> timeout=<none>",
                  "add 9 10.1.1.9:5555 udp user=<none> token=<none>",
                  "transferFileEx 9 type=1 url=http://files.example/app.apk task=t9 file=<none> timeout=<none>",
              }));
    std::vector<std::string> answers;
    for (const auto& m : PageMessages(*page_)) {
        EXPECT_EQ(m["type"], "batch-response-install");
        EXPECT_FALSE(m.contains("deviceId"));
        const auto& d = m["data"];
        // One line per answer makes order and content comparable at once. The empty request id of
        // item 7 shows as two spaces in a row.
        answers.push_back(std::to_string(d["deviceId"].get<int64_t>()) + " " + d["requestId"].get<std::string>() + " " +
                          std::to_string(d["code"].get<int64_t>()) + " " + d["msg"].get<std::string>());
        EXPECT_EQ(d["url"], d["deviceId"] == 6 ? "" : "http://files.example/app.apk");
    }
    const std::string invalid = "-1 传输类型、任务 ID、URL 或超时时间无效";
    // Those known during the loop come first, in list order; device answers follow.
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "3 t3 " + invalid, "4 t4 " + invalid, "5 t5 " + invalid, "6 t6 " + invalid, "7  " + invalid,
                           "10 t10 -1 设备不存在。", "11 t11 -1 设备不存在。", "12 t12 -1 设备不存在。", "13 t13 " + invalid,
                           "1 t1 0 ", "2 t2 -1 ", "9 t9 0 ",
                       }));
}

// The add is attempted and refused, so no transfer call follows. The page gets the same
// device-not-found answer as for an item without an address.
TEST_F(InstallMessages, FailedRegistrationAnswersDeviceNotFound)
{
    comm_->refuseAdd.insert("9");
    Run(*handler_, "batch-request-install", {{"list", json::array({Item(9, {{"ip", "10.1.1.9"}, {"port", 5555}})})}});
    EXPECT_EQ(comm_->calls, (std::vector<std::string>{"add 9 10.1.1.9:5555 udp user=<none> token=<none>"}));
    const auto page = PageMessages(*page_);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]["data"]["code"], -1);
    EXPECT_EQ(page[0]["data"]["msg"], "设备不存在。");
    EXPECT_TRUE(AnyContains(Run(*handler_, "batch-request-install", json::object()), "批量安装参数不完整"));
}

// Five queries, four answers: the one without a request id is only logged. In each answer the
// status and the error are filled in separately, so both can be present.
TEST_F(InstallMessages, QueryAnswers)
{
    comm_->devices = {"1"};
    comm_->statuses["done"] = TransferFileStatus{4, 1200, 100.0, 3400};
    comm_->statuses["late"] = TransferFileStatus{2, 10, 37.5, 0};
    // This task has both a status and an error. The answer keeps the progress of 37.5 percent and
    // adds code 17 with its text, so an error does not wipe the status.
    comm_->queryErrors["late"] = DeviceError{17, "busy"};
    Run(*handler_, "query-transfile-task", {{"deviceId", 1}, {"requestId", "done"}});
    Run(*handler_, "query-transfile-task", {{"deviceId", 1}, {"requestId", "late"}});
    Run(*handler_, "query-transfile-task", {{"deviceId", 1}, {"requestId", "unknown"}});
    Run(*handler_, "query-transfile-task", {{"deviceId", 2}, {"requestId", "x"}});
    const auto lines = Run(*handler_, "query-transfile-task", {{"deviceId", 1}});
    EXPECT_TRUE(AnyContains(lines, "查询传输任务参数不完整"));
    const auto page = PageMessages(*page_);
    ASSERT_EQ(page.size(), 4u);
    EXPECT_EQ(page[0], json::parse(R"({"type":"response-query-transfile-task","data":{"deviceId":1,"requestId":"done",
        "state":4,"download_time":1200,"download_percent":100.0,"install_time":3400,"code":0,"msg":""}})"));
    EXPECT_EQ(page[1]["data"], json::parse(R"({"deviceId":1,"requestId":"late","state":2,"download_time":10,
        "download_percent":37.5,"install_time":0,"code":17,"msg":"busy"})"));
    // No status and no error is itself reported as a failure: the status members are zero and the
    // code is -1. An unregistered device gets the same zeros with a different text.
    EXPECT_EQ(page[2]["data"], json::parse(R"({"deviceId":1,"requestId":"unknown","state":0,"download_time":0,
        "download_percent":0.0,"install_time":0,"code":-1,"msg":"SDK 未返回任务状态"})"));
    EXPECT_EQ(page[3]["data"], json::parse(R"({"deviceId":2,"requestId":"x","state":0,"download_time":0,
        "download_percent":0.0,"install_time":0,"code":-1,"msg":"设备不存在。"})"));
}

// Tests the window manager without any message handler, so the factory logs into a list of its
// own. The registry is declared first because both the factory and the manager are built on it.
class WindowRegistry : public ::testing::Test {
protected:
    std::vector<std::string> log_;
    DeviceWindowRegistry registry_;
    std::shared_ptr<testsupport::FakeDeviceWindowFactory> factory_ =
        std::make_shared<testsupport::FakeDeviceWindowFactory>(&log_, &registry_);
    WindowManager manager_{registry_, factory_};

    // Device ids in registry order, with duplicates kept. Several windows can share id 0, so both
    // position and count matter.
    std::vector<int64_t> Ids()
    {
        std::vector<int64_t> ids;
        for (const auto& w : manager_.windows()) {
            ids.push_back(w->deviceID());
        }
        return ids;
    }
};

TEST_F(WindowRegistry, OpenActivateAndOrderedOutWindows)
{
    auto first = manager_.openWindow(4, "four");
    EXPECT_EQ(log_, (std::vector<std::string>{"window.make 4 four", "window.center 4", "window.show 4"}));
    factory_->made[0]->miniaturized = true;
    log_.clear();
    // A second open returns the existing controller and ignores the new name. A miniaturized
    // window is restored before it is brought to the front.
    EXPECT_EQ(manager_.openWindow(4, "other name"), first);
    EXPECT_EQ(log_, (std::vector<std::string>{"window.deminiaturize 4", "window.bringToFront 4"}));

    // Ordered out: closed through its own path and dropped; the same controller is returned.
    factory_->made[0]->visible = false;
    log_.clear();
    // This call only closes the hidden window and hands back the old controller, leaving the
    // registry empty. A further call is needed for a new window, whereas the cloudphone-open
    // message gets both done in one go.
    EXPECT_EQ(manager_.openWindow(4, "four"), first);
    EXPECT_EQ(log_, (std::vector<std::string>{"window.close 4"}));
    EXPECT_TRUE(factory_->made[0]->closed);
    EXPECT_TRUE(Ids().empty());
    log_.clear();
    EXPECT_NE(manager_.openWindow(4, "four"), first);
    EXPECT_EQ(log_.front(), "window.make 4 four");

    EXPECT_FALSE(manager_.activateWindow(99));
    // A controller that lost its window is not activatable and stays.
    factory_->made[1]->window = false;
    // A failed activation must not remove the entry, so a controller can be refused for activation
    // and still be listed.
    EXPECT_FALSE(manager_.activateWindow(4));
    EXPECT_EQ(Ids(), (std::vector<int64_t>{4}));
    // After the user closes it, opening makes a new one.
    factory_->made[1]->close();
    manager_.openWindow(4, "four");
    EXPECT_EQ(factory_->made.size(), 3u);
}

TEST_F(WindowRegistry, NewWindowsAndClosing)
{
    // Closing everything, or an empty list of ids, is allowed while no window is open.
    manager_.closeAllWindows();
    manager_.closeWindows({});
    EXPECT_TRUE(Ids().empty());
    // newWindow makes a window each time, even though both get id 0. openWindow, in contrast,
    // reuses an entry with the same id.
    auto a = manager_.newWindow();
    auto b = manager_.newWindow();
    manager_.openWindow(5, "five");
    EXPECT_EQ(Ids(), (std::vector<int64_t>{0, 0, 5}));
    EXPECT_EQ(factory_->made[0]->name(), "null");
    // Closing removes b, and appending puts it at the end, so the order becomes a, 5, b. With two
    // entries for id 0, a lookup must take the first one, which is a; the open call below returns
    // a for the same reason.
    b->close();
    registry_.append(b);  // b again, behind 5
    log_.clear();
    EXPECT_TRUE(manager_.activateWindow(0));
    EXPECT_EQ(log_, (std::vector<std::string>{"window.bringToFront 0"}));
    EXPECT_EQ(manager_.openWindow(0, "x"), a);
    // No window has id 7, so nothing changes. The ids show the order after the append, with the
    // two zeros on either side of 5.
    manager_.closeWindows({7});
    EXPECT_EQ(Ids(), (std::vector<int64_t>{0, 5, 0}));
    log_.clear();
    // Closing by id acts on all matches, not just the first, so both windows with id 0 go and 5
    // stays.
    manager_.closeWindows({0});
    EXPECT_EQ(log_, (std::vector<std::string>{"window.close 0", "window.close 0"}));
    EXPECT_EQ(Ids(), (std::vector<int64_t>{5}));
    manager_.closeAllWindows();
    EXPECT_TRUE(Ids().empty());
}

// Sends every listed shape to every listed message type of the three handlers. What the handlers
// do with the data is not compared; the only rule is that malformed page data never ends in an
// exception.
TEST_F(SettingMessages, OddShapesOfDataNeverThrow)
{
    InstallMessageHandler install(comm_, sender_);
    // A registered device and an open window with id 1 give the handlers something real to find
    // when an odd value happens to name device 1.
    comm_->devices = {"1"};
    windows_->openWindow(1, "one");
    // The shapes go from data that is no object, through members and elements of the wrong type,
    // to numbers at the limits. 1e300 and 18446744073709551615 do not fit a signed 64-bit integer,
    // the text "-9223372036854775808" is its smallest value, and the twenty nines overflow it.
    const std::vector<json> shapes = {
        nullptr, json::array({1, "a"}), "text", 3.5, json::object(),
        {{"deviceArr", "x"}, {"list", {nullptr, 1, "s", json::array()}}, {"mainDevice", json::array()}},
        {{"deviceArr", json::array({nullptr, 1, json::array()})}, {"content", json::array()}, {"type", 1}},
        {{"deviceArr", json::array({{{"deviceid", 1e300}, {"id", -1}, {"ip", 5}, {"port", 1.5}}})},
         {"userInfo", "u"}, {"quality", 1e20}, {"isSort", 1}},
        {{"list", json::array({{{"deviceId", 18446744073709551615ull}, {"type", 1}, {"url", "u"}, {"requestId", "r"},
                                {"timeout_ms", -5}}})},
         {"key", json::array()}, {"value", nullptr}, {"requestid", 1}},
        {{"mainDevice", {{"deviceId", "-9223372036854775808"}}}, {"deviceArr", json::array({{{"id", "99999999999999999999"}}})}},
    };
    std::vector<std::pair<Web2NativeMessageHandler*, std::vector<std::string>>> handlers = {
        {cloud_.get(),
         {"add-cloundphone", "request-delete-cloundphone", "cloudphone-open", "cloudphone-open-at-exist",
          "close-all-cloudphone", "close-select-cloudphone", "more-cloudphone-open", "batch-request-preview",
          "local-preview-path", "request-paste-to-cloudphone", "batch-control", "batch-control-status"}},
        {handler_.get(), {"set", "mac-get"}},
        {&install, {"batch-request-install", "query-transfile-task"}},
    };
    for (const auto& [handler, types] : handlers) {
        for (const auto& type : types) {
            for (const auto& data : shapes) {
                // Run also pumps the main queue, so work that a handler posts for later is covered
                // as well. State carries over from one message to the next, and the printed type
                // and data tell which combination failed.
                EXPECT_NO_THROW(Run(*handler, type, data)) << type << " " << data.dump();
            }
        }
    }
}

}  // namespace
