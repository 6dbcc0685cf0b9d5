/*
 * Maps between files of the package folder and URLs of the package origin, in both directions.
 * Outgoing URLs are put together by packageURL, and both directions compare resolved paths through
 * isInside, so links and ".." are settled before the folder check. A failure gives an empty
 * optional, not an exception from the file system calls.
 */
#include "WebPackageScheme.h"

#include <filesystem>
#include <system_error>

#include <QUrl>

namespace fs = std::filesystem;

namespace {

QUrl packageURL(const std::string& relative)
{
    QUrl url;
    url.setScheme(QString::fromLatin1(WebPackageScheme::kScheme));
    url.setHost(QString::fromLatin1(WebPackageScheme::kHost));
    // DecodedMode takes the name literally, so a '#', '?' or '%' in it stays part of the path:
    // "a#b.html" is written as "a%23b.html".
    url.setPath(QStringLiteral("/") + QString::fromStdString(relative), QUrl::DecodedMode);
    return url;
}

}  // namespace

namespace WebPackageScheme {

bool isOwnOrigin(const QUrl& url)
{
    // port() is -1 when the URL names none; the same host with an explicit port is another origin.
    return url.scheme().compare(QLatin1String(kScheme), Qt::CaseInsensitive) == 0 &&
           url.host() == QLatin1String(kHost) && url.port() == -1;
}

bool isInside(const fs::path& folder, const fs::path& path)
{
    auto f = folder.begin();
    auto p = path.begin();
    // Compared by component, not by character: "/p/web2/x" is not inside "/p/web". The folder
    // counts as inside itself, so callers have to exclude it.
    for (; f != folder.end(); ++f, ++p) {
        if (p == path.end() || *f != *p) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> urlForFile(const std::string& packageFolder, const std::string& filePath)
{
    std::error_code ec;
    const fs::path folder = fs::weakly_canonical(packageFolder, ec);
    if (ec) {
        return std::nullopt;
    }
    const fs::path file = fs::weakly_canonical(filePath, ec);
    if (ec || !isInside(folder, file) || file == folder) {
        return std::nullopt;
    }
    return packageURL(file.lexically_relative(folder).generic_string()).toString(QUrl::FullyEncoded).toStdString();
}

std::optional<std::string> entryURLWithSuffix(const std::string& entryFilePath, const std::string& suffix)
{
    if (suffix.empty() || (suffix[0] != '#' && suffix[0] != '?')) {
        return std::nullopt;
    }
    QUrl url = packageURL(fs::path(entryFilePath).filename().string());
    std::string rest = suffix;
    // For "?a=1#top" the '#' is at 4, so the query is the three characters "a=1" and the rest
    // "#top". A suffix that starts with '#' skips this, and a '?' in it stays in the fragment.
    if (rest[0] == '?') {
        const auto hash = rest.find('#');
        url.setQuery(QString::fromStdString(rest.substr(1, hash == std::string::npos ? std::string::npos : hash - 1)));
        rest = hash == std::string::npos ? std::string() : rest.substr(hash);
    }
    if (!rest.empty()) {
        url.setFragment(QString::fromStdString(rest.substr(1)));
    }
    if (!url.isValid()) {
        return std::nullopt;
    }
    return url.toString(QUrl::FullyEncoded).toStdString();
}

std::optional<std::string> fileForURLPath(const std::string& packageFolder, const std::string& urlPath)
{
    std::error_code ec;
    const fs::path folder = fs::canonical(packageFolder, ec);
    if (ec) {
        return std::nullopt;
    }
    std::string relative = urlPath;
    // Joining an absolute path would replace the folder altogether, so every leading slash goes.
    // Percent escapes are not decoded here: "a%20b.js" is looked up under that very name.
    while (!relative.empty() && relative.front() == '/') {
        relative.erase(0, 1);
    }
    // System calls end a path at the first NUL, so the name opened would be shorter than the text.
    if (relative.empty() || relative.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    // canonical() resolves "..", "." and every link, so whatever the text says, the file that
    // would be read is checked against the folder.
    const fs::path file = fs::canonical(folder / relative, ec);
    if (ec || !isInside(folder, file) || !fs::is_regular_file(file, ec)) {
        return std::nullopt;
    }
    return file.string();
}

}  // namespace WebPackageScheme
