/*
 * Uploads files to an object store by HTTP PUT, signed with a temporary credential fetched from
 * the backend through an encrypted request. Callers first run updateAuthCredentialIfNeeded, which
 * fills credentialConfig; an upload started without one fails with 401. An entry point checks its
 * input, builds a Job holding its own copy of the credential, and queues it for a single worker
 * thread that hashes, signs and sends. Progress and the outcome of a queued job return through
 * MainExecutor, while a rejected input is reported directly inside the call.
 */
#include "FileUploader.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <regex>

#include <sys/eventfd.h>
#include <unistd.h>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSocketNotifier>
#include <QSslConfiguration>
#include <QThread>
#include <QUrl>

#include "AppConfig.h"
#include "ConsolePrint.h"
#include "ErrorBodyScrubber.h"
#include "Crypto.h"
#include "FileLogger.h"
#include "LogMessageHandler.h"
#include "MainExecutor.h"
#include "PaskUserTool.h"
#include "QorEncryptionUtil.h"
#include "QorHttpSession.h"
#include "StrictJson.h"
#include "UploadSigning.h"
#include "WebLogFile.h"

namespace {

void Print(const std::string& line) { ConsolePrint(line); }

// Turns an absent integer into a DecodeError, so a credential without its expiry is refused
// instead of being read as 0.
int64_t RequiredInteger(const nlohmann::json& json, const char* key)
{
    std::optional<int64_t> value;
    strictjson::Read(json, key, value);
    if (!value) {
        throw strictjson::DecodeError(std::string("\"") + key + "\": missing");
    }
    return *value;
}

// Formats in UTC whatever the local time zone: 0 gives "1970-01-01 00:00:00 +0000". gmtime_r fills
// a caller-owned struct, so threads do not share a result buffer.
std::string DateDescription(int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S +0000", &tm);
    return text;
}

}  // namespace

FileUploader::OBSConfig FileUploader::OBSConfig::fromJson(const nlohmann::json& json)
{
    strictjson::RequireObject(json);
    OBSConfig config;
    config.ak = strictjson::ReadRequired(json, "ak");
    config.bucket = strictjson::ReadRequired(json, "bucket");
    config.endPoint = strictjson::ReadRequired(json, "endPoint");
    config.sk = strictjson::ReadRequired(json, "sk");
    config.cdn = strictjson::ReadRequired(json, "cdn");
    config.expiredAt = RequiredInteger(json, "expiredAt");
    config.validSecond = RequiredInteger(json, "validSecond");
    config.token = strictjson::ReadRequired(json, "token");
    return config;
}

// The instance is created on first use and is not destroyed at exit, so its destructor and the
// join of its worker thread do not run during static destruction. authDomain is set here only when
// the configured host passes the check; while it is unset, fetchStorageCredential reports no
// credential.
FileUploader& FileUploader::shared()
{
    static auto* uploader = [] {
        const AppConfig config = AppConfig::load();
        QorEncryptionUtil::setServerModulus(config.rsaModulus);
        auto* made = new FileUploader(Options{config.caFile, std::chrono::milliseconds(30000), {}, {}, {}, {}});
        if (AppConfig::isValidHost(config.apiHost)) {
            made->authDomain = config.apiHost + "/api";
        }
        return made;
    }();
    return *uploader;
}

// alive_ serves as a lifetime token: callbacks hold a weak_ptr to it and find it expired once the
// uploader is gone.
FileUploader::FileUploader(Options options) : options_(std::move(options)), alive_(std::make_shared<bool>(true)) {}


