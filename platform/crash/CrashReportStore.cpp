/*
 * Finds, lists and thins out the crash report files of one folder. The listing and the removal use
 * the error_code forms of std::filesystem, so a missing folder reads as an empty one. prune()
 * deletes leftover ".tmp" files first and then relies on the sorted order of reports() to drop the
 * oldest.
 */
#include "CrashReportStore.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace platform {

namespace fs = std::filesystem;

std::string CrashReportStore::defaultFolder()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {  // a relative value is to be ignored
        return (fs::path(state) / "corvina/crashes").string();
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return (fs::path(home) / ".local/state/corvina/crashes").string();
    }
    return {};
}

std::vector<std::string> CrashReportStore::reports() const
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().extension() == ".crash" && it->is_regular_file(ec)) {
            out.push_back(it->path().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> CrashReportStore::prune() const
{
    std::vector<std::string> removed;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().extension() == ".tmp" && remove(it->path().string())) {
            removed.push_back(it->path().string());
        }
    }
    const auto all = reports();
    // Written as a sum because size() - kMaxKept would wrap around for fewer than 10 files. With
    // 12 reports, indexes 0 and 1 are removed.
    for (std::size_t i = 0; i + kMaxKept < all.size(); ++i) {
        if (remove(all[i])) {
            removed.push_back(all[i]);
        }
    }
    return removed;
}

bool CrashReportStore::remove(const std::string& path)
{
    std::error_code ec;
    // False both when the file was not there and when deleting failed.
    return fs::remove(path, ec);
}

}  // namespace platform
