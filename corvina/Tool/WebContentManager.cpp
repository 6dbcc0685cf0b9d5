/*
 * Gets a versioned web package onto disk and reports progress on the way. A preparation runs from
 * the download through unpacking to a check of the entry file; an unpack error, a failed check or
 * the last failed attempt leads to the copy of the built-in package, and a failure there ends the
 * preparation. The manager's state belongs to the main thread: queued work receives copies of the
 * paths it needs plus a weak pointer, and posts its outcome back. A generation number, raised by
 * prepareWebContent, lets an outcome be dropped when a newer preparation has taken over.
 */
#include "WebContentManager.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <QString>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include "AppConfig.h"
#include "AppPaths.h"
#include "FileLogger.h"
#include "MainExecutor.h"
#include "SerialQueue.h"
#include "SettingsManager.h"
#include "VersionText.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDomain = "WebContentManager";

struct StepInfo {
    DownloadStep step;
    const char* raw;
    int number;
};
// One table serves the text, the number and the lookup from text to step. The texts have to stay
// distinct, because the reverse lookup returns the first row that matches.
constexpr StepInfo kSteps[] = {
    {DownloadStep::idle, "准备就绪", 0},       {DownloadStep::downloading, "正在下载", 1},
    {DownloadStep::downloaded, "下载完成", 2}, {DownloadStep::extracting, "正在解压", 3},
    {DownloadStep::cleaning, "清理文件", 4},   {DownloadStep::completed, "全部完成", 5},
    {DownloadStep::failed, "失败", -1},
};

const StepInfo& InfoOf(DownloadStep step)
{
    for (const auto& info : kSteps) {
        if (info.step == step) {
            return info;
        }
    }
    // Reached when an enumerator has no row in the table; such a step would show the text and
    // number of idle.
    return kSteps[0];
}

// Unpacking and copying the package: off the main thread, one at a time.
platform::SerialQueue& WorkQueue()
{
    // Unpacking and the built-in copy share this one queue, so a copy posted while an unpack is
    // running waits for it instead of writing into the same version folder.
    static platform::SerialQueue queue("com.orrin.web-content");
    return queue;
}

std::string Utf8Error(const std::error_code& ec) { return ec.message(); }

// Tests by really creating a file, since permission bits alone do not tell about a read-only
// mount. As a side effect the folder and its missing parents exist afterwards if they could be
// created.
bool IsWritableFolder(const std::string& folder)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return false;
    }
    // The random part keeps two processes that probe the same folder from opening or deleting each
    // other's file.
    const fs::path probe =
        fs::path(folder) / (".write-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
    {
        std::ofstream out(probe, std::ios::binary);
        if (!out) {
            return false;
        }
    }
    fs::remove(probe, ec);
    return true;
}

// Only a version folder directly inside the web root is ever deleted, whatever its name came from.
bool RemoveVersionFolder(const std::string& webRoot, const std::string& name, std::error_code& ec)
{
    if (!WebContentManager::isUsableVersionName(name) || fs::path(name).has_parent_path()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    const fs::path folder = fs::path(webRoot) / name;
    // The comparison is textual, so webRoot must come without a trailing slash: "/a/" joined with
    // "1.3" has the parent "/a", which does not equal "/a/", and the removal would be refused. The
    // roots built in startUp end in a folder name and meet this.
    if (folder.parent_path() != fs::path(webRoot)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    fs::remove_all(folder, ec);
    return !ec;
}

// Empties the version folder (or creates it): its entries, never the folder's own siblings.
std::optional<WebContentError> PrepareVersionFolder(const std::string& webRoot, const std::string& version)
{
    if (!WebContentManager::isUsableVersionName(version)) {
        return WebContentError{kDomain, -5, "Web 包版本无效：" + version};
    }
    const fs::path folder = fs::path(webRoot) / version;
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        // The first entry that cannot be removed ends the work with its error, so a new package is
        // not mixed with leftovers of an old one.
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            fs::remove_all(entry.path(), ec);
            if (ec) {
                return WebContentError{"FileSystem", ec.value(), Utf8Error(ec)};
            }
        }
    } else {
        fs::create_directories(folder, ec);
    }
    if (ec) {
        return WebContentError{"FileSystem", ec.value(), Utf8Error(ec)};
    }
    return std::nullopt;
}

