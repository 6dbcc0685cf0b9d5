/*
 * Checks paths, reads files up to a cap and replaces them durably over POSIX calls, keeping no
 * state between calls. A replacement runs in a fixed order: fill a temporary file, flush it,
 * rename it, flush the folder. failErrno turns errno into a KeyMappingFailure, so the code copies
 * errno before a close or unlink can change it.
 */
#include "KeyMappingFileSystem.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KeyMappingError.h"

namespace keymapping::fs {
namespace {

namespace stdfs = std::filesystem;

[[noreturn]] void failErrno(int error, const std::string& path)
{
    throw KeyMappingFailure(KeyMappingError::file(error, path));
}

void syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        failErrno(errno, folder);
    }
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    // EINVAL means that this kind of descriptor cannot be flushed at all, so it does not count as
    // a lost write.
    if (rc != 0 && error != EINVAL) {
        failErrno(error, folder);
    }
}

bool writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    // write() may take fewer bytes than asked, so the loop resumes at `done`; an interrupted call
    // is repeated with nothing lost.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void ensureFolder(const std::string& folder)
{
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    // Covers the case where no error is reported but the name belongs to something other than a
    // folder.
    if (ec || !stdfs::is_directory(folder)) {
        failErrno(ec ? ec.value() : ENOTDIR, folder);
    }
}

bool isPlainRelativePath(const std::string& path)
{
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) {
        return false;
    }
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // An empty part also catches doubled and trailing slashes: "a//b" and "a/" are both
        // refused.
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
        start = slash + 1;
    }
}

std::string inside(const std::string& folder, const std::string& relative)
{
    const std::string joined = folder + "/" + relative;
    if (!isPlainRelativePath(relative)) {
        throw KeyMappingFailure({KeyMappingError::kFileDomain, EPERM, "refused a path outside its folder: " + relative});
    }
    std::error_code ec;
    // weakly_canonical resolves links in the part that exists and accepts a missing tail, so a
    // file yet to be created can be checked too.
    const auto base = stdfs::weakly_canonical(folder, ec).string();
    const auto resolved = ec ? std::string() : stdfs::weakly_canonical(joined, ec).string();
    // The slash after the base matters: with base "/data/kmp", "/data/kmp2/x" shares the prefix
    // but lies outside. The size test keeps that index in range and refuses the folder itself.
    if (ec || resolved.size() <= base.size() || resolved.compare(0, base.size(), base) != 0 ||
        resolved[base.size()] != '/') {
        throw KeyMappingFailure({KeyMappingError::kFileDomain, EPERM, "refused a path outside its folder: " + relative});
    }
    return joined;
}

bool isRegularFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string readFile(const std::string& path, size_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failErrno(errno, path);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = errno != 0 ? errno : EISDIR;
        ::close(fd);
        failErrno(S_ISDIR(st.st_mode) ? EISDIR : error, path);
    }
    std::string bytes;
    char buffer[64 * 1024];
    // Reads whole chunks until the limit is passed, then cuts the surplus. With limit 10, a
    // 100-byte file arrives in one read and is cut to 11 bytes, which tells the caller it is too
    // large.
    while (bytes.size() <= limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            failErrno(error, path);
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (bytes.size() > limit + 1) {
        bytes.resize(limit + 1);
    }
    return bytes;
}

void writeAtomically(const std::string& path, const std::string& bytes, const RenameFile& rename)
{
    const stdfs::path target(path);
    const std::string folder = target.parent_path().string();
    // Being in the target's folder keeps the rename on one file system, where it is atomic.
    // mkstemp replaces the X's with a unique suffix.
    std::string temporary = folder + "/." + target.filename().string() + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        failErrno(errno, path);
    }
    ::fchmod(fd, 0644);
    // The contents must reach the disk before the rename, or a crash could leave the new name on
    // an incomplete file.
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    const int writeError = errno;
    ::close(fd);
    // A supplied `rename` stands in for the system call and must follow its contract: 0 on
    // success, otherwise errno set.
    const int moved = written ? (rename ? rename(temporary.c_str(), path.c_str()) : ::rename(temporary.c_str(), path.c_str())) : -1;
    if (!written || moved != 0) {
        const int error = written ? errno : writeError;
        ::unlink(temporary.c_str());
        failErrno(error != 0 ? error : EIO, path);
    }
    // The new directory entry survives a crash only once the folder is flushed as well.
    syncFolder(folder);
}

void syncFileAndFolder(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failErrno(errno, path);
    }
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0 && error != EINVAL) {
        failErrno(error, path);
    }
    syncFolder(stdfs::path(path).parent_path().string());
}

}  // namespace keymapping::fs
