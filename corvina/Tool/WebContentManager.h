#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Archive.h"
#include "HttpsDownloader.h"

class SettingsManager;

enum class DownloadStep { idle, downloading, downloaded, extracting, cleaning, completed, failed };

// The step's display text ("准备就绪", "正在下载", ...), and back; another text gives no step.
std::string rawValue(DownloadStep step);
std::optional<DownloadStep> downloadStepFromRawValue(const std::string& text);
// 0 to 5 in the order of a download, -1 for failed.
int stepNumber(DownloadStep step);

struct WebContentError {
    std::string domain;
    int64_t code = 0;
    std::string description;
};

struct DownloadProgress {
    DownloadStep currentStep = DownloadStep::idle;
    double downloadProgress = 0;
    double extractionProgress = 0;
    double overallProgress = 0;
    std::string statusMessage;
    std::optional<WebContentError> error;
};

struct DownloadCompletion {
    std::function<void(const DownloadProgress&)> onProgress;
    std::function<void(DownloadStep)> onStepChanged;
    std::function<void(const std::string& indexPath)> onCompleted;
    std::function<void(const WebContentError&)> onFailed;
};

// The web page's package on disk: one folder per version under the web root
// (<Documents>/OrrinWebContent/<version>/web/index.html), downloaded as a zip over HTTPS with up to
// three attempts, unpacked in-process with per-entry progress, or taken from the package installed
// with the application (share/corvina/web, version "1.2.237") whenever that fails. Main thread
// only; the unpacking and the built-in copy run on a queue of their own and report back through
// the main queue.
class WebContentManager : public std::enable_shared_from_this<WebContentManager> {
public:
    static constexpr const char* kBuiltInVersion = "1.2.237";

    struct Options {
        std::string documentsDir;          // the XDG documents folder
        std::string externalDocumentsDir;  // ~/Documents
        std::string resourcesDir;          // holds the built-in "web" folder
        std::string caFile;                // the configured CA bundle; empty: the system's
        std::chrono::milliseconds stallTimeout{30000};
        std::chrono::milliseconds totalTimeout{180000};
        uint64_t maxDownloadBytes = 512ULL << 20;
        platform::archive::Limits unpackLimits{50000, 1ULL << 30};
        SettingsManager* settings = nullptr;  // none: SettingsManager::shared()
        // Runs a retry after its delay on the main thread; none: a precise Qt timer. Tests see
        // the delays the manager chose through it, whatever a busy machine made of them.
        std::function<void(std::chrono::milliseconds delay, std::function<void()> run)> retryTimer;

        static Options defaults();
    };

    static std::shared_ptr<WebContentManager> shared();
    // Runs the start-up check: activeWebVersion and isReady are settled when it returns.
    static std::shared_ptr<WebContentManager> create(Options options);
    ~WebContentManager();

    // The launch window's entry point; the completion's callbacks run on the main thread, and
    // exactly one of onCompleted and onFailed per preparation.
    void prepareWebContent(const std::optional<std::string>& urlString, const std::optional<std::string>& version,
                           DownloadCompletion completion);
    void startDownload();
    void prepareBuiltInContent(const std::optional<WebContentError>& error);
    // <web root>/<active version>/web/index.html when that file exists.
    std::optional<std::string> indexURLIfReady() const;

    const DownloadProgress& progress() const { return progress_; }
    bool isReady() const { return isReady_; }
    bool isProcessing() const { return isProcessing_; }
    bool isDownloading() const { return isDownloading_; }
    bool isExtracting() const { return isExtracting_; }
    const std::string& activeWebVersion() const { return activeWebVersion_; }
    const std::string& webRootPath() const { return webRootPath_; }

    // Every character but Unicode letters, marks, digits, ".", "_" and "-" becomes "_".
    static std::string sanitize(const std::string& version);
    // A sanitised name usable as a folder of the web root: not empty and not starting with "."
    // (so never ".", ".." or a hidden folder).
    static bool isUsableVersionName(const std::string& name);

private:
    explicit WebContentManager(Options options);
    void startUp();
    void postProgress(DownloadStep step, std::optional<double> download, std::optional<double> extraction,
                      std::optional<std::string> status);
    // Any thread: the update is applied on the main queue while the manager lives.
    static void postProgress(std::weak_ptr<WebContentManager> weak, DownloadStep step, std::optional<double> download,
                             std::optional<double> extraction, std::optional<std::string> status);
    void applyProgress(DownloadStep step, std::optional<double> download, std::optional<double> extraction,
                       const std::optional<std::string>& status);
    void downloadFinished(const platform::HttpsDownloader::Result& result);
    void attemptFailed(const WebContentError& error);
    void extract(const std::string& archivePath);
    void finishExtraction();
    void removeOtherVersions();
    std::optional<DownloadCompletion> takeCompletion();

    Options options_;
    DownloadProgress progress_;
    bool isProcessing_ = false;
    bool isReady_ = false;
    bool isDownloading_ = false;
    bool isExtracting_ = false;
    std::string documentsPath_;
    std::string sandboxWebRootPath_;
    std::string externalWebRootPath_;
    std::string webRootPath_;
    std::unique_ptr<platform::HttpsDownloader> downloader_;
    std::optional<std::string> downloadURL_;
    int retryCount_ = 0;
    const int maxRetryCount_ = 2;
    const std::string indexPathString_ = "web/index.html";
    std::string activeWebVersion_;
    std::optional<DownloadCompletion> completion_;
    uint64_t extractedFileCount_ = 0;
    uint64_t totalFileCount_ = 0;
    uint64_t generation_ = 0;  // a preparation's number: late results of an earlier one are dropped
};

// Whether a web version is missing, blank or numerically below the built-in "1.2.237".
bool isWebVersionOlderThanBuiltIn(const std::optional<std::string>& version);