// A format with a single placeholder ignores the second argument. The placeholders must take
// doubles, and a text longer than 127 bytes is cut.
std::string Format(const char* format, double a, double b = 0)
{
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

SettingsManager& Settings(SettingsManager* settings) { return settings ? *settings : SettingsManager::shared(); }

}  // namespace

std::string rawValue(DownloadStep step) { return InfoOf(step).raw; }

std::optional<DownloadStep> downloadStepFromRawValue(const std::string& text)
{
    for (const auto& info : kSteps) {
        if (text == info.raw) {
            return info.step;
        }
    }
    return std::nullopt;
}

int stepNumber(DownloadStep step) { return InfoOf(step).number; }

bool isWebVersionOlderThanBuiltIn(const std::optional<std::string>& version)
{
    if (!version) {
        return true;
    }
    const std::string trimmed = QString::fromStdString(*version).trimmed().toStdString();
    // A version equal to the built-in one is not older: " 1.2.237 " is trimmed, compares equal and
    // gives false, while a text of blanks gives true.
    return trimmed.empty() || compareVersionTexts(trimmed, WebContentManager::kBuiltInVersion) < 0;
}

WebContentManager::Options WebContentManager::Options::defaults()
{
    Options o;
    o.documentsDir = AppPaths::documentsDir();
    o.externalDocumentsDir = (fs::path(AppPaths::homeDir()) / "Documents").string();
    std::error_code ec;
    // Goes up from the executable's folder to the installation prefix: a binary at /opt/app/bin/x
    // gives /opt/app/share/corvina, so the built-in package is found wherever the prefix lies.
    o.resourcesDir = (fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "share/corvina").string();
    o.caFile = AppConfig::load().caFile;
    return o;
}

std::shared_ptr<WebContentManager> WebContentManager::shared()
{
    static std::shared_ptr<WebContentManager> instance = create(Options::defaults());
    return instance;
}

std::shared_ptr<WebContentManager> WebContentManager::create(Options options)
{
    std::shared_ptr<WebContentManager> manager(new WebContentManager(std::move(options)));
    // The start-up check cannot move into the constructor: it posts progress through
    // weak_from_this(), which yields a usable pointer only once a shared_ptr owns the object.
    manager->startUp();
    return manager;
}

WebContentManager::WebContentManager(Options options) : options_(std::move(options)) {}

WebContentManager::~WebContentManager() = default;

std::string WebContentManager::sanitize(const std::string& version)
{
    QString out;
    // Goes by code points rather than UTF-16 units, so a character outside the basic plane becomes
    // one underscore, not two. For example "1.3/beta 2" becomes "1.3_beta_2".
    for (char32_t c : QString::fromStdString(version).toUcs4()) {
        const bool keep = QChar::isLetterOrNumber(c) || QChar::isMark(c) || c == U'.' || c == U'_' || c == U'-';
        if (keep) {
            out += QString::fromUcs4(&c, 1);
        } else {
            out += QLatin1Char('_');
        }
    }
    return out.toStdString();
}

// Still needed after sanitize, which keeps dots: "../x" turns into ".._x" and is refused here for
// its leading dot. The slash test matters for names that did not pass through sanitize.
bool WebContentManager::isUsableVersionName(const std::string& name)
{
    return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos;
}

