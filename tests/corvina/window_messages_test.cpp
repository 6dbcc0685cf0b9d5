// The window handler's messages and the upload flow, against recording fakes (no web engine): the
// page-facing answers are read back from what the sender was asked to send.
#include <filesystem>
#include <fstream>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

#include "AppInfo.h"
#include "NotificationCenter.h"
#include "NotificationNames.h"
#include "WebPackageScheme.h"
#include "WindowMessageHandler.h"
#include "main_pump.h"
#include "stdout_capture.h"
#include "test_files.h"
#include "web_fakes.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Keeps a copy of each message in the order of sending and drops the completion without calling
// it, so no test here sees behaviour that depends on a send having finished.
class RecordingSender : public WebMessageSender {
public:
    void send(const Native2WebMessage& message, Completion) override { sent.push_back(message); }
    // Returns copies, so a result taken before `sent.clear()` stays usable afterwards.
    std::vector<Native2WebMessage> of(const std::string& type) const
    {
        std::vector<Native2WebMessage> out;
        for (const auto& m : sent) {
            if (m.type == type) {
                out.push_back(m);
            }
        }
        return out;
    }
    std::vector<Native2WebMessage> sent;
};

// Builds a handler whose services are either shared recording fakes or lambdas that capture the
// fixture. The lambdas read the fixture's fields when they are called, so a test can change
// `packageReady_`, `chosen_` or `keyWindow_` after SetUp and the next message sees the new value.
class WindowMessages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The package sits two folders below the temporary root on purpose: "../../outside.txt"
        // counted from it lands on the outside.txt written below. A refusal of that path therefore
        // comes from the folder limit and not from a missing file.
        package_ = dir_.path() / "pkg" / "web";
        documents_ = dir_.path() / "Documents";
        fs::create_directories(package_ / "assets");
        fs::create_directories(documents_);
        // Each stream is a temporary that closes at the end of its statement, so the contents are
        // on disk before any handler code looks for them.
        std::ofstream(package_ / "index.html") << "<html></html>";
        std::ofstream(package_ / "assets" / "a.png") << "png";
        std::ofstream(documents_ / "movie.mp4") << "mp4";
        std::ofstream(dir_.path() / "outside.txt") << "x";

        WindowMessageHandler::Services s;
        s.sender = sender_;
        s.settings = settings_;
        s.communicator = communicator_;
        s.uploader = uploader_;
        s.uploads = uploads_;
        s.entryFile = [this]() -> std::optional<std::string> {
            if (!packageReady_) {
                return std::nullopt;
            }
            return (package_ / "index.html").string();
        };
        s.openPopup = [this](const WebPopupRequest& r) { popups_.push_back(r); };
        s.checkForUpdate = [this] { ++updateChecks_; };
        s.openExternal = [this](const std::string& url) { opened_.push_back(url); };
        // Answers inside the call itself, with whatever `chosen_` holds at that moment. The only
        // delay the upload tests see is the main-queue turn before the chooser is shown.
        s.chooseFiles = [this](const std::string&, WindowMessageHandler::ChooserCompletion done) {
            ++chooserShown_;
            done(chosen_);
        };
        s.keyWindow = [this] { return keyWindow_; };
        // Only records the window, so a test can check for an exit while the test process goes on
        // running.
        s.exitApplication = [this](QWidget* w) { exited_.push_back(w); };
        s.userFolders = [this] { return std::vector<std::string>{documents_.string()}; };
        handler_ = std::make_shared<WindowMessageHandler>(std::move(s));
    }
    // Runs whatever a test left on the main queue while the fixture still exists. The service
    // lambdas hold a raw `this`, so work that ran after the fixture's destruction would touch dead
    // members.
    void TearDown() override { PumpMainQueue(); }

    // Members are destroyed in reverse order of declaration: the folder, declared first, outlives
    // the rest, and `handler_`, declared last, lets go of its handler before the fields its
    // lambdas refer to are gone. Keep new fields above `handler_`.
    testsupport::TempDir dir_;
    fs::path package_;
    fs::path documents_;
    bool packageReady_ = true;
    std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
    std::shared_ptr<testsupport::RecordingSettings> settings_ = std::make_shared<testsupport::RecordingSettings>();
    std::shared_ptr<testsupport::RecordingCommunicator> communicator_ = std::make_shared<testsupport::RecordingCommunicator>();
    std::shared_ptr<testsupport::RecordingFileUploader> uploader_ = std::make_shared<testsupport::RecordingFileUploader>();
    std::shared_ptr<testsupport::RecordingMultiFileUploadManager> uploads_ =
        std::make_shared<testsupport::RecordingMultiFileUploadManager>();
    std::vector<WebPopupRequest> popups_;
    int updateChecks_ = 0;
    std::vector<std::string> opened_;
    int chooserShown_ = 0;
    // No value stands for a cancelled chooser; a list holds the chosen paths.
    std::optional<std::vector<std::string>> chosen_;
    QWidget* keyWindow_ = nullptr;
    std::vector<QWidget*> exited_;
    std::shared_ptr<WindowMessageHandler> handler_;
};

