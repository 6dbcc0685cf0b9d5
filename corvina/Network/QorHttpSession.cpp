#include "QorHttpSession.h"

#include <QFile>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <memory>

#include <zlib.h>

namespace {

// A request body that can be read through once only. Qt rewinds a body only to send its request
// again (after the connection closed before any answer); a body that refuses to rewind makes it
// give up with an error instead. The first send reads it from the start without rewinding.
class OneTimeBody : public QIODevice {
public:
    OneTimeBody(QByteArray data, QObject* parent) : QIODevice(parent), data_(std::move(data))
    {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return data_.size(); }
    bool seek(qint64) override { return false; }

protected:
    qint64 readData(char* out, qint64 max) override
    {
        const qint64 n = std::min<qint64>(max, data_.size() - offset_);
        if (n <= 0) {
            return -1;
        }
        std::memcpy(out, data_.constData() + offset_, static_cast<size_t>(n));
        offset_ += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray data_;
    qint64 offset_ = 0;
};

std::optional<std::string> InflateWith(const std::string& data, int windowBits, bool* tooLarge)
{
    z_stream stream{};
    if (inflateInit2(&stream, windowBits) != Z_OK) {
        return std::nullopt;
    }
    std::string out;
    char buffer[16384];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        rc = ::inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&stream);
            return std::nullopt;
        }
        out.append(buffer, sizeof(buffer) - stream.avail_out);
        if (out.size() > QorHttpSession::kMaxInflatedBytes) {
            *tooLarge = true;
            inflateEnd(&stream);
            return std::nullopt;
        }
    }
    inflateEnd(&stream);
    return out;
}

}  // namespace

QorHttpSession::QorHttpSession(Options options) : options_(std::move(options)) {}

QorHttpSession::~QorHttpSession() = default;

std::optional<std::string> QorHttpSession::inflate(const std::string& data, const std::string& encoding, bool* tooLarge)
{
    bool large = false;
    std::optional<std::string> out;
    if (encoding == "gzip") {
        out = InflateWith(data, 16 + MAX_WBITS, &large);
    } else {
        // "deflate" is zlib-wrapped by the standard, raw by some servers: take either.
        out = InflateWith(data, MAX_WBITS, &large);
        if (!out && !large) {
            out = InflateWith(data, -MAX_WBITS, &large);
        }
    }
    if (tooLarge) {
        *tooLarge = large;
    }
    return out;
}

bool QorHttpSession::transferFailed(int error)
{
    // Qt reports an HTTP status of 400 and above as an error of the content, protocol or server
    // kind; the network and proxy kinds, a protocol failure and a failed resend mean the transfer
    // itself broke off.
    switch (static_cast<QNetworkReply::NetworkError>(error)) {
    case QNetworkReply::NoError:
        return false;
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::ContentReSendError:
        return true;
    default:
        return error < QNetworkReply::ContentAccessDenied;
    }
}

void QorHttpSession::send(const Request& request, std::function<void(Result)> done)
{
    if (!manager_) {
        manager_ = std::make_unique<QNetworkAccessManager>();
    }
    const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(request.url), QUrl::StrictMode);
    QNetworkRequest qrequest(url);
    for (const auto& [name, value] : request.headers) {
        qrequest.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    qrequest.setTransferTimeout(static_cast<int>(options_.transferTimeout.count()));
    qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!options_.caFile.empty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(options_.caFile)));
        qrequest.setSslConfiguration(tls);
    }
    const QByteArray body = request.body ? QByteArray::fromStdString(*request.body) : QByteArray();
    QNetworkReply* reply = nullptr;
    if (request.sendOnce) {
        // A connection of its own: a kept-alive one the server has meanwhile closed would fail the
        // request before it ever left.
        auto* fresh = new QNetworkAccessManager(manager_.get());
        auto* once = new OneTimeBody(body, fresh);
        qrequest.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
        reply = fresh->sendCustomRequest(qrequest, QByteArray::fromStdString(request.method), once);
        QObject::connect(reply, &QNetworkReply::finished, fresh, &QObject::deleteLater);
    } else {
        reply = manager_->sendCustomRequest(qrequest, QByteArray::fromStdString(request.method), body);
    }

    auto* total = new QTimer(reply);
    total->setSingleShot(true);
    QObject::connect(total, &QTimer::timeout, reply, [reply] { reply->abort(); });
    total->start(static_cast<int>(options_.totalTimeout.count()));

    // A body announced or arriving beyond the cap ends the transfer there: nothing more is read.
    auto oversized = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, oversized](qint64 received, qint64 announced) {
        if (!*oversized && (received > qint64(kMaxBodyBytes) || announced > qint64(kMaxBodyBytes))) {
            *oversized = true;
            reply->abort();
        }
    });

    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, oversized, done = std::move(done), urlText = request.url] {
        Result result;
        result.url = urlText;
        if (*oversized) {
            result.error = "响应数据超过 " + std::to_string(kMaxBodyBytes) + " 字节";
            reply->deleteLater();
            done(std::move(result));
            return;
        }
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        result.status = status.isValid() ? status.toInt() : 0;
        std::string bytes = reply->readAll().toStdString();
        if (reply->error() != QNetworkReply::NoError) {
            result.error = reply->errorString().toStdString();
        }
        if (transferFailed(reply->error())) {
            // A head came, but not the whole answer (the peer closed short of its announced length,
            // the time-out struck mid-body): what arrived is no answer, whatever its status said.
            result.cutShortStatus = result.status;
            result.status = 0;
            bytes.clear();
        }
        const std::string encoding = reply->rawHeader("Content-Encoding").trimmed().toLower().toStdString();
        if (!bytes.empty() && (encoding == "gzip" || encoding == "deflate")) {
            bool tooLarge = false;
            auto inflated = inflate(bytes, encoding, &tooLarge);
            if (tooLarge) {
                // Refused as no answer at all, like a body too large as received.
                result.status = 0;
                result.error = "解压后的响应数据超过 " + std::to_string(kMaxInflatedBytes) + " 字节";
                bytes.clear();
            } else if (!inflated) {
                result.error = "压缩数据无法解压 (" + encoding + ")";
                bytes.clear();
            } else {
                bytes = std::move(*inflated);
            }
        }
        if (!bytes.empty()) {
            result.body = std::move(bytes);
        }
        reply->deleteLater();
        done(std::move(result));
    });
}