// Seconds since the Unix epoch, the unit expiredAt is compared in. A clock given in the options
// takes precedence.
int64_t FileUploader::now() const
{
    if (options_.now) {
        return options_.now();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The margin ends a credential's use before its real expiry. With a margin of 60 and an expiry of
// 1000, for instance, the last fresh second would be 939, since 940 > 940 is false.
bool FileUploader::isFresh() const
{
    return credentialConfig && credentialConfig->expiredAt - kExpiryMarginSeconds > now();
}

// Completion receives no value on any failure. It may run inside this call (no authDomain), from
// MainExecutor (no envelope) or from the session's callback, so a caller must not rely on one
// thread or on having returned first.
void FileUploader::fetchStorageCredential(const std::string& policyId, CredentialCompletion completion)
{
    const nlohmann::json body = {{"policyId", policyId}};
    if (!authDomain) {
        completion(std::nullopt);
        return;
    }
    const auto user = options_.userLoader ? options_.userLoader() : PaskUserTool::shared().loadUser();
    auto envelope = QorEncryptionUtil::prepareEncryptedRequest(body, user);
    if (!envelope) {
        // A request without its envelope can only fail at the server; it is not sent at all.
        platform::MainExecutor::Post([completion = std::move(completion)] { completion(std::nullopt); });
        return;
    }
    QorHttpSession::Request request;
    request.method = "POST";
    request.url = AppConfig::httpsUrl(*authDomain, "/tw/storage/getCredential");
    request.headers.emplace_back("Content-Type", "application/json");
    for (const auto& header : envelope->headers) {
        request.headers.push_back(header);
    }
    request.body = envelope->body;
    // Made on the first request and kept for later ones.
    if (!session_) {
        session_ = std::make_unique<QorHttpSession>(
            QorHttpSession::Options{options_.caFile, options_.timeout, options_.timeout});
    }
    // The reply is decrypted with the AES key of this very request, so the key travels in the
    // callback. The callback does not capture the uploader and therefore does not depend on its
    // lifetime.
    session_->send(request, [key = envelope->aesKey, completion = std::move(completion)](QorHttpSession::Result r) {
        // The session's error text is passed on only when no HTTP status arrived (status 0).
        parseStorageCredential(r.body, r.status == 0 ? r.error : std::string(), key, completion);
    });
}

// Goes from body to decrypted payload to OBSConfig. The first step that fails ends in completion
// with no value, so completion is called exactly once on every path.
void FileUploader::parseStorageCredential(const std::optional<std::string>& body, const std::string& error,
                                          const std::string& aesKey, const CredentialCompletion& completion)
{
    if (!body) {
        if (!error.empty()) {
            Print("获取OBS配置失败: " + error);
        }
        completion(std::nullopt);
        return;
    }
    const auto payload = QorEncryptionUtil::decryptResponse(*body, aesKey);
    if (!payload) {
        Print("解密响应数据失败");
        completion(std::nullopt);
        return;
    }
    std::string reason;
    auto config = strictjson::Decode<OBSConfig>(*payload, &reason);
    if (!config) {
        Print("解析OBS配置失败：缺少必要字段");
        completion(std::nullopt);
        return;
    }
    completion(std::move(config));
}

// Refreshes the credential with at most one request in flight. Callers that arrive meanwhile are
// queued and released together when it ends. Completion runs after a failed fetch as well and
// carries no result; whether a credential exists shows in credentialConfig, which the upload's own
// check reads.
void FileUploader::updateAuthCredentialIfNeeded(std::function<void()> completion)
{
    if (isFresh()) {
        Print("FileUploader.updateAuthCredentialIfNeeded, 不需要刷新桶Credential");
        if (completion) {
            // Posted rather than called, so completion is not run inside this function even when
            // there is nothing to fetch.
            platform::MainExecutor::Post(std::move(completion));
        }
        return;
    }
    // Queued before the refreshing_ test, so that a caller who finds a refresh under way still
    // gets its completion.
    if (completion) {
        waiting_.push_back(std::move(completion));
    }
    if (refreshing_) {
        return;
    }
    Print(credentialConfig ? "FileUploader.credentialConfig date is out" : "FileUploader.credentialConfig is nil");
    refreshing_ = true;
    std::weak_ptr<bool> alive = alive_;
    fetchStorageCredential("userFile", [this, alive](std::optional<OBSConfig> fetched) {
        // The fetch may answer inside the call or from the session's callback. Posting brings the
        // change of credentialConfig, refreshing_ and waiting_ to one place in both cases.
        platform::MainExecutor::Post([this, alive, fetched = std::move(fetched)]() mutable {
            // Must come before any member is touched: the uploader may have been destroyed while
            // the request was out.
            if (alive.expired()) {
                return;
            }
            if (fetched) {
                credentialConfig = std::move(fetched);
                Print("Optional<FileUploader>.updateAuthCredentialIfNeeded, 过期时间: " +
                      DateDescription(credentialConfig->expiredAt));
            } else if (credentialConfig && !isFresh()) {
                // An expired credential would only earn the upload a refusal from the store.
                credentialConfig.reset();
            }
            // The flag is cleared and the list moved to a local before any completion runs. A
            // completion may then call updateAuthCredentialIfNeeded again: it can start a new
            // refresh and append to waiting_ without disturbing the loop below.
            refreshing_ = false;
            auto completions = std::move(waiting_);
            waiting_.clear();
            for (auto& done : completions) {
                done();
            }
        });
    });
}

// ---- transfers ----------------------------------------------------------------------------------

namespace {

// Qt measures this as time without any bytes transferred, not as a limit on the whole upload, so a
// large file may take longer as long as data moves.
constexpr int kRequestTimeoutMs = 60000;
const std::string kReadFailed = "文件读取失败";

std::string Text(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// Decoding replaces malformed bytes with U+FFFD, so only well-formed text survives the round trip
// unchanged. A lone byte FF comes back as EF BF BD and fails the comparison.
bool IsUtf8(const std::string& bytes)
{
    return QString::fromUtf8(QByteArray::fromStdString(bytes)).toUtf8().toStdString() == bytes;
}

}  // namespace

// Picks the largest unit whose value is at least 1, before rounding: 1536 gives "1.50 KB", and
// 1048575 still gives "1024.00 KB" because it is just below one MB. Zero and negative values fall
// through to plain bytes.
std::string FileUploader::formatByteCount(double bytes)
{
    constexpr double kKiB = 1024.0;
    if (bytes / (kKiB * kKiB * kKiB) >= 1) {
        return Text("%.2f GB", bytes / (kKiB * kKiB * kKiB));
    }
    if (bytes / (kKiB * kKiB) >= 1) {
        return Text("%.2f MB", bytes / (kKiB * kKiB));
    }
    if (bytes / kKiB >= 1) {
        return Text("%.2f KB", bytes / kKiB);
    }
    return Text("%.0f B", bytes);
}

// Shows at most two units and cuts off the rest: 125 gives "2分5秒" and 3725 gives "1小时2分", its last
// 5 seconds dropped. Below a minute the value is rounded instead, so 59.7 reads "60秒".
std::string FileUploader::formatDuration(double seconds)
{
    if (seconds < 60) {
        return Text("%.0f秒", seconds);
    }
    if (seconds < 3600) {
        return std::to_string(static_cast<int64_t>(seconds / 60)) + "分" +
               std::to_string(static_cast<int64_t>(std::fmod(seconds, 60.0))) + "秒";
    }
    return std::to_string(static_cast<int64_t>(seconds / 3600)) + "小时" +
           std::to_string(static_cast<int64_t>(std::fmod(seconds, 3600.0) / 60)) + "分";
}

// Derives speed from the bytes sent since the last accepted sample, not since the start, so the
// figure follows the current rate. If 1048576 bytes went out in 2 seconds and 5242880 remain, the
// result is "512.00 KB/s" and "10秒".
std::pair<std::string, std::string> FileUploader::UploadMetricsTracker::update(int64_t sent, int64_t expected,
                                                                               Clock::time_point now)
{
    // The first report only sets the baseline; a speed needs two samples.
    if (!uploadStartTime_) {
        uploadStartTime_ = now;
        lastProgressUpdateTime_ = now;
        lastUploadedBytes_ = sent;
        return {kCalculating, kCalculating};
    }
    const auto elapsed = now - lastProgressUpdateTime_.value_or(now);
    // A report that comes too early leaves the baseline alone, so short intervals add up until one
    // is long enough. It also keeps the elapsed time used as divisor below above zero.
    if (elapsed < kRefreshInterval) {
        return {kCalculating, kCalculating};
    }
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double speed = static_cast<double>(sent - lastUploadedBytes_) / seconds;
    lastProgressUpdateTime_ = now;
    lastUploadedBytes_ = sent;
    // A stalled upload has speed 0 and no meaningful remaining time; the test also avoids the
    // division by zero.
    const std::string remaining =
        speed > 0 ? formatDuration(static_cast<double>(expected - sent) / speed) : std::string(kCalculating);
    return {formatByteCount(speed) + "/s", remaining};
}

// One upload as the entry point hands it to the uploader's thread.
struct FileUploader::Job {
    std::string filePath;
    std::string url;        // fully encoded
    std::string objectKey;  // encoded, as in the URL path
    std::string contentType;
    bool logFile = false;
    // A copy taken when the upload is prepared: a later refresh or reset of credentialConfig does
    // not reach a job already queued.
    OBSConfig credential;
    ProgressHandler progress;
    // The raw outcome: an HTTP status (0: none), the body, the failure's text when there was no
    // response. Runs on the uploader's thread.
    std::function<void(int status, const std::string& body, const std::optional<std::string>& error)> finish;
};

namespace {

// The uploader's thread: a Qt event loop that runs posted tasks in order. Tasks travel in a queue
// under a std::mutex and the wake-up is a write to an eventfd that a notifier made on the thread
// itself watches, so no object crosses threads through Qt's event queue (which the thread
// sanitizer cannot see into).
class TaskThread : public QThread {
public:
    // Non-blocking, because drain() also runs when nothing was posted; a blocking read of a zero
    // counter would hang the thread before its event loop starts.
    TaskThread() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~TaskThread() override
    {
        // Quitting is itself a task, so everything posted earlier runs first. No other thread may
        // post once destruction has begun.
        post([this] { quit(); });
        wait();
        // Qt's join is invisible to the thread sanitizer; the lock orders the thread's last
        // swap of the queue before the queue's destruction here.
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.clear();
        ::close(wake_);
    }

    // Callable from any thread while the object lives. The task is queued before the wake-up is
    // written, so the drain it triggers finds the task.
    void post(std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        // An eventfd takes writes of exactly eight bytes and adds them to its counter. Several
        // posts may therefore merge into one wake-up, which is enough because a drain takes the
        // whole queue.
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof(one));
    }

protected:
    void run() override
    {
        // Created inside run() so that it belongs to this thread, whose event loop then delivers
        // its signal here.
        QSocketNotifier notifier(static_cast<qintptr>(wake_), QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, [this] { drain(); });
        drain();  // what was posted before the notifier watched
        exec();
    }

private:
    void drain()
    {
        uint64_t count = 0;
        // The counter is reset before the queue is taken. In the opposite order, a task posted
        // between the two steps would lose its wake-up and lie in the queue until the next post.
        // This way round the worst case is one drain that finds nothing.
        [[maybe_unused]] const auto read = ::read(wake_, &count, sizeof(count));
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            batch.swap(tasks_);
        }
        // Tasks run without the lock, so a task may itself call post() without deadlock; what it
        // posts is handled by a later drain.
        for (auto& task : batch) {
            task();
        }
    }

    const int wake_;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace

// The uploader's thread with its network access manager, and every transfer in flight. All state
// here is touched only on that thread.
class FileUploader::Transfers {
public:
    Transfers(std::string caFile, std::optional<std::string> proxy) : caFile_(std::move(caFile)), proxy_(std::move(proxy))
    {
        thread_.setObjectName("FileUploader.op.serial.queue");
        thread_.start();
    }
    ~Transfers()
    {
        // Replies and the manager belong to the thread: drop them there, without finishing
        // anyone's transfer.
        std::promise<void> dropped;
        // Posted last, so starts queued earlier have already run and their replies are in the map
        // when it is cleared.
        post([this, &dropped] {
            for (auto& [id, transfer] : inFlight_) {
                // Disconnecting has to precede abort(), which emits finished: the handler would
                // otherwise erase from inFlight_ during this loop and report the upload's end.
                QObject::disconnect(transfer.reply, nullptr, nullptr, nullptr);
                transfer.reply->abort();
                delete transfer.reply;
            }
            inFlight_.clear();
            manager_.reset();
            dropped.set_value();
        });
        // Waits until the thread has let go of the replies and the manager, since the members are
        // destroyed on the calling thread after this.
        dropped.get_future().wait();
    }

    void post(std::function<void()> task) { thread_.post(std::move(task)); }

    // On the uploader's thread.
    void start(Job job)
    {
        std::string reason;
        // The digests go into the signed headers, so the whole file is read before anything is
        // sent, and it is read again as the request body. It must not change in between, or the
        // headers would describe other content. Other transfers on this thread wait while it is
        // hashed.
        const auto digests = UploadSigning::streamHash(job.filePath, &reason);
        if (!digests) {
            job.finish(0, {}, kReadFailed + ": " + reason);
            return;
        }
        const std::string contentMD5 = platform::crypto::Base64Encode(digests->md5);
        const std::string payloadHash = UploadSigning::sha256HexString(digests->sha256);
        UploadSigning::Headers headers;
        // A credential with a session token is signed the AWS V4 way; one without uses the store's
        // own header signature with access key and secret alone.
        if (!job.credential.token.empty()) {
            headers = UploadSigning::awsV4Authorization("PUT", job.objectKey, job.contentType, contentMD5, payloadHash,
                                                        job.credential, UploadSigning::compactIso8601(std::time(nullptr)));
        } else {
            // Kept in a variable because the Date header must carry exactly the text that was
            // signed; a second call might fall into the next second.
            const std::string date = UploadSigning::rfc1123(std::time(nullptr));
            const std::string signature = UploadSigning::obsHeaderSignature(
                contentMD5, job.contentType, date, job.credential.bucket, job.objectKey, job.credential.sk);
            headers = {{"Date", date}, {"Authorization", "OBS " + job.credential.ak + ":" + signature}};
            if (!job.contentType.empty()) {
                headers.emplace_back("Content-Type", job.contentType);
            }
            headers.emplace_back("Content-MD5", contentMD5);
        }
        QNetworkRequest request(QUrl::fromEncoded(QByteArray::fromStdString(job.url), QUrl::StrictMode));
        for (const auto& [name, value] : headers) {
            // Qt writes Host from the URL, the same text that was signed; a second one would be
            // refused by the store.
            if (name != "Host") {
                request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
            }
        }
        request.setRawHeader("x-obs-acl", "public-read");
        request.setTransferTimeout(kRequestTimeoutMs);
        // A redirect is not followed, so a 3xx arrives as an ordinary status, which Outcome
        // reports as a failure.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        if (!caFile_.empty()) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            // Replaces the default certificate authorities for this request instead of adding to
            // them.
            tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(caFile_)));
            request.setSslConfiguration(tls);
        }
        auto file = std::make_unique<QFile>(QString::fromStdString(job.filePath));
        if (!file->open(QIODevice::ReadOnly)) {
            job.finish(0, {}, kReadFailed + ": " + file->errorString().toStdString());
            return;
        }
        QNetworkReply* reply = manager().put(request, file.get());
        // Qt reads the body from the file while the transfer runs, so the file has to live as long
        // as the reply. As its child it is deleted together with it.
        file.release()->setParent(reply);
        // The signal handlers carry this id and look the transfer up, so a signal that comes after
        // the entry was erased finds nothing and does no harm.
        const uint64_t id = ++lastId_;
        inFlight_.emplace(id, InFlight{reply, std::move(job), {}, {}, false});
        QObject::connect(reply, &QNetworkReply::readyRead, [this, id] {
            if (auto it = inFlight_.find(id); it != inFlight_.end()) {
                it->second.body += it->second.reply->readAll().toStdString();
            }
        });
        QObject::connect(reply, &QNetworkReply::uploadProgress, [this, id](qint64 sent, qint64 total) {
            progress(id, sent, total);
        });
        QObject::connect(reply, &QNetworkReply::finished, [this, id] { finished(id); });
    }

private:
    struct InFlight {
        QNetworkReply* reply;
        Job job;
        UploadMetricsTracker metrics;
        std::string body;
        bool sawTotal = false;
    };

    // Built on first use from start(), hence on the worker thread: Qt requires a network manager
    // to be used on the thread it belongs to.
    QNetworkAccessManager& manager()
    {
        if (!manager_) {
            manager_ = std::make_unique<QNetworkAccessManager>();
            if (proxy_) {
                // The text is expected as host:port, split at the last colon: "proxyhost:1080"
                // gives the host proxyhost and port 1080. std::stoi throws when the port is not a
                // number.
                const auto colon = proxy_->rfind(':');
                // SOCKS5, not an HTTP tunnel: Qt hands a body to its HTTP tunnel all at once, so the
                // progress would read 100% while the store has barely begun; over SOCKS5 it follows
                // what the peer has taken.
                manager_->setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QString::fromStdString(proxy_->substr(0, colon)),
                                                 static_cast<quint16>(std::stoi(proxy_->substr(colon + 1)))));
            } else {
                // Set explicitly, because a manager without a proxy of its own would follow the
                // application-wide proxy setting.
                manager_->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
            }
        }
        return *manager_;
    }

    void progress(uint64_t id, qint64 sent, qint64 total)
    {
        auto it = inFlight_.find(id);
        if (it == inFlight_.end() || !it->second.job.progress) {
            return;
        }
        // Qt closes an upload with a (0, 0) report; after real figures it would read as a fall
        // back to nothing and a negative speed.
        if (total < 1 && it->second.sawTotal) {
            return;
        }
        it->second.sawTotal = it->second.sawTotal || total >= 1;
        auto [speed, remaining] = it->second.metrics.update(sent, total, UploadMetricsTracker::Clock::now());
        // With an empty file or an unknown size there is no total to divide by, so the fraction
        // stays at 0.
        const float fraction = total < 1 ? 0.0f : static_cast<float>(sent) / static_cast<float>(total);
        // The handler and its values are copied into the task, which therefore needs nothing from
        // inFlight_ when it runs.
        platform::MainExecutor::Post([handler = it->second.job.progress, fraction, speed = std::move(speed),
                                      remaining = std::move(remaining)] { handler(fraction, speed, remaining); });
    }

    void finished(uint64_t id)
    {
        auto it = inFlight_.find(id);
        if (it == inFlight_.end()) {
            return;
        }
        // Taken out of the map before finish is called, so the entry is already gone while the
        // outcome is handled.
        InFlight transfer = std::move(it->second);
        inFlight_.erase(it);
        // Fetches whatever arrived after the last readyRead, so the body is complete.
        transfer.body += transfer.reply->readAll().toStdString();
        const QVariant status = transfer.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        std::optional<std::string> error;
        // Qt also flags an error for replies such as 403. Once a status exists that error is
        // ignored and the store's status and body decide; the error text is used only when no
        // response came.
        if (!status.isValid()) {
            error = transfer.reply->errorString().toStdString();
        }
        // This runs inside the reply's own signal, where deleting it at once is not allowed. The
        // file goes with it.
        transfer.reply->deleteLater();
        transfer.job.finish(status.isValid() ? status.toInt() : 0, transfer.body, error);
    }

    std::string caFile_;
    std::optional<std::string> proxy_;
    // Declared before the manager and the map and so destroyed after them; by then the
    // destructor's task has emptied both on this thread.
    TaskThread thread_;
    std::unique_ptr<QNetworkAccessManager> manager_;
    std::map<uint64_t, InFlight> inFlight_;
    uint64_t lastId_ = 0;
};

