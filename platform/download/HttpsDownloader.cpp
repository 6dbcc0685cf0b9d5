/*
 * Streams the body of an HTTP GET to disk from Qt signal handlers. start() creates one Transfer
 * and arms its two timers, request() issues the GET, and a redirect calls request() again with the
 * same Transfer, so the total limit and the redirect count span the hops. Limits, write failures
 * and cancel() do not finish a download themselves: they record a Stop reason and abort the reply,
 * and the finished handler turns that reason into the Result. finish() then clears transfer_ and
 * cleans up before deliver() posts the callback.
 */
#include "HttpsDownloader.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

namespace platform {

// Why a download was ended from our side; the reply then only says "cancelled".
enum class Stop { none, cancelled, timedOut, tooLarge, cannotWrite };

// Held by transfer_ and by the reply's handlers, so it stays valid in a handler after finish() has
// emptied transfer_.
struct HttpsDownloader::Transfer {
    std::string filePath;
    Progress progress;
    Done done;
    QNetworkReply* reply = nullptr;
    std::unique_ptr<QFile> file;
    int redirects = 0;
    uint64_t bytes = 0;
    // Stays -1 when no length is announced, and the final length check is then skipped.
    int64_t expected = -1;
    Stop stop = Stop::none;
    // Never restarted, unlike the stall timer, which starts again on headers and on body data.
    QTimer* total = nullptr;
    QTimer* stall = nullptr;
};

namespace {

bool IsSuccess(int status) { return status >= 200 && status <= 299; }
bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// 0 stands for no HTTP response at all, which the finished handler leaves to the network error.
int StatusOf(QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : 0;
}

bool IsHttps(const QUrl& url)
{
    return url.isValid() && url.scheme().toLower() == "https" && !url.host().isEmpty();
}

}  // namespace

HttpsDownloader::HttpsDownloader(Options options) : options_(std::move(options)) {}

HttpsDownloader::~HttpsDownloader()
{
    if (transfer_) {
        auto t = std::move(transfer_);
        t->done = nullptr;
        delete t->total;
        delete t->stall;
        // Disconnected before the abort: the finished handler uses this object and would otherwise
        // run finish() during destruction.
        t->reply->disconnect();
        t->reply->abort();
        t->reply->deleteLater();
        if (t->file) {
            t->file->remove();
        }
    }
}

bool HttpsDownloader::isHttpsUrl(const std::string& url)
{
    return IsHttps(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

// Already false once finish() has begun, even though the callback is still waiting for its turn.
bool HttpsDownloader::running() const { return transfer_ != nullptr; }

void HttpsDownloader::start(const std::string& url, const std::string& filePath, Progress progress, Done done)
{
    // Must come first: the abort can run finish() right here, which empties transfer_ and removes
    // the old file. Any later it would hit the new download, which may use the same path.
    cancel();
    if (!manager_) {
        manager_ = std::make_unique<QNetworkAccessManager>();
    }
    // Removed before the URL is checked, so that a refused start leaves no earlier file behind
    // either.
    QFile::remove(QString::fromStdString(filePath));
    if (!isHttpsUrl(url)) {
        deliver(std::move(done), Result{"not an https URL", 0, 0, false});
        return;
    }
    transfer_ = std::make_shared<Transfer>();
    transfer_->filePath = filePath;
    transfer_->progress = std::move(progress);
    transfer_->done = std::move(done);

    // Precise timers: a coarse one may fire up to 5 % early, and a limit is a limit.
    std::weak_ptr<Transfer> weak = transfer_;
    // The timeout handler holds only a weak pointer, so a timer does not keep a finished Transfer
    // alive.
    auto timer = [this, weak](std::chrono::milliseconds limit) {
        auto* timer = new QTimer(manager_.get());
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(limit);
        QObject::connect(timer, &QTimer::timeout, timer, [weak] {
            if (auto t = weak.lock(); t && t->reply) {
                t->stop = Stop::timedOut;
                t->reply->abort();
            }
        });
        timer->start();
        if (options_.limitArmed) {
            options_.limitArmed(std::chrono::milliseconds(timer->interval()));
        }
        return timer;
    };
    transfer_->total = timer(options_.totalTimeout);
    transfer_->stall = timer(options_.stallTimeout);
    request(url);
}

void HttpsDownloader::cancel()
{
    if (transfer_) {
        // Set before the abort, because the finished handler may run inside it and chooses its
        // error by this value.
        transfer_->stop = Stop::cancelled;
        transfer_->reply->abort();
    }
}

void HttpsDownloader::request(const std::string& url)
{
    QNetworkRequest qrequest{QUrl(QString::fromStdString(url), QUrl::StrictMode)};
    // Redirects come back as ordinary replies, so the finished handler can check each target for
    // https and count it.
    qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!options_.caFile.empty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Replaces the default CA list for this request rather than adding to it.
        tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(options_.caFile)));
        qrequest.setSslConfiguration(tls);
    }
    auto t = transfer_;
    QNetworkReply* reply = manager_->get(qrequest);
    t->reply = reply;
    t->bytes = 0;
    t->expected = -1;
    t->file.reset();

    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [t] { t->stall->start(); });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [this, t, reply] {
        t->stall->start();  // bytes moved: the stall clock starts again
        const int status = StatusOf(reply);
        // Once a stop is recorded, data still arriving is thrown away and no longer reaches the
        // file.
        if (!IsSuccess(status) || t->stop != Stop::none) {
            reply->readAll();  // a redirect's or an error page's body is not the file
            return;
        }
        // The file is opened at the first data of a successful response, so redirects and error
        // pages create none.
        if (!t->file) {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            t->expected = length.isValid() ? length.toLongLong() : -1;
            // Refuses an oversized body before a byte is written. With a cap of 1000, an announced
            // 1000 passes and 1001 stops.
            if (t->expected > 0 && static_cast<uint64_t>(t->expected) > options_.maxBytes) {
                t->stop = Stop::tooLarge;
                reply->abort();
                return;
            }
            t->file = std::make_unique<QFile>(QString::fromStdString(t->filePath));
            if (!t->file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                t->file.reset();
                t->stop = Stop::cannotWrite;
                reply->abort();
                return;
            }
        }
        const QByteArray chunk = reply->readAll();
        // Checked before the write, since the server may announce no length. With a cap of 1000
        // and 900 bytes written, a chunk of 100 still fits and one of 101 ends the download.
        if (t->bytes + chunk.size() > options_.maxBytes) {
            t->stop = Stop::tooLarge;
            reply->abort();
            return;
        }
        if (t->file->write(chunk) != chunk.size()) {
            t->stop = Stop::cannotWrite;
            reply->abort();
            return;
        }
        t->bytes += chunk.size();
        if (t->progress) {
            t->progress(t->bytes, t->expected);
        }
    });

    // Turns the reply's end into a Result. Each check runs only while the error is empty, so the
    // first reason found wins, and a recorded Stop goes before whatever the aborted reply says.
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, t, reply] {
        // Deferred, because the reply is still emitting this signal.
        reply->deleteLater();
        const int status = StatusOf(reply);
        Result result{{}, status, t->bytes, false};
        switch (t->stop) {
        case Stop::cancelled: result.cancelled = true; result.error = "download cancelled"; break;
        case Stop::timedOut: result.error = "download timed out"; break;
        case Stop::tooLarge: result.error = "download larger than " + std::to_string(options_.maxBytes) + " bytes"; break;
        case Stop::cannotWrite: result.error = "cannot write the downloaded file"; break;
        case Stop::none: break;
        }
        // With maxRedirects at 5, five redirects are followed and the sixth raises the count to 6
        // and fails. A relative Location is resolved against the URL that sent it.
        if (result.ok() && IsRedirect(status)) {
            const QUrl next = reply->url().resolved(QUrl(QString::fromUtf8(reply->rawHeader("Location"))));
            if (!IsHttps(next)) {
                result.error = "redirect to a URL that is not https";
            } else if (++t->redirects > options_.maxRedirects) {
                result.error = "too many redirects";
            } else {
                // Returns without finish(), so the timers keep running and the callback waits for
                // the last hop.
                request(next.toString(QUrl::FullyEncoded).toStdString());
                return;
            }
        }
        // Goes before the network error, because Qt also reports an error for statuses such as 404
        // and the number is the clearer reason.
        if (result.ok() && status != 0 && !IsSuccess(status) && !IsRedirect(status)) {
            result.error = "HTTP " + std::to_string(status);
        } else if (result.ok() && reply->error() != QNetworkReply::NoError) {
            const bool stalled = reply->error() == QNetworkReply::OperationCanceledError ||
                                 reply->error() == QNetworkReply::TimeoutError;
            result.error = stalled ? "download timed out" : reply->errorString().toStdString();
        }
        if (result.ok() && !t->file) {  // an empty body never signals readyRead
            // Gives a successful empty download its file. If opening fails, the error set here
            // also keeps the flush below from running.
            t->file = std::make_unique<QFile>(QString::fromStdString(t->filePath));
            if (!t->file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                result.error = "cannot write the downloaded file";
            }
        }
        if (result.ok() && t->expected >= 0 && static_cast<int64_t>(t->bytes) != t->expected) {
            result.error = "download ended before its announced length";
        }
        // QFile buffers writes, so a full disk may show only now, after every write() seemed to
        // succeed.
        if (result.ok() && !t->file->flush()) {
            result.error = "cannot write the downloaded file";
        }
        finish(std::move(result));
    });
}

// Ends the transfer for success and failure alike. Taking transfer_ first lets the callback call
// start() again.
void HttpsDownloader::finish(Result result)
{
    auto t = std::move(transfer_);
    for (QTimer* timer : {t->total, t->stall}) {
        timer->stop();
        // Not deleted directly: a timeout reaches this point through abort(), while that timer is
        // still emitting its signal.
        timer->deleteLater();
    }
    if (t->file) {
        // Closed before the removal below and before the callback can open the file.
        t->file->close();
    }
    if (!result.ok()) {
        QFile::remove(QString::fromStdString(t->filePath));
    }
    deliver(std::move(t->done), std::move(result));
}

void HttpsDownloader::deliver(Done done, Result result)
{
    // A reply may finish inside abort(), that is inside cancel() or start(), so `done` waits for a
    // later turn. It is posted to the application object, not to our own network objects: `done`
    // may well destroy this downloader.
    std::weak_ptr<int> alive = alive_;
    // The posted call owns its callback and result and touches no member, so it can run after this
    // object is gone and then does nothing.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [alive, done = std::move(done), result = std::move(result)] {
            if (!alive.expired() && done) {
                done(result);
            }
        },
        Qt::QueuedConnection);
}

}  // namespace platform
