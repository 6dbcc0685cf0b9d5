#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Archive.h"
#include "HttpsDownloader.h"
#include "UpdateInfo.h"
#include "UpdateLocations.h"

class UpdateProgressWindowController;

// The in-process half of the self-update: shows an offer, downloads the .tar.xz package over
// verified HTTPS, checks its SHA-256 (required), unpacks it into a staging folder beside the
// installed application folder, checks that it holds the same application in a newer version,
// writes a task file, starts its own program in helper mode and quits. Nothing of the installed
// folder is touched here. Offers, buttons and the window run on the main thread; the checks run
// on a queue of their own.
class UpdateManager : public std::enable_shared_from_this<UpdateManager> {
public:
    struct Options {
        UpdateLocations locations = UpdateLocations::current();
        std::string caFile;                  // the configured CA bundle; empty: the system's
        long waitPid = 0;                    // the process the helper waits for; 0: this one
        std::function<void()> terminate;     // default: quit the application
        platform::HttpsDownloader::Options download{{}, std::chrono::milliseconds(30000),
                                                    std::chrono::milliseconds(30 * 60 * 1000), 1ULL << 30, 5};
        platform::archive::Limits unpackLimits{100000, 4ULL << 30};
    };

    static std::shared_ptr<UpdateManager> shared();
    static std::shared_ptr<UpdateManager> create(Options options);
    ~UpdateManager();

    void offerUpdate(const UpdateInfo& info);
    void startUpdate(const UpdateInfo& info);
    void resumePendingUpdate();
    void cancelUpdate();
    // Any thread; the window and stateHandler follow on the main queue in the order set.
    void setState(const UpdateState& state);

    UpdateState state() const;
    bool isRunning() const;
    std::string makeWorkDirectory() const { return options_.locations.workFolder; }
    UpdateProgressWindowController& progressWindow();
    std::function<void(const UpdateState&)> stateHandler;

    // The first top-level folder (by name) holding a regular share/corvina/app-info.json.
    static std::optional<std::string> findAppInVolume(const std::string& volume);

private:
    explicit UpdateManager(Options options);
    void installDownloadedUpdate(const UpdateInfo& info, const std::string& destination);
    std::optional<UpdateError> install(const UpdateInfo& info, const std::string& destination, std::string& staging);
    void endAttempt(const UpdateState& state);

    Options options_;
    mutable std::mutex mutex_;
    UpdateState state_;
    bool isRunning_ = false;
    std::optional<UpdateInfo> pendingUpdate_;
    std::unique_ptr<platform::HttpsDownloader> downloader_;
    std::unique_ptr<UpdateProgressWindowController> window_;
};
