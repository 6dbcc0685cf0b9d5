/*
 * Asks stat, which follows a symbolic link to its target; an empty file gives 0.
 */
#include "FileSize.h"

#include <sys/stat.h>

std::optional<int64_t> fileSize(const std::string& path)
{
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return static_cast<int64_t>(info.st_size);
}
