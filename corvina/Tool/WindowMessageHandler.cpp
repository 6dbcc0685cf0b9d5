/*
 * Turns messages from the web page into actions on the key window, the settings, the browser,
 * pop-ups and the upload manager, and sends answers back through one sender. A single dispatcher
 * picks the action by the message type, and the replaceable service functions do the work outside
 * this class. An upload spans several messages: opening stores a selection, starting moves that
 * selection into the upload manager, and the manager's callbacks then report to the page. The
 * stored selection lives in the upload manager, so these steps share state through it. Work that
 * finishes later holds the handler weakly and does nothing once the handler is gone.
 */
#include "WindowMessageHandler.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QUrl>
#include <QUuid>
#include <QWidget>

#include "AppPaths.h"
#include "FileLogger.h"
#include "FileSize.h"
#include "LogRedactor.h"
#include "MainExecutor.h"
#include "NotificationCenter.h"
#include "NotificationNames.h"
#include "WebFields.h"
#include "WebPackageScheme.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The data is redacted before it is turned into text, so the log line never holds the raw values
// that the redactor masks.
std::string describeMessage(const std::string& type, const json& data)
{
    return "Web2NativeMessage(type: " + type + ", data: " + WebFields::describe(LogRedactor::redactForLog(data)) + ")";
}

// A positive finite size, else the default.
// Without a screen, no side of a pop-up goes beyond this.
constexpr double kMaxPopupSide = 16384;

// The largest pop-up: the primary screen's available area.
QSizeF popupBounds()
{
    // Without a screen, or with an empty available area, both sides fall back to the fixed limit.
    // A 1920 x 1040 area gives exactly those bounds.
    if (const auto* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        if (!area.isEmpty()) {
            return QSizeF(std::min<double>(area.width(), kMaxPopupSide), std::min<double>(area.height(), kMaxPopupSide));
        }
    }
    return QSizeF(kMaxPopupSide, kMaxPopupSide);
}

// The page's size for a side, or the fallback, never beyond `maximum`: whoever shows the pop-up
// turns it into an int.
double sizeOr(const json& data, const char* key, double fallback, double maximum)
{
    // A missing key, a non-number such as the string "900", zero, a negative or an infinite value
    // leaves the fallback in place. The cap applies to the fallback too: with a maximum of 1920, a
    // width of 5000 gives 1920 and -5 gives 800, while a fallback height of 600 on an area 500
    // high gives 500.
    auto it = data.find(key);
    double value = fallback;
    if (it != data.end() && it->is_number()) {
        const double asked = it->get<double>();
        if (asked > 0 && std::isfinite(asked)) {
            value = asked;
        }
    }
    return std::min(value, maximum);
}

}  // namespace

WindowMessageHandler::WindowMessageHandler(Services services) : services_(std::move(services)) {}

// Fills in the sender and the functions that need only Qt or the application paths. Settings,
// communicator, uploader, upload manager, entry file, pop-up and update check stay unset for the
// caller to supply.
WindowMessageHandler::Services WindowMessageHandler::Services::defaults()
{
    Services s;
    s.sender = WebMessageSender::shared();
    s.keyWindow = [] { return QApplication::activeWindow(); };
    s.exitApplication = [](QWidget* window) {
        // The window can be destroyed between the post and its run, so it is held by a QPointer.
        // The application quits even when the window is already gone.
        QPointer<QWidget> guard(window);
        platform::MainExecutor::Post([guard] {
            if (guard) {
                guard->close();
            }
            QCoreApplication::quit();
        });
    };
    s.openExternal = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
    s.chooseFiles = [](const std::string& startFolder, ChooserCompletion completion) {
        // The dialog has no parent and outlives this call, so it deletes itself on close. Both
        // connections use it as their context and end with it.
        auto* dialog = new QFileDialog(nullptr, QStringLiteral("请选择要上传的文件（可多选）"),
                                       QString::fromStdString(startFolder));
        dialog->setFileMode(QFileDialog::ExistingFiles);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // Each lambda captures its own copies, so the flag sits behind a shared pointer for both
        // to see the same value. Once files were delivered, a later rejection must not call the
        // completion a second time.
        auto done = std::make_shared<bool>(false);
        QObject::connect(dialog, &QFileDialog::filesSelected, dialog, [completion, done](const QStringList& files) {
            *done = true;
            std::vector<std::string> paths;
            for (const auto& f : files) {
                paths.push_back(f.toStdString());
            }
            completion(paths);
        });
        QObject::connect(dialog, &QFileDialog::rejected, dialog, [completion, done] {
            if (!*done) {
                *done = true;
                completion(std::nullopt);
            }
        });
        dialog->open();
    };
    s.userFolders = [] {
        std::vector<std::string> folders{AppPaths::documentsDir()};
        if (auto downloads = AppPaths::downloadsDir(); !downloads.empty()) {
            folders.push_back(downloads);
        }
        return folders;
    };
    return s;
}