// Without a user or uid the placeholder "userID" is used. It passes the pattern in uploadLogFile,
// so logs can be sent without a login and are stored under that name.
std::string FileUploader::logUserId() const
{
    const auto user = options_.userLoader ? options_.userLoader() : PaskUserTool::shared().loadUser();
    return user && user->uid ? *user->uid : std::string("userID");
}

// Entry points take these values when the job is built, so the error text is scrubbed of the
// credential the job used even if a refresh has replaced it since.
std::vector<std::string> FileUploader::credentialSecrets() const
{
    if (!credentialConfig) {
        return {};
    }
    return {credentialConfig->sk, credentialConfig->token};
}

// The credential is checked before the file, so a call lacking both reports 401, not 404. An error
// while probing the path counts as a missing file.
std::optional<UploadError> FileUploader::precheck(const std::string& filePath) const
{
    if (!credentialConfig) {
        Print("FileUploader.uploadFile fail, credential config is null");
        return UploadError::make(401, "凭证配置为空，请先获取上传凭证");
    }
    std::error_code ec;
    if (filePath.empty() || !std::filesystem::exists(filePath, ec)) {
        return UploadError::make(404, kReadFailed);
    }
    return std::nullopt;
}

// Requires a successful precheck(), because credentialConfig is dereferenced without a test. The
// key must arrive already encoded: it goes unchanged into both the URL and the signature, which
// have to agree.
std::optional<UploadError> FileUploader::prepare(const std::string& filePath, bool logFile, const std::string& key,
                                                 Job& job) const
{
    job.filePath = filePath;
    job.logFile = logFile;
    job.credential = *credentialConfig;
    job.objectKey = key;
    job.contentType = logFile ? "text/plain" : UploadSigning::mimeType(filePath);
    // The bucket forms the first label of the host name, ahead of the endpoint. An empty bucket
    // would leave a host beginning with a dot, hence its own test below.
    job.url = "https://" + job.credential.bucket + "." + job.credential.endPoint + "/" + key;
    const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(job.url), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || job.credential.bucket.empty()) {
        return UploadError::make(400, "无效的上传 URL");
    }
    return std::nullopt;
}

