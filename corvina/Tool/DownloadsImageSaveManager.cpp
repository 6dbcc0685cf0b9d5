/*
 * Writes image bytes into a new file and reports the outcome to the log and, if given, the
 * completion callback. A save settles the folder, cleans the name, then tries the plain name and
 * numbered ones until one can be created. It all runs within the call, so the callback has
 * finished when saveWebPImage() returns.
 */
#include "DownloadsImageSaveManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QStandardPaths>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "FileLogger.h"

namespace {

// Past this many taken names the folder is not a sane place to save into.
constexpr int kMaxSuffix = 100000;

bool EndsWithWebP(const std::string& name)
{
    static const std::string kExtension = ".webp";
    if (name.size() < kExtension.size()) {
        return false;
    }
    // Only the name's characters are lowered, as the extension is lower case already. The cast
    // keeps std::tolower defined for bytes above 127, which UTF-8 names contain.
    return std::equal(kExtension.begin(), kExtension.end(), name.end() - static_cast<long>(kExtension.size()),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

bool WriteAll(int fd, const std::vector<uint8_t>& data)
{
    size_t written = 0;
    while (written < data.size()) {
        // write() may take fewer bytes than offered, so each round goes on from the count reached.
        // An interrupted call wrote nothing and is repeated.
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

DownloadsImageSaveManager::DownloadsImageSaveManager(std::string folder) : folder_(std::move(folder)) {}

std::string DownloadsImageSaveManager::folder() const
{
    QString dir = QString::fromStdString(folder_);
    if (dir.isEmpty()) {
        dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    }
    if (dir.isEmpty()) {
        dir = QDir::home().filePath("Downloads");
    }
    // A folder the desktop names but nobody made yet is made now; a failure shows as the write's
    // error.
    QDir().mkpath(dir);
    return dir.toStdString();
}

std::string DownloadsImageSaveManager::fileNameFor(const std::string& fileName)
{
    std::string name = fileName;
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), '\0', '_');
    if (name.empty() || name == "." || name == "..") {
        name = "_";
    }
    // Another extension is kept in front: "photo.png" becomes "photo.png.webp".
    if (!EndsWithWebP(name)) {
        name += ".webp";
    }
    return name;
}

void DownloadsImageSaveManager::saveWebPImage(std::vector<uint8_t> data, std::string fileName,
                                              std::function<void(const ImageSaveResult&)> completion)
{
    if (data.empty()) {
        // An empty file is no picture; nothing is written.
        LogError("❌ 保存失败: empty image", LogTag::file);
        if (completion) {
            completion(ImageSaveResult{std::nullopt, std::string("empty image")});
        }
        return;
    }
    const std::string dir = folder();
    const std::string name = fileNameFor(fileName);
    // The name ends in ".webp" by now, so a dot is always found. The number goes before the
    // extension: "a.b.webp" is followed by "a.b (1).webp".
    const size_t dot = name.rfind('.');
    const std::string base = name.substr(0, dot);
    const std::string extension = name.substr(dot + 1);

    std::string error;
    for (int n = 0; n <= kMaxSuffix; ++n) {
        const std::string candidate =
            dir + "/" + (n == 0 ? name : base + " (" + std::to_string(n) + ")." + extension);
        // O_EXCL makes the test for a taken name and the creation one step. EEXIST leads to the
        // next number; another error, such as a missing folder, would repeat for each name and
        // ends the search.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            error = std::strerror(errno);
            break;
        }
        const bool written = WriteAll(fd, data);
        // Kept at once, because close() may change errno before the write's error is reported.
        const int savedErrno = errno;
        // Some file systems report a failed write only on closing, so a failure here counts as a
        // failed save too.
        const bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            // Never leave a cut-off picture behind under the user's name.
            ::unlink(candidate.c_str());
            error = std::strerror(written ? errno : savedErrno);
            break;
        }
        LogInfo("✅ WebP 图片已保存: " + candidate, LogTag::file);
        if (completion) {
            completion(ImageSaveResult{candidate, std::nullopt});
        }
        return;
    }
    // No error text means that every name was taken: the plain one and the numbers 1 to 100000.
    if (error.empty()) {
        error = "no free file name";
    }
    LogError("❌ 保存失败: " + error, LogTag::file);
    if (completion) {
        completion(ImageSaveResult{std::nullopt, error});
    }
}