// The message is dropped without a trace when no sender is set.
void WindowMessageHandler::send(const std::string& type, json data)
{
    if (services_.sender) {
        services_.sender->send({type, std::move(data), std::nullopt});
    }
}

// Only the first matching branch runs, and a type that matches none is ignored without a log line.
// The key window is looked up once per message and may be null, for example when no window of the
// application is active, so each window command tests it.
void WindowMessageHandler::handle(const std::string& type, const json& data)
{
    QWidget* key = services_.keyWindow ? services_.keyWindow() : nullptr;
    if (type == "window-min") {
        WebFields::printLine("🔽 最小化窗口");
        if (key) {
            key->showMinimized();
        }
    } else if (type == "window-max") {
        WebFields::printLine("🔼 最大化窗口");
        // The maximise command means full screen here, which is why the restore branch below
        // accepts both the full-screen and the maximised state.
        if (key && !key->isFullScreen()) {
            key->showFullScreen();
        }
    } else if (type == "window-normal") {
        WebFields::printLine("↔️ 恢复窗口");
        if (key && (key->isFullScreen() || key->isMaximized())) {
            key->showNormal();
        }
    } else if (type == "window-close") {
        closeWindow(data);
    } else if (type == "change-wnd-size") {
        const auto width = WebFields::integer(data, "width");
        const auto height = WebFields::integer(data, "height");
        if (width && height) {
            WebFields::printLine("📏 改变窗口大小: " + std::to_string(*width) + " x " + std::to_string(*height));
        }
    } else if (type == "showWindFrame") {
        LogInfo(describeMessage(type, data), LogTag::web);
    } else if (type == "shield-title-dbclick") {
        WebFields::printLine("屏蔽标题栏双击");
    } else if (type == "request-can-open-prev") {
        canOpenPreview(data);
    } else if (type == "request-has-open-prev") {
        WebFields::printLine(describeMessage(type, data));
        hasOpenPreview(data);
    } else if (type == "start-update" || type == "download-update") {
        WebFields::printLine(describeMessage(type, data));
        if (services_.checkForUpdate) {
            services_.checkForUpdate();
        }
    } else if (type == "open-upload") {
        openUpload();
    } else if (type == "start-upload") {
        startUpload();
    } else if (type == "close-upload") {
        if (services_.uploads) {
            services_.uploads->clearQueue();
        }
    } else if (type == "request-upload-del-item") {
        WebFields::printLine(describeMessage(type, data));
        if (auto uuid = WebFields::text(data, "uuid"); uuid && services_.uploads) {
            services_.uploads->cancelTask(*uuid);
        }
    } else if (type == "request-fileurl-isexist") {
        WebFields::printLine(describeMessage(type, data));
        const auto url = WebFields::text(data, "url");
        const auto requestId = WebFields::text(data, "requestId");
        // The answer echoes requestId so that the page can match it to its question. Without that
        // id or the url no answer goes out.
        if (url && requestId) {
            send("response-fileurl-isexist", {{"requestId", *requestId}, {"isexist", fileExists(*url)}});
        }
    } else if (type == "open-browser") {
        openBrowser(data);
    } else if (type == "request-open-new-window") {
        openNewWindow(data);
    } else if (type == "from-child-to-main" || type == "from-main-to-child") {
        const bool toMain = type == "from-child-to-main";
        WebFields::printLine(std::string(toMain ? "收到：fromChildToMain " : "收到：fromMainToChild ") +
                             describeMessage(type, data));
        // One notification carries the original type and the whole data, unchecked; whoever
        // observes that name has to validate the fields itself.
        NotificationCenter::defaultCenter().post(
            toMain ? NotificationNames::kChildToMainMessage : NotificationNames::kMainToChildMessage,
            {{"type", type}, {"data", data}});
    }
}

