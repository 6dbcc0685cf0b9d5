#include "WebPackageSchemeHandler.h"

#include <filesystem>

#include <QBuffer>
#include <QFile>
#include <QMap>
#include <QWebEngineUrlRequestJob>

#include "FileLogger.h"
#include "WebFields.h"
#include "WebPackageScheme.h"

WebPackageSchemeHandler::WebPackageSchemeHandler(std::function<std::optional<std::string>()> folder, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), folder_(std::move(folder))
{
}

QByteArray WebPackageSchemeHandler::mimeType(const std::string& path)
{
    static const std::pair<const char*, const char*> types[] = {
        {"html", "text/html"},       {"htm", "text/html"},          {"js", "text/javascript"},
        {"mjs", "text/javascript"},  {"css", "text/css"},           {"json", "application/json"},
        {"png", "image/png"},        {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},        {"svg", "image/svg+xml"},      {"webp", "image/webp"},
        {"ico", "image/x-icon"},     {"woff", "font/woff"},         {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},         {"wasm", "application/wasm"},  {"txt", "text/plain"},
        {"mp3", "audio/mpeg"},       {"mp4", "video/mp4"},
    };
    std::string ext = std::filesystem::path(path).extension().string();
    if (!ext.empty()) {
        ext = WebFields::lowerTrimmed(ext.substr(1));
    }
    for (const auto& [e, type] : types) {
        if (ext == e) {
            return type;
        }
    }
    return "application/octet-stream";
}

void WebPackageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // The package is for its own pages: a request another origin starts (a foreign frame that
    // steers the main frame or itself to the package, or reads from it) is aborted, which leaves
    // the frame as it was, without an error page. Loads the application starts have no initiator.
    const QUrl initiator = job->initiator();
    if (!initiator.isEmpty() && !WebPackageScheme::isOwnOrigin(initiator)) {
        LogWarning("⚠️ 已拒绝其他来源发起的请求: " + initiator.toString().left(200).toStdString() + " -> " +
                       url.toString().left(200).toStdString(),
                   LogTag::web);
        job->fail(QWebEngineUrlRequestJob::RequestAborted);
        return;
    }
    // A navigation that reaches the package by a redirect from the network (a web page a frame of
    // ours loads answers with a redirect to a package page of its choosing) was made for the
    // network first and still carries the User-Agent the network stack added to it; a navigation
    // our own pages or the application start here never does (the engine gives one only to a
    // page's subresources).
    const auto headers = job->requestHeaders();
    if (headers.contains(QByteArrayLiteral("Upgrade-Insecure-Requests")) &&
        headers.contains(QByteArrayLiteral("User-Agent"))) {
        LogWarning("⚠️ 已拒绝经其他来源重定向到 Web 包的请求: " + url.toString().left(200).toStdString(), LogTag::web);
        job->fail(QWebEngineUrlRequestJob::RequestAborted);
        return;
    }
    const auto folder = folder_ ? folder_() : std::nullopt;
    std::optional<std::string> file;
    if (folder && url.host() == QLatin1String(WebPackageScheme::kHost)) {
        file = WebPackageScheme::fileForURLPath(*folder, url.path(QUrl::FullyDecoded).toStdString());
    }
    if (!file) {
        LogWarning("⚠️ Web 包内无此文件: " + url.toString().toStdString(), LogTag::web);
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    QFile in(QString::fromStdString(*file));
    if (!in.open(QIODevice::ReadOnly) || in.size() > kMaxFileBytes) {
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(in.readAll());
    buffer->open(QIODevice::ReadOnly);
    job->reply(mimeType(*file), buffer);
}