TEST_F(WindowMessages, ClosePanelRule)
{
    QWidget window;
    window.resize(200, 100);
    window.show();
    keyWindow_ = &window;
    struct Case {
        // No value means the key is erased from the settings, which is a different case from an
        // empty text.
        std::optional<std::string> setting;
        json data;
        bool exits;
        bool minimises;
    };
    // " EXIT\n" and "Min" show that case and surrounding white space don't matter. "hide" neither
    // exits nor minimises, and a `windowId` switches off both effects even when the setting would
    // ask for one.
    const std::vector<Case> cases = {
        {std::nullopt, json::object(), true, false},       // unset means "exit"
        {" EXIT\n", json::object(), true, false},
        {"Min", json::object(), false, true},
        {"hide", json::object(), false, false},
        {"exit", {{"windowId", "w1"}}, false, false},       // a named window is only printed
        {"min", {{"windowId", "w1"}}, false, false},
    };
    for (const auto& c : cases) {
        exited_.clear();
        // Undoes the minimising of the case before. Without it the "hide" case, which follows
        // "Min", would find the window still minimised and fail.
        window.showNormal();
        PumpMainQueue();
        if (c.setting) {
            settings_->values["close-panel"] = *c.setting;
        } else {
            settings_->values.erase("close-panel");
        }
        testsupport::StdoutCapture out;
        handler_->handle("window-close", c.data);
        // Pushes out text still held in the stdio buffer, so that the capture contains it when it
        // is read on the next line.
        std::fflush(stdout);
        const std::string printed = out.Text();
        EXPECT_EQ(exited_.size(), c.exits ? 1u : 0u) << c.setting.value_or("<unset>");
        EXPECT_EQ(window.isMinimized(), c.minimises) << c.setting.value_or("<unset>");
        const std::string expected = c.data.contains("windowId") ? "❌ 关闭窗口: w1" : "❌ 关闭窗口";
        EXPECT_NE(printed.find(expected), std::string::npos) << printed;
    }
    // No key window: the line, nothing else.
    keyWindow_ = nullptr;
    exited_.clear();
    handler_->handle("window-close", json::object());
    EXPECT_TRUE(exited_.empty());
}

TEST_F(WindowMessages, PreviewQuestionAnswersATextWithMatchingIds)
{
    // The answer is "true" only for an id that is usable and not in this list. With 42 playing, 7
    // and "7" give "true"; "+42" and the number 42 both count as the playing id and give "false".
    // An empty text, a missing field, a boolean and the fraction 4.5 give "false" as well.
    communicator_->playing = {"42"};
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"deviceId", "+42"}}, "false"}, {{{"deviceId", 42}}, "false"},   {{{"deviceId", 7}}, "true"},
        {{{"deviceId", "7"}}, "true"},    {{{"deviceId", "4 2"}}, "false"}, {{{"deviceId", ""}}, "false"},
        {json::object(), "false"},        {{{"deviceId", true}}, "false"},  {{{"deviceId", 4.5}}, "false"},
    };
    for (const auto& [data, answer] : cases) {
        // Emptied for each case, so that a size of 1 and index 0 speak of this question's answer
        // alone.
        sender_->sent.clear();
        handler_->handle("request-can-open-prev", data);
        ASSERT_EQ(sender_->sent.size(), 1u) << data.dump();
        EXPECT_EQ(sender_->sent[0].type, "request-can-open-prev");
        EXPECT_EQ(sender_->sent[0].data, json(answer)) << data.dump();  // a JSON string, not a boolean
    }

    settings_->values["frontend-x"] = "v1";
    sender_->sent.clear();
    // r7 asks for a stored key and gets an answer. r8 asks for a key without a value and gets
    // none, which is why a single message is expected at the end.
    handler_->handle("request-has-open-prev", {{"key", "frontend-x"}, {"requestid", "r7"}});
    handler_->handle("request-has-open-prev", {{"key", "missing"}, {"requestid", "r8"}});
    // Started after the two complete requests, so the counts below cover just the three incomplete
    // ones: one lacks `requestid`, one lacks `key`, and one has a number as `key`, which is
    // reported like a missing key.
    testsupport::StdoutCapture out;
    handler_->handle("request-has-open-prev", {{"key", "frontend-x"}});
    handler_->handle("request-has-open-prev", {{"requestid", "r9"}});
    handler_->handle("request-has-open-prev", {{"key", 5}, {"requestid", "r10"}});
    out.Stop();
    // The same traces as "mac-get" gives for the same data.
    const auto lines = out.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "❌ 获取参数requestid不完整"), 1) << out.Text();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "❌ 获取参数key不完整"), 2) << out.Text();
    ASSERT_EQ(sender_->sent.size(), 1u);
    EXPECT_EQ(sender_->sent[0].type, "response-mac-get");
    EXPECT_EQ(sender_->sent[0].data, json({{"requestid", "r7"}, {"value", "v1"}}));
}