void WindowMessageHandler::closeWindow(const json& data)
{
    const auto windowId = WebFields::text(data, "windowId");
    WebFields::printLine(windowId ? "❌ 关闭窗口: " + *windowId : std::string("❌ 关闭窗口"));
    QWidget* key = services_.keyWindow ? services_.keyWindow() : nullptr;
    // The key window is touched only for a message that names no windowId.
    if (!key || windowId) {
        return;
    }
    // With no settings service or no stored value the choice is "exit". The text is trimmed and
    // lower-cased first, so " Min " counts as "min"; a value other than "min" or "exit" leaves the
    // window as it is.
    std::optional<std::string> setting = services_.settings ? services_.settings->stringValue(SettingsKey::closePanel)
                                                            : std::nullopt;
    const std::string choice = WebFields::lowerTrimmed(setting.value_or("exit"));
    if (choice == "min") {
        key->showMinimized();
    } else if (choice == "exit" && services_.exitApplication) {
        services_.exitApplication(key);
    }
}

void WindowMessageHandler::canOpenPreview(const json& data)
{
    // The page may send the id as a number or as text. Both become an int64 and then text again,
    // so 42 and "42" ask the communicator about the same device.
    std::optional<int64_t> id;
    if (auto it = data.find("deviceId"); it != data.end()) {
        id = it->is_string() ? WebFields::parseInt64(it->get<std::string>()) : WebFields::integerValue(*it);
    }
    // An id that is missing or unreadable answers no. A readable id answers yes unless the
    // communicator says that device is playing, so without a communicator the answer is yes.
    bool canOpen = false;
    if (id) {
        canOpen = !(services_.communicator && services_.communicator->isPlaying(std::to_string(*id)));
    }
    // The reply reuses the request's type and carries the strings "true" or "false", not JSON
    // booleans; the page's side depends on that form.
    send("request-can-open-prev", canOpen ? "true" : "false");
}

void WindowMessageHandler::hasOpenPreview(const json& data)
{
    const auto question = WebFields::valueQuestion(data);
    if (!question) {
        return;
    }
    WebFields::printLine("🔍 获取: " + question->key);
    if (!services_.settings) {
        return;
    }
    // A key with no stored value gets no reply at all, so the page cannot tell it from a slow
    // answer.
    if (auto value = services_.settings->stringValueForRawKey(question->key); value && services_.sender) {
        services_.sender->sendSettingValue(question->requestId, *value);
    }
}

void WindowMessageHandler::openBrowser(const json& data)
{
    const auto text = WebFields::text(data, "url");
    const QUrl url = text ? QUrl(QString::fromStdString(*text), QUrl::StrictMode) : QUrl();
    // Only web addresses: a file:, custom-scheme or javascript: URL from the page must not start
    // a local program through the desktop's handlers.
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty()) {
        WebFields::printLine("❌ openBrowser 参数不完整");
        return;
    }
    if (services_.openExternal) {
        services_.openExternal(url.toString(QUrl::FullyEncoded).toStdString());
    }
}

void WindowMessageHandler::openNewWindow(const json& data)
{
    // The pop-up address is built from the package's entry file, so nothing can open before a
    // package is ready.
    const auto entry = services_.entryFile ? services_.entryFile() : std::nullopt;
    if (!entry) {
        WebFields::printLine("❌ 无法获取 HTML 路径");
        return;
    }
    const auto suffix = WebFields::text(data, "urlSuffix");
    if (!suffix) {
        return;
    }
    auto url = WebPackageScheme::entryURLWithSuffix(*entry, *suffix);
    if (!url) {
        WebFields::printLine("❌ urlSuffix 无效: " + *suffix);
        return;
    }
    const QSizeF bounds = popupBounds();
    // The page's windowId goes into the request's title field. 800 and 600 apply when the page
    // names no usable size.
    WebPopupRequest request{*url, WebFields::text(data, "windowId"), sizeOr(data, "width", 800, bounds.width()),
                            sizeOr(data, "height", 600, bounds.height())};
    if (services_.openPopup) {
        services_.openPopup(request);
    }
}