void WebContentManager::startUp()
{
    documentsPath_ = options_.documentsDir;
    sandboxWebRootPath_ = (fs::path(documentsPath_) / "OrrinWebContent").string();
    externalWebRootPath_ = (fs::path(options_.externalDocumentsDir) / "OrrinWebContent").string();
    // The folder under externalDocumentsDir wins when it can be written; otherwise the one under
    // documentsDir is used. The choice is made once here, and later steps work below this root.
    webRootPath_ = IsWritableFolder(externalWebRootPath_) ? externalWebRootPath_ : sandboxWebRootPath_;

    const auto stored = Settings(options_.settings).stringValue(SettingsKey::webVersion);
    // The stored text is cleaned like a version from the page, because it too becomes a folder
    // name. A missing or unusable value falls back to "1.0".
    activeWebVersion_ = sanitize(stored.value_or("1.0"));
    if (!isUsableVersionName(activeWebVersion_)) {
        activeWebVersion_ = "1.0";
    }
    std::error_code ec;
    fs::create_directories(webRootPath_, ec);

    std::optional<std::string> newest;
    for (const auto& entry : fs::directory_iterator(webRootPath_, ec)) {
        const std::string name = entry.path().filename().string();
        // A folder without the entry file, such as one left by an interrupted unpack, does not
        // count as an installed version.
        if (!isUsableVersionName(name) || !fs::exists(entry.path() / indexPathString_)) {
            continue;
        }
        if (!newest || compareVersionTexts(*newest, name) < 0) {
            newest = name;
        }
    }
    // Only a newer folder replaces the stored version, and the new choice is saved. With "1.3.0"
    // stored and complete folders "1.2.237" and "1.4.1", the result is "1.4.1"; with "1.2.237"
    // alone, "1.3.0" stays active and isReady_ depends on that version's own folder.
    if (newest && compareVersionTexts(*newest, activeWebVersion_) > 0) {
        activeWebVersion_ = *newest;
        Settings(options_.settings).setValue(activeWebVersion_, SettingsKey::webVersion);
    }
    isReady_ = fs::exists(fs::path(webRootPath_) / activeWebVersion_ / indexPathString_);
    postProgress(isReady_ ? DownloadStep::completed : DownloadStep::idle, std::nullopt, std::nullopt,
                 isReady_ ? "Web content ready" : "No web content found");
}

void WebContentManager::prepareWebContent(const std::optional<std::string>& urlString,
                                          const std::optional<std::string>& version, DownloadCompletion completion)
{
    // Raised before anything else, so that a download result, retry timer or unpack outcome of the
    // previous preparation no longer matches and is ignored when it arrives.
    ++generation_;
    downloader_.reset();
    completion_ = std::move(completion);
    if (!urlString) {
        downloadURL_.reset();
        // Passing no error marks the built-in package as the intended choice, which also lets the
        // other versions on disk be removed. The refusals below pass an error and thereby keep
        // them.
        prepareBuiltInContent(std::nullopt);
        return;
    }
    // A download without a version goes into the built-in version's folder. If its unpacking
    // fails, that folder is deleted and then filled again from the built-in package.
    const std::string name = sanitize(version.value_or(kBuiltInVersion));
    if (!isUsableVersionName(name)) {
        prepareBuiltInContent(WebContentError{kDomain, -5, "Web 包版本无效：" + name});
        return;
    }
    activeWebVersion_ = name;
    // Only https, the redirects included (the downloader follows no other): the package becomes
    // the application's user interface.
    if (!QUrl(QString::fromStdString(*urlString), QUrl::StrictMode).isValid() ||
        !platform::HttpsDownloader::isHttpsUrl(*urlString)) {
        prepareBuiltInContent(WebContentError{kDomain, -1, "Web 包下载地址无效：" + *urlString});
        return;
    }
    // Starts from zero so that fractions of an earlier preparation do not enter the overall value.
    // The address is kept in a member because each retry reads it again.
    progress_ = DownloadProgress{};
    downloadURL_ = *urlString;
    retryCount_ = 0;
    startDownload();
}

