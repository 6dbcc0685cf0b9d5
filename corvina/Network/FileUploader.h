#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "IFileUploader.h"
#include "QorDomesticUser.h"
#include "UploadError.h"

class QorHttpSession;

// The object-storage uploader: the storage credential (fetched through the encrypted envelope,
// held while fresh, refreshed lazily; main thread) and signed PUTs of local files to the store.
// Each transfer is hashed, signed and streamed from disk on the uploader's own thread
// "FileUploader.op.serial.queue", which alone holds the transfers in flight; the caller's
// progress and completion closures run on the main thread.
class FileUploader : public IFileUploader {
public:
    // The short-lived object-storage credential; never written to disk or to a log.
    struct OBSConfig {
        std::string ak;
        std::string sk;
        std::string bucket;
        std::optional<std::string> cdn;
        std::string endPoint;
        std::string token;
        int64_t validSecond = 0;
        int64_t expiredAt = 0;  // seconds since 1970-01-01 UTC

        // Throws strictjson::DecodeError; "cdn" may be absent, the other seven may not.
        static OBSConfig fromJson(const nlohmann::json& json);
    };
    struct Options {
        std::string caFile;
        std::chrono::milliseconds timeout{30000};
        std::function<int64_t()> now;  // seconds since 1970; the system clock when unset
        std::function<std::optional<QorDomesticUser>()> userLoader;  // the stored user when unset
        // "host:port" of a SOCKS5 proxy that tunnels the store's HTTPS by name; none: direct.
        std::optional<std::string> storeProxy;
        // The only folder whose files uploadLogFile sends; empty: the web log's folder.
        std::string logFolder;
    };
    // Speed and remaining time of one transfer, refreshed at most every kRefreshInterval.
    class UploadMetricsTracker {
    public:
        using Clock = std::chrono::steady_clock;
        static constexpr std::chrono::milliseconds kRefreshInterval{500};
        // (speed text, remaining text); "计算中..." for both on the first report and between refreshes.
        std::pair<std::string, std::string> update(int64_t sent, int64_t expected, Clock::time_point now);

    private:
        std::optional<Clock::time_point> uploadStartTime_;
        std::optional<Clock::time_point> lastProgressUpdateTime_;
        int64_t lastUploadedBytes_ = 0;
    };
    static constexpr const char* kCalculating = "计算中...";
    // Progress: the fraction done, the speed text, the remaining-time text.
    using ProgressHandler = std::function<void(float, const std::string&, const std::string&)>;
    // (file path, error, object URL, success).
    using UploadCompletion =
        std::function<void(const std::string&, const std::optional<UploadError>&, const std::string&, bool)>;
    // (error, object URL or - for a missing credential or file - the local path, success).
    using LogUploadCompletion = std::function<void(const std::optional<UploadError>&, const std::string&, bool)>;
    using CredentialCompletion = std::function<void(std::optional<OBSConfig>)>;

    // A credential this close to its expiry is refreshed already: an upload started with it must
    // not outlive it.
    static constexpr int64_t kExpiryMarginSeconds = 300;

    static FileUploader& shared();
    explicit FileUploader(Options options);
    ~FileUploader();
    FileUploader(const FileUploader&) = delete;
    FileUploader& operator=(const FileUploader&) = delete;

    // "1.50 MB" and the like, in units of 1024.
    static std::string formatByteCount(double bytes);
    // "59秒", "1分30秒", "1小时2分".
    static std::string formatDuration(double seconds);

    std::optional<std::string> authDomain;  // the API base, "host[:port]/api"
    std::optional<OBSConfig> credentialConfig;
    // The credential's secret key and session token (none without a credential): an error body
    // shows neither.
    std::vector<std::string> credentialSecrets() const;

    void fetchStorageCredential(const std::string& policyId, CredentialCompletion completion);
    // The answer of the credential request: its body (none when there was none), the transfer's
    // failure text, and the key of the envelope it answers.
    static void parseStorageCredential(const std::optional<std::string>& body, const std::string& error,
                                       const std::string& aesKey, const CredentialCompletion& completion);
    // Completion on the main thread, later, once the credential is fresh or could not be had; a
    // refresh already under way is joined rather than repeated.
    void updateAuthCredentialIfNeeded(std::function<void()> completion = {}) override;

    // PUTs the file under "apk/" or "file/" + fileName. Refusals found at once (no credential 401,
    // no file 404, a name or URL that cannot be formed 400) complete on the calling thread; the
    // rest on the main thread, once. Main thread.
    void uploadFile(const std::string& fileName, const std::string& filePath, ProgressHandler progress,
                    UploadCompletion completion);
    // PUTs one of the application's log files under "ios-client-log/<uid>/Mac/" + fileName. Only a
    // file inside the log folder and a uid of [A-Za-z0-9_-] are taken; anything else fails with 404.
    void uploadLogFile(const std::string& fileName, const std::string& filePath, ProgressHandler progress,
                       LogUploadCompletion completion);
    // The web bridge's form of the log upload.
    void uploadLogFile(const std::string& fileName, const std::string& path, std::function<void(double)> progress,
                       std::function<void(std::optional<std::string>)> completion) override;

private:
    class Transfers;
    struct Job;
    // No credential (401) or no file (404).
    std::optional<UploadError> precheck(const std::string& filePath) const;
    // The URL and the parts of the request known before hashing; 400 when no URL can be formed.
    std::optional<UploadError> prepare(const std::string& filePath, bool logFile, const std::string& key,
                                       Job& job) const;
    void startJob(Job job);
    std::string logUserId() const;

    int64_t now() const;
    bool isFresh() const;

    Options options_;
    std::unique_ptr<QorHttpSession> session_;
    std::vector<std::function<void()>> waiting_;  // completions of the refresh under way
    bool refreshing_ = false;
    std::shared_ptr<bool> alive_;
    std::unique_ptr<Transfers> transfers_;
};
