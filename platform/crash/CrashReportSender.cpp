/*
 * Works through a list of stored report files, turning each readable one into an envelope and
 * posting it. send() sets up the queue and next() walks it: files that cannot be sent are settled
 * inside its loop, while a post ends the call and the reply's finished handler calls next() again.
 * That chain keeps one request under way at a time and shares queue_, position_ and summary_.
 * send() replaces all of these, so a further call belongs after done has run.
 */
#include "CrashReportSender.h"

#include <fstream>
#include <sstream>

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include "BoundedJson.h"
#include "CrashEventBuilder.h"
#include "CrashReportStore.h"

namespace platform {

namespace {

// Far beyond a real report (a few hundred frames and breadcrumbs); a bigger file is not ours.
constexpr std::streamsize kMaxReportBytes = 4 << 20;

std::optional<std::string> readSmallFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // One byte more than the limit is requested so that a file that is too big shows up in
    // gcount(): 4194304 bytes pass, 4194305 do not. A shorter file sets eofbit and failbit, which
    // is normal here, so only bad() counts as a read error.
    std::string text(static_cast<std::size_t>(kMaxReportBytes) + 1, '\0');
    in.read(text.data(), kMaxReportBytes + 1);
    if (in.bad() || in.gcount() > kMaxReportBytes) {
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace

CrashReportSender::CrashReportSender(CrashReportDsn dsn, std::string dsnText, Options options, Log log)
    : dsn_(std::move(dsn)), dsnText_(std::move(dsnText)), options_(std::move(options)), log_(std::move(log)),
      manager_(std::make_unique<QNetworkAccessManager>())
{
    // Calling an empty std::function throws, so a no-op stands in and the rest of the class logs
    // without checking.
    if (!log_) {
        log_ = [](const std::string&) {};
    }
}

// Defined here because the header only forward-declares QNetworkAccessManager, and unique_ptr
// needs the complete type to delete it.
CrashReportSender::~CrashReportSender() = default;

void CrashReportSender::send(std::vector<std::string> paths, std::function<void(Summary)> done)
{
    queue_ = std::move(paths);
    position_ = 0;
    summary_ = {};
    done_ = std::move(done);
    // Always from the event loop, never inside this call.
    QTimer::singleShot(0, manager_.get(), [this] { next(); });
}

void CrashReportSender::next()
{
    while (position_ < queue_.size()) {
        // The position moves on before the file is handled, so a later next() starts at the
        // following report whatever happens to this one.
        const std::string path = queue_[position_++];
        const auto text = readSmallFile(path);
        if (!text) {
            // Unreadable now (gone, or too big to be a report): left as it is.
            log_("crash report " + path + " unreadable or larger than 4 MiB; left in place");
            ++summary_.kept;
            continue;
        }
        std::string error;
        const nlohmann::json report = BoundedJson::parse(*text, &error);
        std::optional<nlohmann::json> event;
        if (!report.is_discarded()) {
            event = CrashEventBuilder::event(report, &error);
        }
        if (!event) {
            // It can never be sent; keeping it would only hold a place among the kept ones.
            log_("crash report " + path + " is not a report (" + error + "); deleted");
            CrashReportStore::remove(path);
            ++summary_.discarded;
            continue;
        }
        const std::string sentAt =
            QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
        const std::string body = CrashEventBuilder::envelope(*event, dsnText_, sentAt);

        QNetworkRequest request{QUrl(QString::fromStdString(dsn_.envelopeUrl()), QUrl::StrictMode)};
        // A redirect is not followed; its 3xx status falls outside the accepted range below and
        // the report is kept.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-sentry-envelope");
        request.setRawHeader("X-Sentry-Auth", QByteArray::fromStdString(dsn_.authHeader(options_.clientName)));
        // A stalled transfer is aborted and still finishes, with an error, so the queue moves on.
        request.setTransferTimeout(static_cast<int>(options_.timeout.count()));
        if (!options_.caFile.empty()) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            // This replaces the default CA list for the request and does not add to it.
            tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(options_.caFile)));
            request.setSslConfiguration(tls);
        }
        QNetworkReply* reply = manager_->post(request, QByteArray::fromStdString(body));
        const std::string eventId = event->value("event_id", std::string());
        // manager_ is the context object: once it is destroyed with the sender, the handler can no
        // longer run on a dangling this.
        QObject::connect(reply, &QNetworkReply::finished, manager_.get(), [this, reply, path, eventId] {
            reply->deleteLater();
            // Without an HTTP response the attribute is invalid and converts to 0, which makes the
            // log line below use Qt's error text in place of a status.
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300) {
                CrashReportStore::remove(path);
                ++summary_.sent;
                log_("crash report " + eventId + " sent");
            } else {
                ++summary_.kept;
                log_("crash report " + eventId + " not sent (" +
                     (status != 0 ? "HTTP " + std::to_string(status) : reply->errorString().toStdString()) +
                     "); kept for the next start");
            }
            next();
        });
        return;
    }
    if (done_) {
        // Moved out and cleared before the call, so that done may itself call send() without its
        // new callback being overwritten.
        auto done = std::move(done_);
        done_ = nullptr;
        done(summary_);
    }
}

}  // namespace platform