// The worker thread starts with the first upload. The raw pointer in the task stays valid, because
// the destructor of Transfers waits for the tasks queued before it.
void FileUploader::startJob(Job job)
{
    if (!transfers_) {
        transfers_ = std::make_unique<Transfers>(options_.caFile, options_.storeProxy);
    }
    Transfers* transfers = transfers_.get();
    transfers->post([transfers, job = std::move(job)]() mutable { transfers->start(std::move(job)); });
}

namespace {

// The completion rules shared by both entry points: an error, a 2xx, another status, no response.
std::optional<UploadError> Outcome(int status, const std::string& body, const std::optional<std::string>& error,
                                   const std::vector<std::string>& secrets)
{
    // Checked first: a transport failure comes with status 0 and would otherwise lose its own text
    // to the general message below.
    if (error) {
        return UploadError::make(-1, *error);
    }
    if (status >= 200 && status <= 299) {
        return std::nullopt;
    }
    if (status == 0) {
        return UploadError::make(-1, "无效的响应");
    }
    const std::string prefix = "上传失败 (HTTP " + std::to_string(status) + "): ";
    // A refusal may echo the signature and the session token: they never travel on.
    return UploadError::make(status, IsUtf8(body) ? prefix + ErrorBodyScrubber::scrub(body, secrets)
                                                  : std::string("上传失败"));
}

}  // namespace

