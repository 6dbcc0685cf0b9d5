/*
 * Keeps text settings in an INI file through a short-lived QSettings for each call. Reads and
 * writes both pass the key through encodeKey, so equal key texts meet at the same entry. A write
 * prepares the private folder and file first, then changes the entry, syncs and checks the status,
 * all while holding the store's mutex.
 */
#include "UserDefaults.h"

#include <filesystem>

#include <QSettings>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AppPaths.h"
#include "FileLogger.h"

namespace {

bool isPlainKeyChar(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

QString toQString(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standard()
{
    static const std::shared_ptr<UserDefaults> store = std::make_shared<UserDefaults>(AppPaths::settingsFile());
    return store;
}

UserDefaults::UserDefaults(std::string filePath) : path_(std::move(filePath)) {}

std::string UserDefaults::encodeKey(std::string_view key)
{
    // A '%' written for an ordinary byte is followed by two hex digits, so the lone "%" cannot
    // collide with another key.
    if (key.empty()) {
        return "%";
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(key.size());
    for (const char ch : key) {
        // Unsigned, so that bytes from 0x80 up give table indexes of 0 to 15. For '/', 0x2F, the
        // two digits are 2 and F, and "a/b" becomes "a%2Fb".
        const auto c = static_cast<unsigned char>(ch);
        if (isPlainKeyChar(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

void UserDefaults::preparePrivateFile() const
{
    const std::filesystem::path file(path_);
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    ::chmod(file.parent_path().c_str(), 0700);
    // Created 0600 before QSettings writes it: QSettings replaces the file by a new one that takes
    // the permissions of the one it replaces.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // The mode given to open applies only to a file it creates; fchmod also narrows one that
    // already existed.
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
}

std::optional<std::string> UserDefaults::value(std::string_view key) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    QSettings settings(toQString(path_), QSettings::IniFormat);
    const QVariant stored = settings.value(toQString(encodeKey(key)));
    if (!stored.isValid()) {
        return std::nullopt;
    }
    // A hand-edited line with unquoted commas reads back as a list: give its text as written.
    if (stored.typeId() == QMetaType::QStringList) {
        return stored.toStringList().join(QLatin1Char(',')).toStdString();
    }
    return stored.toString().toStdString();
}

bool UserDefaults::setValue(std::string_view key, const std::optional<std::string>& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    preparePrivateFile();
    QSettings settings(toQString(path_), QSettings::IniFormat);
    const QString encoded = toQString(encodeKey(key));
    if (value) {
        settings.setValue(encoded, toQString(*value));
    } else {
        settings.remove(encoded);
    }
    // Writes now rather than in the destructor, so the status read below covers this write.
    settings.sync();
    ::chmod(path_.c_str(), 0600);
    if (settings.status() != QSettings::NoError) {
        QorLog("❌ 设置写入失败: " + path_, LogTag::settings, LogLevel::error);
        return false;
    }
    return true;
}
