#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "IMultiFileUploadManager.h"
#include "SerialQueue.h"
#include "UploadError.h"

class FileUploader;
class QorNetworkManager;

// The user's picked files, uploaded one after the other: MD5 (on the preparation queue "com.orrin.
// upload.preparation"), the backend's file check, a fresh storage credential, the PUT, and the
// file record. Every change reaches onTasksUpdated with the whole queue; the end of the queue
// onAllTasksCompleted. Main thread; the steps' closures hold the manager weakly.
class MultiFileUploadManager : public IMultiFileUploadManager {
public:
    static MultiFileUploadManager& shared();
    MultiFileUploadManager(FileUploader& uploader, QorNetworkManager& network);
    ~MultiFileUploadManager() override;
    MultiFileUploadManager(const MultiFileUploadManager&) = delete;
    MultiFileUploadManager& operator=(const MultiFileUploadManager&) = delete;

    static constexpr int maxConcurrentUploads = 1;
    // "📊 [name] 进度: 99% | 速度: ... | 剩余: ..." - the percentage cut, never rounded up.
    static std::string progressLine(const std::string& name, float fraction, const std::string& speed,
                                    const std::string& remaining);

    std::vector<SelectedUploadFile> selectedFiles() const override { return selectedFiles_; }
    void setSelectedFiles(std::vector<SelectedUploadFile> files) override { selectedFiles_ = std::move(files); }
    void setOnTasksUpdated(std::function<void(const std::vector<UploadTask>&)> observer) override
    {
        onTasksUpdated_ = std::move(observer);
    }
    void setOnAllTasksCompleted(std::function<void()> observer) override { onAllTasksCompleted_ = std::move(observer); }
    void addFiles(const std::vector<SelectedUploadFile>& files) override;
    void cancelTask(const std::string& taskId) override;
    // Forgets every task. A task in flight goes on to its end, but nothing of it is applied any
    // more and no other task starts before it ends.
    void clearQueue() override;
    UploadStatistics statistics() const override;

    void startUpload(const std::shared_ptr<UploadTask>& task);
    const std::vector<std::shared_ptr<UploadTask>>& uploadQueue() const { return uploadQueue_; }
    std::shared_ptr<UploadTask> currentUploadingTask() const { return current_; }

private:
    void processNextTask();
    void report() const;
    bool queued(const std::shared_ptr<UploadTask>& task) const;
    // Runs `apply` only for a task still queued, then frees the queue and moves on.
    void endTask(const std::shared_ptr<UploadTask>& task, const std::function<void()>& apply);
    void checkFile(const std::shared_ptr<UploadTask>& task);
    void transfer(const std::shared_ptr<UploadTask>& task);
    void registerUploadedFile(const std::shared_ptr<UploadTask>& task);
    void recordFailed(const std::shared_ptr<UploadTask>& task, const UploadError& error);
    // Runs `step` on the main thread later, unless the manager is gone by then.
    std::function<void(std::function<void()>)> guard() const;

    FileUploader& uploader_;
    QorNetworkManager& network_;
    std::vector<SelectedUploadFile> selectedFiles_;
    std::vector<std::shared_ptr<UploadTask>> uploadQueue_;
    std::shared_ptr<UploadTask> current_;
    std::function<void(const std::vector<UploadTask>&)> onTasksUpdated_;
    std::function<void()> onAllTasksCompleted_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    platform::SerialQueue preparationQueue_{"com.orrin.upload.preparation"};
};