void FileUploader::uploadFile(const std::string& fileName, const std::string& filePath, ProgressHandler progress,
                              UploadCompletion completion)
{
    // Holds completion by reference and calls it directly, so it may only be used before
    // completion is moved into job.finish.
    const auto fail = [&](const UploadError& error) {
        if (completion) {
            completion(filePath, error, "", false);
        }
    };
    // The folder follows the extension of the path on disk, not of fileName, in any case: "A.APK"
    // goes under apk, everything else under file.
    std::string extension = std::filesystem::path(filePath).extension().string();
    extension = QString::fromStdString(extension).toLower().toStdString();
    const std::string prefix = extension == ".apk" ? "apk" : "file";
    if (auto error = precheck(filePath)) {
        fail(*error);
        return;
    }
    if (fileName.empty() || !IsUtf8(fileName)) {
        fail(UploadError::make(400, "文件名编码失败"));
        return;
    }
    Job job;
    // Only the file name is encoded, so the slash after the prefix remains a separator in the
    // object key.
    if (auto error = prepare(filePath, false, prefix + "/" + UploadSigning::encodeObjectKey(fileName, false), job)) {
        fail(*error);
        return;
    }
    job.progress = std::move(progress);
    // Runs on the worker thread: it writes the log line and works out the outcome there, then
    // posts the caller's completion. The URL is handed over only on success; a failure gets an
    // empty string.
    job.finish = [filePath, url = job.url, secrets = credentialSecrets(), completion = std::move(completion)](
                     int status, const std::string& body, const std::optional<std::string>& error) {
        LogMessageHandler::appendWebLog("[upload-trace] OBS response file=" + filePath +
                                        ", status=" + (status ? std::to_string(status) : std::string("none")) +
                                        ", error=" + error.value_or("none"));
        auto failure = Outcome(status, body, error, secrets);
        if (completion) {
            platform::MainExecutor::Post([completion, filePath, url, failure = std::move(failure)] {
                completion(filePath, failure, failure ? std::string() : url, !failure);
            });
        }
    };
    startJob(std::move(job));
}