TEST_F(WindowMessages, FileQuestionAnswersTheRealExistence)
{
    const std::string pkgFile = (package_ / "assets" / "a.png").string();
    // Existence is answered for the package and user folders alone, whether the address is a plain
    // path, a file URL or a package URL. The "%2e%2e" case is ".." in percent-encoded form and
    // must be refused like the plain one; both would reach the existing outside.txt.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"file://" + pkgFile, true},
        {pkgFile, true},
        {"corvina://web/assets/a.png", true},
        {"corvina://web/assets/none.png", false},
        {"corvina://web/../../outside.txt", false},
        {"corvina://web/%2e%2e/%2e%2e/outside.txt", false},
        {(documents_ / "movie.mp4").string(), true},
        {"file://" + (documents_ / "gone.mp4").string(), false},
        {(dir_.path() / "outside.txt").string(), false},              // exists, but outside every folder
        {(documents_ / ".." / "outside.txt").string(), false},
        {"/etc/passwd", false},
        {"relative/a.png", false},
        {"https://example.invalid/a.png", false},
    };
    // By its spelling the link lies inside the documents folder, but its target lies outside.
    // Comparing path texts alone would accept it; the check has to follow the link first.
    fs::create_symlink(dir_.path() / "outside.txt", documents_ / "link.txt");
    for (const auto& [url, exists] : cases) {
        sender_->sent.clear();
        handler_->handle("request-fileurl-isexist", {{"url", url}, {"requestId", "q1"}});
        ASSERT_EQ(sender_->sent.size(), 1u) << url;
        EXPECT_EQ(sender_->sent[0].type, "response-fileurl-isexist");
        EXPECT_EQ(sender_->sent[0].data, json({{"requestId", "q1"}, {"isexist", exists}})) << url;
    }
    EXPECT_FALSE(handler_->fileExists((documents_ / "link.txt").string()));  // a link that leaves the folder
    sender_->sent.clear();
    // With either the id or the address missing there is no reply at all, not even a negative one.
    handler_->handle("request-fileurl-isexist", {{"url", pkgFile}});
    handler_->handle("request-fileurl-isexist", {{"requestId", "q2"}});
    EXPECT_TRUE(sender_->sent.empty());
}

TEST_F(WindowMessages, BrowserOpensOnlyWebAddresses)
{
    const std::vector<std::pair<json, bool>> cases = {
        {{{"url", "https://example.com/a?b=1"}}, true},
        {{{"url", "http://127.0.0.1:8080/"}}, true},
        {{{"url", "HTTPS://example.com/"}}, true},
        {{{"url", "file:///etc/passwd"}}, false},
        {{{"url", "javascript:alert(1)"}}, false},
        {{{"url", "corvina://web/index.html"}}, false},
        {{{"url", "smb://host/share"}}, false},
        {{{"url", "http://"}}, false},
        {{{"url", ""}}, false},
        {{{"url", 5}}, false},
        {json::object(), false},
    };
    for (const auto& [data, opens] : cases) {
        opened_.clear();
        testsupport::StdoutCapture out;
        handler_->handle("open-browser", data);
        EXPECT_EQ(opened_.size(), opens ? 1u : 0u) << data.dump();
        std::fflush(stdout);
        // Compares two truth values: the complaint must be printed exactly when nothing was
        // opened, so both a silent refusal and a complaint about a good address fail here.
        EXPECT_EQ(out.Text().find("❌ openBrowser 参数不完整") != std::string::npos, !opens) << data.dump();
    }
}

