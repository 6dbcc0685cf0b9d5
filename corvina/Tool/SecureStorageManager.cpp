#include "SecureStorageManager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "AppConfig.h"
#include "AppInfo.h"
#include "AppPaths.h"
#include "BoundedJson.h"
#include "Crypto.h"
#include "CryptoHelper.h"

namespace {

constexpr size_t kIvSize = 16;
// A user record is a few hundred bytes; anything far larger is not ours and is not read whole.
constexpr size_t kMaxFileSize = 1 << 20;

// The store's messages go to standard output, not to the application log.
void printLine(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Key material and decrypted records do not linger in freed memory.
struct Wiped {
    std::string bytes;
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

SecureStorageManager& SecureStorageManager::shared()
{
    static SecureStorageManager manager([] {
        const AppConfig config = AppConfig::load();
        Options options;
        options.dataRoot = AppPaths::applicationSupportDir();
        options.bundleIdentifier = AppInfo::load().identifier;
        options.fallbackIdentifier = config.appIdentifier;
        options.keyPrefix = config.userStoreKeyPrefix;
        options.keySuffix = config.userStoreKeySuffix;
        return options;
    }());
    return manager;
}

SecureStorageManager::SecureStorageManager(Options options) : options_(std::move(options))
{
    if (!options_.random) {
        options_.random = [](unsigned char* out, size_t size) { return platform::crypto::RandomBytes(out, size); };
    }
    keychainService_ = options_.bundleIdentifier && !options_.bundleIdentifier->empty() ? *options_.bundleIdentifier
                                                                                        : options_.fallbackIdentifier;
}

std::string SecureStorageManager::storageDirectory() const
{
    const std::string& id = options_.bundleIdentifier.value_or("");
    const std::string folder = options_.dataRoot + "/" + (id.empty() ? std::string("AppData") : id);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Only the user may list or read the store, also when the folder existed before.
    ::chmod(folder.c_str(), 0700);
    return folder;
}

std::optional<std::string> SecureStorageManager::encryptionKey() const
{
    std::string missing;
    for (const auto& [setting, value] : {std::pair{"corvina.user_store_key_prefix", &options_.keyPrefix},
                                         std::pair{"corvina.user_store_key_suffix", &options_.keySuffix},
                                         std::pair{"corvina.app_identifier", &keychainService_}}) {
        if (value->empty()) {
            missing += (missing.empty() ? "" : ", ") + std::string(setting);
        }
    }
    if (!missing.empty()) {
        printLine("用户数据密钥未配置: " + missing);
        return std::nullopt;
    }
    Wiped text{options_.keyPrefix + keychainService_ + options_.keySuffix};
    return CryptoHelper::sha256(text.bytes);
}

bool SecureStorageManager::saveUser(const QorDomesticUser& user, const std::string& fileName)
{
    // Such a record encodes "uid" or "token" as null, which no load can read back.
    if (!user.uid || !user.token) {
        printLine("保存加密数据失败: 用户记录缺少 uid 或 token");
        return false;
    }
    const auto key = encryptionKey();
    if (!key) {
        return false;
    }
    Wiped wipedKey{*key};
    std::string iv(kIvSize, '\0');
    // A predictable IV would leak which records share a prefix; without randomness there is no save.
    if (!options_.random(reinterpret_cast<unsigned char*>(iv.data()), iv.size())) {
        printLine("保存加密数据失败: 随机数生成失败");
        return false;
    }
    Wiped plain;
    try {
        plain.bytes = user.toJson().dump();
    } catch (const nlohmann::json::exception&) {
        // The encoder's own message quotes the offending bytes, which belong to the record.
        printLine("保存加密数据失败: 用户记录不是有效的 UTF-8");
        return false;
    }
    const auto cipher = CryptoHelper::encryptAES(plain.bytes, wipedKey.bytes, iv);
    if (!cipher) {
        printLine("加密数据失败");
        return false;
    }
    return writeAtomically(storageDirectory(), fileName, iv + *cipher);
}

bool SecureStorageManager::writeAtomically(const std::string& folder, const std::string& fileName,
                                           const std::string& contents)
{
    // A temporary file in the same folder, synced, then renamed over the old one: a crash at any
    // point leaves either the old record or the new one, never a torn file under the real name.
    std::string temporary = folder + "/." + fileName + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        printLine("保存加密数据失败: " + std::string(std::strerror(errno)));
        return false;
    }
    const size_t half = contents.size() / 2;
    bool ok = writeAll(fd, contents.data(), half);
    if (ok && options_.savePointHook) {
        options_.savePointHook(SavePoint::halfWritten);
    }
    ok = ok && writeAll(fd, contents.data() + half, contents.size() - half) && ::fsync(fd) == 0;
    int error = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok && options_.savePointHook) {
        options_.savePointHook(SavePoint::writtenNotRenamed);
    }
    if (ok && ::rename(temporary.c_str(), (folder + "/" + fileName).c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        printLine("保存加密数据失败: " + std::string(std::strerror(error)));
        return false;
    }
    // The rename itself must reach the disk before the save counts as done.
    if (!syncFolder(folder)) {
        printLine("保存加密数据失败: " + std::string(std::strerror(errno)));
        return false;
    }
    return true;
}

std::optional<QorDomesticUser> SecureStorageManager::loadUser(const std::string& fileName) const
{
    const std::string file = storageDirectory() + "/" + fileName;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printLine("读取加密数据失败: " + fileName + ": " + std::strerror(errno));
        return std::nullopt;
    }
    std::string contents;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        contents.append(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (contents.size() > kMaxFileSize) {
            ::close(fd);
            printLine("读取加密数据失败: " + fileName + ": " + std::strerror(EFBIG));
            return std::nullopt;
        }
    }
    const int readError = errno;
    ::close(fd);
    if (n < 0) {
        printLine("读取加密数据失败: " + fileName + ": " + std::strerror(readError));
        return std::nullopt;
    }
    if (contents.size() <= kIvSize) {
        return std::nullopt;
    }
    const auto key = encryptionKey();
    if (!key) {
        return std::nullopt;
    }
    Wiped wipedKey{*key};
    const auto plain = CryptoHelper::decryptAES(std::string_view(contents).substr(kIvSize), wipedKey.bytes,
                                                std::string_view(contents).substr(0, kIvSize));
    if (!plain) {
        printLine("解密数据失败");
        return std::nullopt;
    }
    Wiped wipedPlain{*plain};
    // No exceptions from the parser: its messages quote the text, which holds the token.
    const auto json = BoundedJson::parse(wipedPlain.bytes);
    if (json.is_discarded()) {
        printLine("读取加密数据失败: 数据不是有效的 JSON");
        return std::nullopt;
    }
    std::string error;
    auto user = QorDomesticUser::decode(json, &error);
    if (!user) {
        printLine("读取加密数据失败: " + error);
    }
    return user;
}