bool WindowMessageHandler::fileExists(const std::string& text) const
{
    std::string path;
    const QUrl url(QString::fromStdString(text));
    std::vector<fs::path> roots;
    std::error_code ec;
    const auto entry = services_.entryFile ? services_.entryFile() : std::nullopt;
    // The package folder is the entry file's parent: "/p/web/index.html" gives "/p/web". It stays
    // empty while no package is ready, which makes every package URL answer false and leaves the
    // package out of the folders searched below.
    const std::string packageFolder = entry ? fs::path(*entry).parent_path().string() : std::string();
    if (url.scheme() == QLatin1String(WebPackageScheme::kScheme)) {
        if (url.host() != QLatin1String(WebPackageScheme::kHost) || packageFolder.empty()) {
            return false;
        }
        return WebPackageScheme::fileForURLPath(packageFolder, url.path().toStdString()).has_value();
    }
    if (url.scheme() == QLatin1String("file")) {
        path = url.toLocalFile().toStdString();
    } else if (!text.empty() && text[0] == '/') {
        path = text;
    } else {
        return false;
    }
    // Resolves symbolic links and ".." before the folder check, and fails for a path that does not
    // exist. "/home/u/Documents/../notes.txt" becomes "/home/u/notes.txt", which no longer counts
    // as inside Documents. Comparing the raw text would let such a path through.
    const fs::path file = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(file, ec)) {
        return false;
    }
    std::vector<std::string> folders = services_.userFolders ? services_.userFolders() : std::vector<std::string>{};
    if (!packageFolder.empty()) {
        folders.push_back(packageFolder);
    }
    for (const auto& folder : folders) {
        // The folder is resolved in the same way, since a Documents folder that is itself a link
        // would otherwise never match the resolved file. A folder that cannot be resolved is
        // skipped and the next one is tried.
        const fs::path root = fs::canonical(folder, ec);
        if (!ec && WebPackageScheme::isInside(root, file)) {
            return true;
        }
    }
    return false;
}

int WindowMessageHandler::fileTypeCode(const std::string& path)
{
    // The extension still has its dot, which is removed before comparing: "Photo.JPG" gives
    // ".JPG", then "jpg", then 2. "a.tar.gz" counts as "gz" and gives 3. A name such as ".apk" has
    // no extension for std::filesystem and gives 3 too.
    std::string ext = fs::path(path).extension().string();
    if (!ext.empty()) {
        ext.erase(0, 1);
    }
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // of a UTF-8 name can be where char is signed.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == "apk") {
        return 1;
    }
    for (const char* picture : {"png", "jpg", "jpeg", "gif", "bmp", "tiff", "heic"}) {
        if (ext == picture) {
            return 2;
        }
    }
    return 3;
}

std::string WindowMessageHandler::newUploadId()
{
    // The Id128 form leaves out the braces and hyphens of the usual UUID text.
    return QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
}

void WindowMessageHandler::openUpload()
{
    if (!services_.uploads) {
        return;
    }
    // Dropping the earlier selection first means a "start-upload" that arrives while the chooser
    // is open finds nothing to queue.
    services_.uploads->setSelectedFiles({});
    // This needs the handler to be owned by a shared_ptr; otherwise the weak pointer is empty and
    // the chooser never opens. It is locked again when the chooser finishes, as the user may take
    // longer than the handler lives.
    std::weak_ptr<WindowMessageHandler> weak = weak_from_this();
    platform::MainExecutor::Post([weak] {
        auto self = weak.lock();
        if (!self || !self->services_.chooseFiles) {
            return;
        }
        self->services_.chooseFiles(AppPaths::documentsDir(), [weak](std::optional<std::vector<std::string>> paths) {
            if (auto handler = weak.lock()) {
                handler->chooserFinished(std::move(paths));
            }
        });
    });
}

void WindowMessageHandler::chooserFinished(std::optional<std::vector<std::string>> paths)
{
    if (!paths) {
        LogInfo("用户取消了选择", LogTag::web);
        services_.uploads->setSelectedFiles({});
        return;
    }
    if (paths->empty()) {
        LogWarning("⚠️ 未选择任何文件", LogTag::web);
        return;
    }
    LogInfo("📁 选择了 " + std::to_string(paths->size()) + " 个文件:", LogTag::web);
    std::vector<SelectedUploadFile> files;
    for (const auto& path : *paths) {
        // Each choice gets a new id, even for a path chosen before, and the later messages about
        // the file use that id. A file whose size cannot be read is still listed, with size 0.
        files.push_back({path, newUploadId(), fileSize(path).value_or(0), fileTypeCode(path)});
    }
    // Stored before the page hears of the files, so that a "start-upload" sent in response finds
    // them.
    services_.uploads->setSelectedFiles(files);
    LogInfo("执行后续操作...", LogTag::web);
    json shortForms = json::array();
    json longForms = json::array();
    for (const auto& f : files) {
        const std::string name = fs::path(f.fileURL).filename().string();
        shortForms.push_back({{"size", f.size}, {"fileName", name}, {"uuid", f.uuid}});
        // At this stage the md5 field holds the file's id, as nothing has been hashed here.
        longForms.push_back({{"size", f.size}, {"fileName", name}, {"md5", f.uuid}, {"fileType", f.fileType},
                             {"uuid", f.uuid}});
    }
    // The page first gets the whole list, then the details, and only then a "ready" for each file,
    // so every id is known to it before its state changes.
    send("upload-state", {{"state", "choose"}, {"files", shortForms}});
    send("upload-detail", longForms);
    for (const auto& f : files) {
        send("upload-state", {{"state", "ready"}, {"uuid", f.uuid}});
    }
}