// Runs one attempt, the first as well as each retry; the attempt's text is derived from
// retryCount_, so 1 shows as "2/3". Without a stored address there is nothing to do.
void WebContentManager::startDownload()
{
    if (!downloadURL_) {
        return;
    }
    platform::HttpsDownloader::Options o;
    o.caFile = options_.caFile;
    o.stallTimeout = options_.stallTimeout;
    o.totalTimeout = options_.totalTimeout;
    o.maxBytes = options_.maxDownloadBytes;
    downloader_ = std::make_unique<platform::HttpsDownloader>(o);
    const std::string text = retryCount_ == 0 ? std::string("开始下载...")
                                              : "正在重试下载（第 " + std::to_string(retryCount_ + 1) + "/" +
                                                    std::to_string(maxRetryCount_ + 1) + " 次）...";
    postProgress(DownloadStep::downloading, 0.0, std::nullopt, text);
    // downloadFinished builds the same path again for extract, so both places must change
    // together. The archive lies outside the web root and is therefore not seen by the version
    // scans.
    const std::string archive = (fs::path(documentsPath_) / "temp_download.zip").string();
    std::error_code ec;
    fs::create_directories(documentsPath_, ec);
    std::weak_ptr<WebContentManager> weak = weak_from_this();
    downloader_->start(
        *downloadURL_, archive,
        [weak](uint64_t written, int64_t expected) {
            auto self = weak.lock();
            if (!self || expected <= 0) {  // without a length there is no fraction to show
                return;
            }
            const double mb = 1024.0 * 1024.0;
            self->postProgress(DownloadStep::downloading, static_cast<double>(written) / expected, std::nullopt,
                               Format("正在下载... %.1f/%.1f MB", written / mb, expected / mb));
        },
        [weak, generation = generation_](platform::HttpsDownloader::Result result) {
            // The downloader may report after the manager is gone or after another preparation has
            // begun; the weak pointer covers the first case and the generation the second.
            if (auto self = weak.lock(); self && self->generation_ == generation) {
                self->downloadFinished(result);
            }
        });
}

void WebContentManager::downloadFinished(const platform::HttpsDownloader::Result& result)
{
    // A cancelled download is no failure: it neither uses up an attempt nor starts the built-in
    // copy.
    if (result.cancelled) {
        return;
    }
    if (!result.ok()) {
        // Separates a server's refusal from a broken transfer. A 404 is reported with code 404,
        // while a missing answer or a 200 whose transfer failed carries the downloader's own error
        // text under "Network".
        if (result.status != 0 && (result.status < 200 || result.status > 299)) {
            attemptFailed({kDomain, result.status, "服务器返回 HTTP " + std::to_string(result.status)});
        } else {
            attemptFailed({"Network", -1, result.error});
        }
        return;
    }
    postProgress(DownloadStep::downloaded, std::nullopt, std::nullopt, "下载完成，准备解压...");
    extract((fs::path(documentsPath_) / "temp_download.zip").string());
}

void WebContentManager::attemptFailed(const WebContentError& error)
{
    // Counts retries already made. The first failure sets the count to 1 and waits 1 second, the
    // second sets it to 2 and waits 2 seconds, and the third finds 2 and turns to the built-in
    // package. The limit is written out here while the texts use maxRetryCount_, so a change has
    // to touch both.
    if (retryCount_ > 1) {
        downloader_.reset();
        prepareBuiltInContent(error);
        return;
    }
    retryCount_ += 1;
    const int delay = retryCount_;
    postProgress(DownloadStep::downloading, 0.0, std::nullopt,
                 "下载失败，" + std::to_string(delay) + " 秒后进行第 " + std::to_string(retryCount_ + 1) + "/" +
                     std::to_string(maxRetryCount_ + 1) + " 次尝试...");
    std::weak_ptr<WebContentManager> weak = weak_from_this();
    auto retry = [weak, generation = generation_] {
        // The timer is not stopped when a new preparation begins; the generation check turns the
        // late call into nothing.
        if (auto self = weak.lock(); self && self->generation_ == generation) {
            self->startDownload();
        }
    };
    if (options_.retryTimer) {
        options_.retryTimer(std::chrono::seconds(delay), std::move(retry));
    } else {
        // This timer needs a running Qt event loop on the calling thread.
        QTimer::singleShot(std::chrono::seconds(delay), Qt::PreciseTimer, std::move(retry));
    }
}