TEST_F(WindowMessages, PopUpAddressStaysTheEntryFile)
{
    struct Case {
        json data;
        // No value means that no popup may be requested; the two sizes of such a case are never
        // read.
        std::optional<std::string> url;
        double width;
        double height;
    };
    // The offscreen platform's screen, large enough for the default 800 x 600.
    const QRectF screen = QGuiApplication::primaryScreen()->availableGeometry();
    // On a smaller screen the default size would itself be cut to the available area, and the 800
    // and 600 expected below would no longer hold.
    ASSERT_GE(screen.width(), 800);
    ASSERT_GE(screen.height(), 600);
    // A suffix must start with "?" or "#", since anything else could change the path. Sizes that
    // are zero or negative fall back to 800 x 600, fractions such as 300.5 are kept, and each
    // dimension is cut to the screen separately: a width of screen + 1 becomes the screen's width,
    // while a height of screen - 0.5 stays as asked.
    const std::vector<Case> cases = {
        {{{"urlSuffix", "#/popup?x=1"}, {"width", -5}, {"height", "600"}}, "corvina://web/index.html#/popup?x=1", 800, 600},
        {{{"urlSuffix", "?q=1"}, {"width", 300.5}, {"height", 0}}, "corvina://web/index.html?q=1", 300.5, 600},
        {{{"urlSuffix", "?a=1#/b"}, {"windowId", "W"}}, "corvina://web/index.html?a=1#/b", 800, 600},
        // Beyond the screen (and beyond an int): the screen's available area; up to it, as asked.
        {{{"urlSuffix", "#/big"}, {"width", 1e300}, {"height", 1e300}}, "corvina://web/index.html#/big", screen.width(),
         screen.height()},
        {{{"urlSuffix", "#/tall"}, {"width", screen.width() + 1}, {"height", screen.height() + 0.5}},
         "corvina://web/index.html#/tall", screen.width(), screen.height()},
        {{{"urlSuffix", "#/fits"}, {"width", screen.width()}, {"height", screen.height() - 0.5}},
         "corvina://web/index.html#/fits", screen.width(), screen.height() - 0.5},
        {{{"urlSuffix", "/../../etc/passwd"}}, std::nullopt, 0, 0},
        {{{"urlSuffix", "sub/page.html"}}, std::nullopt, 0, 0},
        {{{"urlSuffix", ""}}, std::nullopt, 0, 0},
        {{{"urlSuffix", 3}}, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        popups_.clear();
        handler_->handle("request-open-new-window", c.data);
        if (!c.url) {
            EXPECT_TRUE(popups_.empty()) << c.data.dump();
            continue;
        }
        ASSERT_EQ(popups_.size(), 1u) << c.data.dump();
        EXPECT_EQ(popups_[0].url, *c.url);
        EXPECT_EQ(popups_[0].width, c.width);
        EXPECT_EQ(popups_[0].height, c.height);
        // The title is set just when the page named the window; otherwise it must stay unset and
        // not become an empty text.
        EXPECT_EQ(popups_[0].title.has_value(), c.data.contains("windowId"));
    }
    // A query with "/.." stays a query: the path is still the entry file.
    EXPECT_EQ(WebPackageScheme::entryURLWithSuffix("/p/web/index.html", "?x=/../../a"),
              "corvina://web/index.html?x=/../../a");
    // From here on the `entryFile` service returns no value, so even a valid suffix must lead to a
    // printed line and no popup.
    packageReady_ = false;
    popups_.clear();
    testsupport::StdoutCapture out;
    handler_->handle("request-open-new-window", {{"urlSuffix", "#/a"}});
    EXPECT_TRUE(popups_.empty());
    std::fflush(stdout);
    EXPECT_NE(out.Text().find("❌ 无法获取 HTML 路径"), std::string::npos);
}

TEST_F(WindowMessages, RelaysKeepTheReceivedType)
{
    // Declared before the two observers because their lambdas refer to it; it is thus destroyed
    // after them.
    std::vector<Notification> got;
    auto a = NotificationCenter::defaultCenter().observe(NotificationNames::kChildToMainMessage,
                                                         [&](const Notification& n) { got.push_back(n); });
    auto b = NotificationCenter::defaultCenter().observe(NotificationNames::kMainToChildMessage,
                                                         [&](const Notification& n) { got.push_back(n); });
    const json inner = {{"type", "inner"}, {"data", {{"k", 1}}}};
    handler_->handle("from-child-to-main", inner);
    handler_->handle("from-main-to-child", {{"x", 2}});
    // The queue isn't pumped before this check, so both notifications must have been delivered
    // within the `handle` calls.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "childToMainMessage");
    // The outer type is the one the handler received. The payload's own "type", here "inner",
    // stays untouched one level down under "data" and doesn't replace it.
    EXPECT_EQ(got[0].userInfo, json({{"type", "from-child-to-main"}, {"data", inner}}));
    EXPECT_EQ(got[1].name, "mainToChildMessage");
    EXPECT_EQ(got[1].userInfo, json({{"type", "from-main-to-child"}, {"data", {{"x", 2}}}}));
    handler_->handle("start-update", json::object());
    handler_->handle("download-update", json::object());
    // Both update messages lead to the same service call, hence 2 for one message of each kind.
    EXPECT_EQ(updateChecks_, 2);
}

TEST_F(WindowMessages, UploadSelectionReportsAndQueuesOnce)
{
    // Writes a file of exactly the given number of bytes. The sizes 10, 20 and 30 used below match
    // the `10 * (i + 1)` expected for the file at index `i`.
    const auto write = [&](const char* name, size_t bytes) {
        const auto p = dir_.path() / name;
        std::ofstream(p) << std::string(bytes, 'x');
        return p.string();
    };
    chosen_ = std::vector<std::string>{write("game.APK", 10), write("shot.JPEG", 20), write("notes", 30)};
    handler_->handle("open-upload", json::object());
    EXPECT_EQ(chooserShown_, 0);  // the chooser opens one main-queue turn later
    ASSERT_TRUE(PumpMainQueue());
    ASSERT_EQ(chooserShown_, 1);
    ASSERT_EQ(uploads_->selected.size(), 3u);
    const auto detail = sender_->of("upload-detail");
    ASSERT_EQ(detail.size(), 1u);
    ASSERT_TRUE(detail[0].data.is_array());
    std::vector<int> types;
    for (size_t i = 0; i < 3; ++i) {
        const auto& f = detail[0].data[i];
        types.push_back(f["fileType"].get<int>());
        // When a file is chosen, its "md5" field carries the same 32 lowercase hex digits as its
        // uuid. The task reports further down carry the md5 taken from the task instead.
        EXPECT_EQ(f["md5"], f["uuid"]);
        EXPECT_EQ(f["size"].get<int>(), static_cast<int>(10 * (i + 1)));
        EXPECT_EQ(f["uuid"].get<std::string>().size(), 32u);
        EXPECT_EQ(f["uuid"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_EQ(types, (std::vector<int>{1, 2, 3}));
    // One "choose" for the whole selection comes first, then one "ready" per file in selection
    // order, which makes 1 + 3 = 4. Index 3 therefore belongs to the third file.
    const auto states = sender_->of("upload-state");
    ASSERT_EQ(states.size(), 4u);
    EXPECT_EQ(states[0].data["state"], "choose");
    EXPECT_EQ(states[0].data["files"][1]["fileName"], "shot.JPEG");
    // The files listed in "choose" carry no type code; that is found in "upload-detail" only.
    EXPECT_FALSE(states[0].data["files"][1].contains("fileType"));
    EXPECT_EQ(states[3].data, json({{"state", "ready"}, {"uuid", uploads_->selected[2].uuid}}));
    // A copy, so the ids used below don't depend on what later messages do to the manager's
    // selection.
    const auto ids = uploads_->selected;

    // Both messages are sent before the queue is pumped, so the second arrives while work for the
    // first may still be waiting. Credentials must still be refreshed once and the three files
    // added once.
    handler_->handle("start-upload", json::object());
    handler_->handle("start-upload", json::object());  // the selection is queued once only
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(uploader_->calls, std::vector<std::string>{"updateAuthCredentialIfNeeded"});
    EXPECT_EQ(std::count(uploads_->calls.begin(), uploads_->calls.end(), "addFiles 3"), 1);
    ASSERT_EQ(uploads_->tasks.size(), 3u);

    // Task reports: the percentage cut (never rounded up), success and failure forms.
    sender_->sent.clear();
    // 0.379 gives 37 and 0.999 gives 99, so a file isn't shown as complete too early. 0.29 is the
    // delicate one: in double arithmetic 0.29 * 100 falls just below 29, and a bare cast to int
    // would give 28, yet 29 is expected.
    std::vector<UploadTask> tasks(4);
    tasks[0].id = ids[0].uuid;
    tasks[0].progress = 0.379;
    tasks[0].status = FileUploadStatus::uploading;
    tasks[1].id = ids[1].uuid;
    tasks[1].progress = 0.29;
    tasks[1].status = FileUploadStatus::success;
    tasks[1].md5 = "m5";
    tasks[1].uploadedURL = "https://cdn/x";
    tasks[2].id = ids[2].uuid;
    tasks[2].progress = 0.999;
    tasks[2].status = FileUploadStatus::failed;
    // A success without an uploaded address: its progress of 100 is reported, but no
    // "upload-complete" follows.
    tasks[3].id = "nourl";
    tasks[3].progress = 1;
    tasks[3].status = FileUploadStatus::success;
    tasks[3].md5 = "m6";
    // Calls the closure directly, in the manager's place. It is there because "start-upload" ran
    // with a selection; the cancelled-chooser test checks that it stays unset without one.
    uploads_->onTasksUpdated(tasks);
    ASSERT_TRUE(PumpMainQueue());
    const auto progress = sender_->of("upload-progress");
    ASSERT_EQ(progress.size(), 4u);
    EXPECT_EQ(progress[0].data, json({{"uuid", ids[0].uuid}, {"progress", 37}}));
    EXPECT_EQ(progress[1].data["progress"], 29);
    EXPECT_EQ(progress[2].data["progress"], 99);
    EXPECT_EQ(progress[3].data["progress"], 100);
    const auto complete = sender_->of("upload-complete");
    // Of the four tasks, the one still uploading and the success without an address send no
    // completion, which leaves the full success and the failure.
    ASSERT_EQ(complete.size(), 2u);
    EXPECT_EQ(complete[0].data, json({{"uuid", ids[1].uuid}, {"uploadFlag", true}, {"md5", "m5"},
                                      {"cdnPath", "https://cdn/x"}, {"clientCode", 0}, {"obsCode", 0},
                                      {"serverCheckCode", 0}, {"serverUploadCode", 0}, {"msg", ""}}));
    // A failure is told apart by the flag, the code -1 and the message. The page still gets the
    // full set of fields, with empty texts for the md5 and the path.
    EXPECT_EQ(complete[1].data, json({{"uuid", ids[2].uuid}, {"uploadFlag", false}, {"md5", ""}, {"cdnPath", ""},
                                      {"clientCode", 0}, {"obsCode", 0}, {"serverCheckCode", 0},
                                      {"serverUploadCode", -1}, {"msg", "文件上传失败"}}));

    handler_->handle("request-upload-del-item", {{"uuid", ids[0].uuid}});
    // The uuid is a number here, so it names no task; the message must be tolerated without
    // disturbing the calls checked below.
    handler_->handle("request-upload-del-item", {{"uuid", 5}});
    handler_->handle("close-upload", json::object());
    EXPECT_EQ(uploads_->calls.back(), "clearQueue");
    EXPECT_EQ(std::count(uploads_->calls.begin(), uploads_->calls.end(), "cancelTask " + ids[0].uuid), 1);
}

TEST_F(WindowMessages, CancelledChooserEmptiesTheSelection)
{
    // Filled beforehand, so that an empty list afterwards proves the cancelled chooser cleared an
    // older selection and didn't merely add nothing.
    uploads_->selected = {{"/x", "id", 1, 3}};
    chosen_ = std::nullopt;
    handler_->handle("open-upload", json::object());
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_TRUE(uploads_->selected.empty());
    // With nothing selected the start must stop before the credential refresh, so the uploader
    // sees no call.
    handler_->handle("start-upload", json::object());
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_TRUE(uploader_->calls.empty());
    EXPECT_FALSE(uploads_->onTasksUpdated);  // no closures installed
    // A handler gone before the chooser opens: nothing opens.
    chosen_ = std::vector<std::string>{"/x"};
    handler_->handle("open-upload", json::object());
    // Drops the fixture's reference while the opening is still queued. The queued step must
    // neither keep the handler in use nor touch a destroyed one; the count stays at the 1 left by
    // the first opening.
    handler_.reset();
    ASSERT_TRUE(PumpMainQueue());
    EXPECT_EQ(chooserShown_, 1);
}

TEST(WindowMessageTypes, FileTypeCodes)
{
    // 1 is for apk, 2 for the listed image kinds and 3 for everything else. Only the last
    // extension of the last path component counts: "e.apk.zip" and "dir.apk/f" give 3, and so does
    // ".apk", a name that starts with a dot and has no extension. "tiff" is an image here, "tif"
    // is not.
    const std::vector<std::pair<std::string, int>> cases = {
        {"a.apk", 1}, {"A.APK", 1}, {"b.png", 2}, {"b.JPG", 2}, {"b.jpeg", 2}, {"c.gif", 2}, {"c.bmp", 2},
        {"c.tiff", 2}, {"c.HEIC", 2}, {"d.tif", 3}, {"noext", 3}, {"e.apk.zip", 3}, {".apk", 3}, {"dir.apk/f", 3},
    };
    for (const auto& [path, code] : cases) {
        EXPECT_EQ(WindowMessageHandler::fileTypeCode(path), code) << path;
    }
}

TEST(WindowMessageTypes, InspectorFlagReadsOnlyTexts)
{
    testsupport::TempDir dir;
    // The texts are pasted into the file as raw JSON, so their inner quotes decide the type: "1"
    // in quotes turns the flag on, a bare 1 or true doesn't. The \n in the second case is a JSON
    // escape that becomes a line break on parsing and is trimmed.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"("Yes ")", true},   {R"(" enabled\n")", true}, {R"("TRUE")", true}, {R"("1")", true},
        {R"("on")", true},     {R"("enable")", true},     {R"(true)", false},  {R"(1)", false},
        {R"("no")", false},    {R"("yes please")", false}, {R"("")", false},   {R"(null)", false},
    };
    for (const auto& [value, on] : cases) {
        const auto path = dir.path() / "app-info.json";
        // Opening the stream empties the file left by the case before, and the temporary closes it
        // before `load` reads it.
        std::ofstream(path) << R"({"identifier":"x","QorWebInspectorEnabled":)" << value << "}";
        EXPECT_EQ(AppInfo::load(path.string()).webInspectorFlag(), on) << value;
    }
    // Loading a file that doesn't exist still yields a usable object, with the flag off.
    EXPECT_FALSE(AppInfo::load((dir.path() / "none.json").string()).webInspectorFlag());
}

TEST(WindowMessageTypes, PackageUrlsNeverLeaveTheFolder)
{
    testsupport::TempDir dir;
    const auto web = dir.path() / "web";
    fs::create_directories(web / "sub");
    std::ofstream(web / "index.html") << "x";
    std::ofstream(web / "sub" / "a b.js") << "x";
    std::ofstream(dir.path() / "secret") << "x";
    fs::create_symlink(dir.path() / "secret", web / "link");
    // The result is the resolved path, so the expected value is made canonical too; otherwise a
    // temporary folder that is itself reached through a link would break the comparison.
    EXPECT_EQ(WebPackageScheme::fileForURLPath(web.string(), "/index.html"), fs::canonical(web / "index.html").string());
    EXPECT_EQ(WebPackageScheme::fileForURLPath(web.string(), "/sub/a b.js"), fs::canonical(web / "sub/a b.js").string());
    // Only existing files inside the folder are served. The first three lead to the existing
    // "secret" by dots or by a link, "/sub" and "/" are folders, and the last names nothing.
    for (const char* bad : {"/../secret", "/sub/../../secret", "/link", "/sub", "/", "", "/nothing"}) {
        EXPECT_FALSE(WebPackageScheme::fileForURLPath(web.string(), bad)) << bad;
    }
    // The reverse direction escapes what a URL can't hold, here the space as %20, and gives no
    // value for a file outside the folder.
    EXPECT_EQ(WebPackageScheme::urlForFile(web.string(), (web / "sub" / "a b.js").string()),
              "corvina://web/sub/a%20b.js");
    EXPECT_FALSE(WebPackageScheme::urlForFile(web.string(), (dir.path() / "secret").string()));
}

}  // namespace