void WindowMessageHandler::startUpload()
{
    if (!services_.uploads) {
        return;
    }
    auto files = services_.uploads->selectedFiles();
    if (files.empty()) {
        return;
    }
    // Queued once: a second "start-upload" must not upload the same files again.
    services_.uploads->setSelectedFiles({});
    std::weak_ptr<WindowMessageHandler> weak = weak_from_this();
    // The files are captured by value because the stored selection is already empty and the
    // credential step may call this later.
    auto queue = [weak, files] {
        LogInfo("凭证获取成功，请选择文件", LogTag::web);
        if (auto self = weak.lock(); self && self->services_.uploads) {
            self->services_.uploads->addFiles(files);
        }
    };
    if (services_.uploader) {
        services_.uploader->updateAuthCredentialIfNeeded(queue);
    } else {
        queue();
    }
    // The upload manager keeps this callback and the handler keeps the manager, so a strong
    // pointer here would form a cycle that is never freed. The tasks are copied into the posted
    // call, since the reference need not outlive the callback.
    services_.uploads->setOnTasksUpdated([weak](const std::vector<UploadTask>& tasks) {
        platform::MainExecutor::Post([weak, tasks] {
            if (auto self = weak.lock()) {
                self->reportTasks(tasks);
            }
        });
    });
    services_.uploads->setOnAllTasksCompleted([weak] {
        platform::MainExecutor::Post([weak] {
            if (auto self = weak.lock()) {
                self->reportCompletion();
            }
        });
    });
}

void WindowMessageHandler::reportTasks(const std::vector<UploadTask>& tasks)
{
    // The counts are read when the posted call runs, so they can be newer than the copied task
    // list.
    const auto s = services_.uploads->statistics();
    LogInfo("📊 上传统计 - 总数: " + std::to_string(s.total) + " | 等待: " + std::to_string(s.waiting) +
                " | 上传中: " + std::to_string(s.uploading) + " | 成功: " + std::to_string(s.success) +
                " | 失败: " + std::to_string(s.failed),
            LogTag::web);
    for (const auto& task : tasks) {
        // A progress that is not finite counts as 0, and the rest is clamped to 0 through 1.
        // Cutting instead of rounding keeps 0.996 at 99, so 100 does not show early.
        const double percent = std::isfinite(task.progress) ? std::clamp(task.progress, 0.0, 1.0) * 100 : 0;
        // A hair above the product so that 0.29 x 100 (28.999...) is not reported as 28.
        send("upload-progress", {{"uuid", task.id}, {"progress", static_cast<int64_t>(std::trunc(percent + 1e-9))}});
        // A successful task is announced only once both its md5 and its address are present; until
        // then the page sees just the progress. A finished task is announced again each time it
        // appears in an update.
        if (task.status == FileUploadStatus::success && task.md5 && task.uploadedURL) {
            send("upload-complete", {{"uuid", task.id}, {"uploadFlag", true}, {"md5", *task.md5},
                                     {"cdnPath", *task.uploadedURL}, {"clientCode", 0}, {"obsCode", 0},
                                     {"serverCheckCode", 0}, {"serverUploadCode", 0}, {"msg", ""}});
        } else if (task.status == FileUploadStatus::failed) {
            // The page gets the same fields as on success, with empty text for a missing md5 or
            // address. The flag, the -1 code and the message mark the failure.
            send("upload-complete", {{"uuid", task.id}, {"uploadFlag", false}, {"md5", task.md5.value_or("")},
                                     {"cdnPath", task.uploadedURL.value_or("")}, {"clientCode", 0}, {"obsCode", 0},
                                     {"serverCheckCode", 0}, {"serverUploadCode", -1},
                                     {"msg", task.errorMessage.value_or("文件上传失败")}});
        }
    }
}

// Only logs the totals; the page has learned each file's result from reportTasks.
void WindowMessageHandler::reportCompletion()
{
    const auto s = services_.uploads->statistics();
    LogInfo("🎉 所有文件上传完成!", LogTag::web);
    LogInfo("   成功: " + std::to_string(s.success) + " 个", LogTag::web);
    LogInfo("   失败: " + std::to_string(s.failed) + " 个", LogTag::web);
}