void WebContentManager::extract(const std::string& archivePath)
{
    std::weak_ptr<WebContentManager> weak = weak_from_this();
    // The task works on copies, because the members belong to the main thread and may change while
    // it runs.
    const std::string webRoot = webRootPath_;
    const std::string version = activeWebVersion_;
    const auto limits = options_.unpackLimits;
    const uint64_t generation = generation_;
    WorkQueue().Post([weak, webRoot, version, limits, archivePath, generation] {
        // Never a strong reference here: the last one must not be dropped off the main thread.
        auto post = [&weak](DownloadStep step, std::optional<double> value, std::optional<std::string> text) {
            postProgress(weak, step, std::nullopt, value, std::move(text));
        };
        // Cleans up on the work queue first, then hands over to the built-in copy on the main
        // thread. The half-filled version folder must go, or its entry file could make the next
        // start take it for a complete version.
        auto fail = [&weak, archivePath, generation, webRoot, version](WebContentError error) {
            std::error_code ec;
            fs::remove(archivePath, ec);
            RemoveVersionFolder(webRoot, version, ec);
            platform::MainExecutor::Post([weak, error, generation] {
                if (auto self = weak.lock(); self && self->generation_ == generation) {
                    self->prepareBuiltInContent(error);
                }
            });
        };
        post(DownloadStep::extracting, std::nullopt, "准备解压文件...");
        post(DownloadStep::extracting, 0.1, "清理旧文件...");
        // The folder is emptied before unpacking, so files that the new package no longer contains
        // do not survive from an earlier one.
        if (auto error = PrepareVersionFolder(webRoot, version)) {
            fail(*error);
            return;
        }
        post(DownloadStep::extracting, 0.2, "分析压缩包...");
        const auto counted = platform::archive::CountEntries(archivePath, limits);
        // A failed count does not end the work; the total then becomes 10 and Extract decides
        // about the archive. The minimum also rules out a division by zero. A package of 4 entries
        // therefore ends at 4/10.
        const uint64_t total = std::max<uint64_t>(counted.ok() ? counted.entries : 0, 10);
        post(DownloadStep::extracting, 0.3, "正在解压文件... (0/" + std::to_string(total) + ")");
        const auto unpacked = platform::archive::Extract(
            archivePath, (fs::path(webRoot) / version).string(), limits, [&](uint64_t done) {
                // Never more than the total: the progress bar must not run past its end.
                const uint64_t shown = std::min(done, total);
                // The first 0.3 is taken by the preparations above, the entries fill the rest: 50
                // of 200 gives 0.25 * 0.7 + 0.3 = 0.475.
                post(DownloadStep::extracting, static_cast<double>(shown) / total * 0.7 + 0.3,
                     "正在解压文件... (" + std::to_string(shown) + "/" + std::to_string(total) + ")");
            });
        if (!unpacked.ok()) {
            QorLog("Web 包解压失败：" + unpacked.error, LogTag::app, LogLevel::warning);
            // The detailed cause goes to the log; the error passed on has a fixed text.
            fail({"UnzipError", 1, "Failed to unzip file"});
            return;
        }
        post(DownloadStep::cleaning, 1.0, "清理临时文件...");
        std::error_code ec;
        fs::remove(archivePath, ec);
        platform::MainExecutor::Post([weak, generation] {
            if (auto self = weak.lock(); self && self->generation_ == generation) {
                self->finishExtraction();
            }
        });
    });
}

void WebContentManager::finishExtraction()
{
    // The entry file is checked before anything else is touched: a package without it must not
    // cost the versions that still work.
    if (!indexURLIfReady()) {
        std::error_code ec;
        RemoveVersionFolder(webRootPath_, activeWebVersion_, ec);
        prepareBuiltInContent(WebContentError{kDomain, -4, "解压后未找到 web/index.html"});
        return;
    }
    isReady_ = true;
    removeOtherVersions();
    postProgress(DownloadStep::completed, std::nullopt, std::nullopt, "下载解压完成！");
    // The entry file was found above and removeOtherVersions leaves the active folder alone, so
    // the value is read without another test.
    const std::string index = *indexURLIfReady();
    if (auto completion = takeCompletion(); completion && completion->onCompleted) {
        completion->onCompleted(index);
    }
}

