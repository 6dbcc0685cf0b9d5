/*
 * Each fake stores what it is called with in a list that the test reads afterwards. A scoped
 * holder creates one, installs it as the service behind an interface and keeps a share of it, so
 * the test can inspect the fake through the holder. Log lines are guarded by a mutex, so they may
 * be appended from another thread than the one reading.
 */
#pragma once

// Recording fakes of the web bridge's services that the application's services and windows use.

#include <mutex>
#include <string>
#include <vector>

#include "ImageSaveManager.h"
#include "InstalledService.h"
#include "LogMessageHandler.h"
#include "Native2WebMessageSender.h"

namespace testsupport {

class RecordingLogMessageHandler : public LogMessageHandler {
public:
    void append(const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(text);
    }
    std::vector<std::string> lines() const
    {
        // Returns a copy made under the lock, so the caller can walk it while lines are still
        // being appended.
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class RecordingNative2WebMessageSender : public Native2WebMessageSender {
public:
    void sendBatchControlStatus(int state) override { states.push_back(state); }
    std::vector<int> states;
};

class RecordingImageSaveManager : public ImageSaveManager {
public:
    struct Call {
        std::vector<uint8_t> data;
        std::string fileName;
    };
    void saveWebPImage(std::vector<uint8_t> data, std::string fileName,
                       std::function<void(const ImageSaveResult&)> completion) override
    {
        calls.push_back({std::move(data), std::move(fileName)});
        // Runs before saveWebPImage returns, so `result` has to be set before the save is
        // triggered.
        if (completion) {
            completion(result);
        }
    }
    std::vector<Call> calls;
    // What every save reports.
    ImageSaveResult result{std::string("/tmp/saved.webp"), std::nullopt};
};

// Installs a fake for one test and puts the default back afterwards.
template <typename Interface, typename Fake>
class ScopedService {
public:
    ScopedService() : fake(std::make_shared<Fake>()) { InstalledService<Interface>::install(fake); }
    // Installs null, not the fake that was there before, so two holders for one Interface must not
    // overlap.
    ~ScopedService() { InstalledService<Interface>::install(nullptr); }
    std::shared_ptr<Fake> fake;
};

}  // namespace testsupport
