#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// One file the user chose for upload.
struct SelectedUploadFile {
    std::string fileURL;
    std::string uuid;
    int64_t size = 0;
    int fileType = 0;
};

enum class FileUploadStatus { waiting, uploading, success, failed };

// One queued upload.
struct UploadTask {
    std::string id;
    std::optional<std::string> md5;
    FileUploadStatus status = FileUploadStatus::waiting;
    double progress = 0;
    std::optional<std::string> errorMessage;
    std::optional<std::string> uploadedURL;
    std::string fileURL;    // the local path
    int64_t fileSize = 0;   // as the picker reported it
    int fileType = 0;
    std::string speed;
    std::string remainingTime;
};

struct UploadStatistics {
    int total = 0;
    int waiting = 0;
    int uploading = 0;
    int success = 0;
    int failed = 0;
};

// The one multi-file upload queue. Used from the main thread; the two observers may be called
// from a background queue.
class IMultiFileUploadManager {
public:
    virtual ~IMultiFileUploadManager() = default;
    virtual std::vector<SelectedUploadFile> selectedFiles() const = 0;
    virtual void setSelectedFiles(std::vector<SelectedUploadFile> files) = 0;
    virtual void setOnTasksUpdated(std::function<void(const std::vector<UploadTask>&)> observer) = 0;
    virtual void setOnAllTasksCompleted(std::function<void()> observer) = 0;
    virtual void addFiles(const std::vector<SelectedUploadFile>& files) = 0;
    // Only a task still waiting is removed.
    virtual void cancelTask(const std::string& taskId) = 0;
    virtual void clearQueue() = 0;
    virtual UploadStatistics statistics() const = 0;
};