void WebContentManager::removeOtherVersions()
{
    std::error_code ec;
    // Names are collected first and deleted afterwards, because it is unspecified whether a
    // directory iterator notices entries removed during the walk.
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(webRootPath_, ec)) {
        const std::string name = entry.path().filename().string();
        if (name != activeWebVersion_) {
            others.push_back(name);
        }
    }
    for (const auto& name : others) {
        std::error_code ignored;
        if (!isUsableVersionName(name)) {
            // A name read from a directory is neither empty nor contains a slash, so what fails
            // the name test here begins with a dot. RemoveVersionFolder would refuse it, hence the
            // direct removal.
            fs::remove_all(fs::path(webRootPath_) / name, ignored);  // a stray hidden entry, never ".."
            continue;
        }
        RemoveVersionFolder(webRootPath_, name, ignored);
    }
}

// Ends the preparation on the manager's side before its last callback runs. Because the caller
// holds the callbacks by value, onCompleted or onFailed may itself start a new preparation without
// destroying the function being executed or having the new callbacks cleared afterwards.
std::optional<DownloadCompletion> WebContentManager::takeCompletion()
{
    auto completion = std::move(completion_);
    // A moved-from optional still counts as filled, so it has to be emptied explicitly.
    completion_.reset();
    downloader_.reset();
    return completion;
}

// Serves both as the regular route without an address and as the fallback after an error. It does
// not raise the generation: it continues the current preparation and is dropped with it.
void WebContentManager::prepareBuiltInContent(const std::optional<WebContentError>& error)
{
    if (error) {
        QorLog(std::string("⚠️ Web 包下载或处理失败，改用内置版本 ") + kBuiltInVersion + "：" + error->description,
               LogTag::app, LogLevel::warning);
    }
    activeWebVersion_ = kBuiltInVersion;
    progress_ = DownloadProgress{};
    postProgress(DownloadStep::extracting, std::nullopt, 0.0, "正在准备内置 Web 资源...");
    std::weak_ptr<WebContentManager> weak = weak_from_this();
    const std::string resources = options_.resourcesDir;
    const std::string webRoot = webRootPath_;
    const bool keepOthers = error.has_value();
    const uint64_t generation = generation_;
    WorkQueue().Post([weak, resources, webRoot, keepOthers, generation] {
        std::optional<WebContentError> failure;
        const fs::path target = fs::path(webRoot) / kBuiltInVersion / "web";
        std::error_code ec;
        if (resources.empty() || !fs::is_directory(resources, ec)) {
            failure = WebContentError{kDomain, -2, "无法访问应用内置资源目录"};
        } else if (!fs::exists(fs::path(resources) / "web/index.html", ec)) {
            failure = WebContentError{kDomain, -3, "内置 Web 包缺少 web/index.html"};
        } else if (!fs::exists(target / "index.html", ec)) {
            failure = PrepareVersionFolder(webRoot, kBuiltInVersion);
            if (!failure) {
                // The copy creates "web" itself but not its parents, which is why the version
                // folder must have been prepared before.
                fs::copy(fs::path(resources) / "web", target, fs::copy_options::recursive, ec);
                if (ec) {
                    failure = WebContentError{"FileSystem", ec.value(), ec.message()};
                }
            }
        }
        platform::MainExecutor::Post([weak, failure, target, keepOthers, generation] {
            auto self = weak.lock();
            if (!self || self->generation_ != generation) {
                return;
            }
            // There is no further fallback after this one. isReady_ keeps its earlier value, and
            // the error stays in progress_ for readers that come later.
            if (failure) {
                self->progress_.error = failure;
                self->postProgress(DownloadStep::failed, std::nullopt, std::nullopt,
                                   "内置 Web 资源加载失败：" + failure->description);
                if (auto completion = self->takeCompletion(); completion && completion->onFailed) {
                    completion->onFailed(*failure);
                }
                return;
            }
            self->progress_.error.reset();
            self->isReady_ = true;
            // After a failed download the versions already on disk stay: the next start picks the
            // newest of them again.
            if (!keepOthers) {
                self->removeOtherVersions();
            }
            self->postProgress(DownloadStep::completed, std::nullopt, std::nullopt, "已启用内置 Web 资源");
            if (auto completion = self->takeCompletion(); completion && completion->onCompleted) {
                completion->onCompleted((target / "index.html").string());
            }
        });
    });
}

