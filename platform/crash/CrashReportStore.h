#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// The folder of stored crash reports ("*.crash", named so that they sort by time).
class CrashReportStore {
public:
    static constexpr std::size_t kMaxKept = 10;

    explicit CrashReportStore(std::string folder) : folder_(std::move(folder)) {}

    // $XDG_STATE_HOME/corvina/crashes, else ~/.local/state/corvina/crashes; "" without a home.
    static std::string defaultFolder();

    const std::string& folder() const { return folder_; }
    // The reports' paths, oldest first.
    std::vector<std::string> reports() const;
    // Removes what a crash left half written and the oldest reports beyond kMaxKept; the paths
    // removed.
    std::vector<std::string> prune() const;
    static bool remove(const std::string& path);

private:
    std::string folder_;
};

}  // namespace platform