void FileUploader::uploadLogFile(const std::string& fileName, const std::string& filePath, ProgressHandler progress,
                                 LogUploadCompletion completion)
{
    const auto fail = [&](const UploadError& error, const std::string& text) {
        if (completion) {
            completion(error, text, false);
        }
    };
    // The uid becomes a folder in the object key. The pattern must match it as a whole, so a slash
    // or a dot anywhere refuses the upload.
    const std::string uid = logUserId();
    static const std::regex kUid("[A-Za-z0-9_-]+");
    // Only the application's own logs leave the machine: a path that resolves anywhere else (a
    // "..", a link out of the folder) or a uid that would change the key's folders is refused.
    std::error_code ec;
    const auto folder = std::filesystem::canonical(
        options_.logFolder.empty() ? WebLogFile::defaultFolder() : std::filesystem::path(options_.logFolder), ec);
    // This call overwrites ec, so an error from resolving the folder is no longer visible in it.
    // The test for an empty folder below catches that case, since canonical returns an empty path
    // on failure.
    const auto file = std::filesystem::canonical(filePath, ec);
    // The file must lie directly in the folder, not in a subfolder, and its resolved name must
    // equal fileName, so a link to a differently named log is refused too.
    const bool inside = !ec && !folder.empty() && file.parent_path() == folder &&
                        std::filesystem::is_regular_file(file, ec) && file.filename() == fileName;
    if (auto error = precheck(filePath)) {
        fail(*error, filePath);
        return;
    }
    if (!inside || !std::regex_match(uid, kUid)) {
        LogWarning("FileUploader.uploadLogFile refused a file outside the log folder or a malformed user id",
                   LogTag::upload);
        fail(UploadError::make(404, kReadFailed), filePath);
        return;
    }
    const std::string key = "ios-client-log/" + uid + "/Mac/" + UploadSigning::encodeObjectKey(fileName, false);
    Job job;
    // Passes on the resolved path that was checked above, not the caller's spelling of it.
    if (auto error = prepare(file.string(), true, key, job)) {
        fail(*error, std::string());
        return;
    }
    job.progress = std::move(progress);
    job.finish = [url = job.url, secrets = credentialSecrets(), completion = std::move(completion)](
                     int status, const std::string& body, const std::optional<std::string>& error) {
        auto failure = Outcome(status, body, error, secrets);
        if (completion) {
            platform::MainExecutor::Post([completion, url, failure = std::move(failure)] {
                completion(failure, failure ? std::string() : url, !failure);
            });
        }
    };
    startJob(std::move(job));
}

// Adapts the other overload for callers that want only a fraction and an error message: no message
// means success, and speed, remaining time and URL are dropped. The three-argument lambdas select
// that overload, so this does not call itself.
void FileUploader::uploadLogFile(const std::string& fileName, const std::string& path,
                                 std::function<void(double)> progress,
                                 std::function<void(std::optional<std::string>)> completion)
{
    uploadLogFile(
        fileName, path,
        [progress = std::move(progress)](float fraction, const std::string&, const std::string&) {
            // The wrapper lambda is never an empty function, so the caller's handler has to be
            // tested here; the same holds for completion below.
            if (progress) {
                progress(fraction);
            }
        },
        [completion = std::move(completion)](const std::optional<UploadError>& error, const std::string&, bool) {
            if (completion) {
                completion(error ? std::optional<std::string>(error->message) : std::nullopt);
            }
        });
}

// Defined here because Transfers is a complete type only in this file, as destroying transfers_
// requires. Uploads still in flight are dropped without their completion being called.
FileUploader::~FileUploader() = default;