// Looks at the disk on each call and does not consult isReady_, so it also notices a folder that
// was removed in the meantime.
std::optional<std::string> WebContentManager::indexURLIfReady() const
{
    const fs::path index = fs::path(webRootPath_) / activeWebVersion_ / indexPathString_;
    std::error_code ec;
    if (fs::exists(index, ec)) {
        return index.string();
    }
    return std::nullopt;
}

void WebContentManager::postProgress(DownloadStep step, std::optional<double> download, std::optional<double> extraction,
                                     std::optional<std::string> status)
{
    // Updates from the main thread take the same route through the main queue as those from the
    // work queue, so applyProgress is the one place that writes them.
    postProgress(weak_from_this(), step, download, extraction, std::move(status));
}

void WebContentManager::postProgress(std::weak_ptr<WebContentManager> weak, DownloadStep step,
                                     std::optional<double> download, std::optional<double> extraction,
                                     std::optional<std::string> status)
{
    platform::MainExecutor::Post([weak, step, download, extraction, status = std::move(status)] {
        if (auto self = weak.lock()) {
            self->applyProgress(step, download, extraction, status);
        }
    });
}

// Empty arguments leave the stored value as it was, so a step can change its text without
// resetting its fraction.
void WebContentManager::applyProgress(DownloadStep step, std::optional<double> download, std::optional<double> extraction,
                                      const std::optional<std::string>& status)
{
    if (step != progress_.currentStep) {
        progress_.currentStep = step;
        if (completion_ && completion_->onStepChanged) {
            completion_->onStepChanged(step);
        }
    }
    if (download) {
        progress_.downloadProgress = *download;
    }
    if (extraction) {
        progress_.extractionProgress = *extraction;
    }
    if (status) {
        progress_.statusMessage = *status;
    }
    // Maps the steps onto one bar: the download fills 0 to 0.4, unpacking 0.4 to 0.9, then come
    // 0.95 and 1. Half a download gives 0.5 * 0.4 = 0.2; an unpack fraction of 0.475 gives 0.6375.
    switch (step) {
    case DownloadStep::idle: progress_.overallProgress = 0; break;
    case DownloadStep::downloading: progress_.overallProgress = progress_.downloadProgress * 0.4; break;
    case DownloadStep::downloaded: progress_.overallProgress = 0.4; break;
    case DownloadStep::extracting: progress_.overallProgress = progress_.extractionProgress * 0.5 + 0.4; break;
    case DownloadStep::cleaning: progress_.overallProgress = 0.95; break;
    case DownloadStep::completed: progress_.overallProgress = 1.0; break;
    // A failure leaves the bar where it stood.
    case DownloadStep::failed: break;
    }
    isDownloading_ = step == DownloadStep::downloading;
    isExtracting_ = step == DownloadStep::extracting;
    isProcessing_ = isDownloading_ || isExtracting_ || step == DownloadStep::cleaning;
    // Called after the fractions and flags are set, so a listener that asks the manager sees the
    // same state as in its argument.
    if (completion_ && completion_->onProgress) {
        completion_->onProgress(progress_);
    }
    QorLog("📦 [" + std::to_string(stepNumber(step)) + "/5] " + rawValue(step) + " - " +
               Format("%.1f%%", progress_.overallProgress * 100) + " - " + progress_.statusMessage,
           LogTag::app, LogLevel::info);
}
