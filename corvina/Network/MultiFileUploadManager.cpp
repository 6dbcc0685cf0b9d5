/*
 * Uploads the queued files one at a time: hash, server check of the MD5, credential refresh,
 * transfer to the store, then registration of the resulting URL. Each stage starts the next from
 * its callback, and endTask closes the chain and starts the next waiting task. current_ marks the
 * task in work; uploadQueue_ holds the waiting, running and finished ones. Neither has a lock, so
 * public calls belong on the main thread, where the stages resume. The queue can be cleared during
 * a stage, so stages check queued() again before going on.
 */
#include "MultiFileUploadManager.h"

#include <algorithm>
#include <filesystem>

#include <QUrl>

#include "ConsolePrint.h"
#include "FileUploader.h"
#include "LogMessageHandler.h"
#include "MainExecutor.h"
#include "QorNetworkManager.h"
#include "ToviGlobalAPI.h"
#include "UploadSigning.h"

namespace {

using Envelope = QorAPIResponse<EmptyResponse>;

// The page hands either a file URL or a plain path.
std::string LocalPath(const std::string& fileURL)
{
    if (fileURL.rfind("file:", 0) == 0) {
        return QUrl(QString::fromStdString(fileURL)).toLocalFile().toStdString();
    }
    return fileURL;
}

// Taken from the decoded path, because the result serves both as the object name in the store and
// as the file name in the registration, not just as log text.
std::string Name(const UploadTask& task)
{
    return std::filesystem::path(LocalPath(task.fileURL)).filename().string();
}

void WebLog(const std::string& text)
{
    LogMessageHandler::appendWebLog("[upload-trace] " + text);
}

// Both 0 and 200 count as success; a reply without a code is a refusal.
bool Accepted(const std::optional<int64_t>& code)
{
    return code && (*code == 0 || *code == 200);
}

std::string Describe(const QorNetworkManager::Result<Envelope>& result)
{
    if (const auto* error = std::get_if<NetworkError>(&result)) {
        return "failure(" + error->errorDescription() + ")";
    }
    const auto& envelope = std::get<Envelope>(result);
    return "success(code: " + (envelope.code ? std::to_string(*envelope.code) : std::string("nil")) +
           ", msg: " + envelope.msg.value_or("nil") + ")";
}

}  // namespace

// Allocated once and not deleted, so the destructor does not run for this instance at process
// exit, when the objects it refers to may be going away too.
MultiFileUploadManager& MultiFileUploadManager::shared()
{
    static auto* manager = new MultiFileUploadManager(FileUploader::shared(), QorNetworkManager::shared());
    return *manager;
}

// Only references are kept: the uploader and the network manager must outlive this object.
MultiFileUploadManager::MultiFileUploadManager(FileUploader& uploader, QorNetworkManager& network)
    : uploader_(uploader), network_(network)
{
}

MultiFileUploadManager::~MultiFileUploadManager()
{
    // Expired before the queue is shut down, so a hash that finishes meanwhile posts a step that
    // finds the token gone and does nothing. The callbacks hold only weak references to it.
    alive_.reset();
    preparationQueue_.Shutdown();
}

// Gives a wrapper that moves a step to the main executor and drops it if the manager is gone by
// then. Callbacks on other threads can carry the wrapper without touching members. The token is
// tested when the step runs, not when it is posted, so the manager has to be destroyed on the
// thread that runs the steps.
std::function<void(std::function<void()>)> MultiFileUploadManager::guard() const
{
    return [weak = std::weak_ptr<bool>(alive_)](std::function<void()> step) {
        platform::MainExecutor::Post([weak, step = std::move(step)] {
            if (!weak.expired()) {
                step();
            }
        });
    };
}

void MultiFileUploadManager::report() const
{
    if (!onTasksUpdated_) {
        return;
    }
    // The listener gets copies, so it can keep the list without seeing later changes and cannot
    // alter the queue through it.
    std::vector<UploadTask> tasks;
    tasks.reserve(uploadQueue_.size());
    for (const auto& task : uploadQueue_) {
        tasks.push_back(*task);
    }
    onTasksUpdated_(tasks);
}

// Compares the pointer, not the id: a file added again with the same uuid after a clear does not
// make the old task count as queued.
bool MultiFileUploadManager::queued(const std::shared_ptr<UploadTask>& task) const
{
    return std::find(uploadQueue_.begin(), uploadQueue_.end(), task) != uploadQueue_.end();
}

std::string MultiFileUploadManager::progressLine(const std::string& name, float fraction, const std::string& speed,
                                                const std::string& remaining)
{
    // The percentage is cut, not rounded: a fraction of 0.999 shows as 99%, and 100% appears only
    // at the full value.
    return "📊 [" + name + "] 进度: " + std::to_string(static_cast<int>(fraction * 100.0f)) + "% | 速度: " + speed +
           " | 剩余: " + remaining;
}

// Ids are not compared with those already queued, so the same uuid given twice makes two tasks.
// processNextTask does nothing more than log while a task is in work; the new ones are reached
// when it ends.
void MultiFileUploadManager::addFiles(const std::vector<SelectedUploadFile>& files)
{
    for (const auto& file : files) {
        auto task = std::make_shared<UploadTask>();
        task->id = file.uuid;
        task->fileURL = file.fileURL;
        task->fileSize = file.size;
        task->fileType = file.fileType;
        uploadQueue_.push_back(std::move(task));
    }
    ConsolePrint("📝 已添加 " + std::to_string(files.size()) + " 个上传任务，队列总数: " +
                 std::to_string(uploadQueue_.size()));
    report();
    processNextTask();
}

void MultiFileUploadManager::processNextTask()
{
    if (current_) {
        ConsolePrint("⏳ 已有任务正在上传，等待中...");
        return;
    }
    // Finished tasks stay in the list, so the scan skips them and takes the oldest waiting one:
    // with success, failed, waiting, waiting the third is started.
    for (const auto& task : uploadQueue_) {
        if (task->status == FileUploadStatus::waiting) {
            startUpload(task);
            return;
        }
    }
    // Reached when nothing is waiting and nothing is in work. Failed tasks count as done here and
    // are not tried again, so the callback means the queue has ended, not that each file arrived.
    ConsolePrint("✅ 所有上传任务已完成");
    if (onAllTasksCompleted_) {
        onAllTasksCompleted_();
    }
}

void MultiFileUploadManager::startUpload(const std::shared_ptr<UploadTask>& task)
{
    // Holds the single upload slot until endTask gives it back.
    current_ = task;
    task->status = FileUploadStatus::uploading;
    report();
    const std::string name = Name(*task);
    ConsolePrint("📤 开始上传: " + name);
    WebLog("upload start file=" + name + ", size=" + std::to_string(task->fileSize) + ", uuid=" + task->id);
    // Hashing reads the whole file, so it runs on the preparation queue. The path and the guard
    // are made here, on the calling thread, and the job works on those copies alone. The captured
    // pointer keeps the task alive even if the queue is cleared meanwhile.
    preparationQueue_.Post([this, task, path = LocalPath(task->fileURL), later = guard()] {
        std::string reason;
        auto digests = UploadSigning::streamHash(path, &reason);
        later([this, task, digests = std::move(digests), reason] {
            if (!digests) {
                endTask(task, [&] {
                    task->status = FileUploadStatus::failed;
                    task->errorMessage = "文件读取失败: " + reason;
                });
                return;
            }
            task->md5 = UploadSigning::md5HexString(digests->md5);
            // Cleared while hashing: there is no status to record, but endTask must still run to
            // free the slot for files added since.
            if (!queued(task)) {
                endTask(task, {});
                return;
            }
            WebLog("md5 ready file=" + Name(*task) + ", md5=" + *task->md5);
            checkFile(task);
        });
    });
}

// Needs task->md5, which startUpload sets just before the call.
void MultiFileUploadManager::checkFile(const std::shared_ptr<UploadTask>& task)
{
    auto later = guard();
    network_.request<Envelope>(ToviGlobalAPI::fileCheck(*task->md5), [this, task, later](QorNetworkManager::Result<Envelope> result) {
        const auto* envelope = std::get_if<Envelope>(&result);
        const bool passed = envelope && Accepted(envelope->code);
        const std::string name = Name(*task);
        if (passed) {
            WebLog("file check success file=" + name + ", md5=" + *task->md5);
        } else {
            WebLog("file check failed file=" + name + ", md5=" + *task->md5 + ", result=" + Describe(result));
        }
        // Up to here the reply handler uses only the task and free functions; members of the
        // manager are touched inside the posted step.
        later([this, task, passed, name, later] {
            // A refused task and a cleared one share this exit, because endTask skips the closure
            // for a task no longer queued. A cleared task is therefore neither marked failed nor
            // logged as blocked.
            if (!passed || !queued(task)) {
                endTask(task, [&] {
                    task->status = FileUploadStatus::failed;
                    task->errorMessage = "文件校验失败";
                    WebLog("upload blocked by file check file=" + name + ", md5=" + *task->md5);
                });
                return;
            }
            // The completion also comes when no credential could be had. The transfer then goes
            // ahead and uploadFile refuses it with 401, which fails the task through the ordinary
            // completion.
            uploader_.updateAuthCredentialIfNeeded([this, task, later] {
                later([this, task] { transfer(task); });
            });
        });
    });
}

void MultiFileUploadManager::transfer(const std::shared_ptr<UploadTask>& task)
{
    // The refresh may have waited on the network, so the queue is checked once more before bytes
    // are sent.
    if (!queued(task)) {
        endTask(task, {});
        return;
    }
    const std::string name = Name(*task);
    auto later = guard();
    std::weak_ptr<bool> alive = alive_;
    // uploadFile calls back on the main thread, so the closures test the token directly instead of
    // posting. Refusals such as a missing file complete before the call returns, and by then
    // endTask may have started the next task: nothing that relies on this one may follow the call.
    uploader_.uploadFile(
        name, LocalPath(task->fileURL),
        [this, task, name, alive](float fraction, const std::string& speed, const std::string& remaining) {
            if (alive.expired() || !queued(task)) {
                return;
            }
            task->progress = fraction;
            task->speed = speed;
            task->remainingTime = remaining;
            ConsolePrint(progressLine(name, fraction, speed, remaining));
            report();
        },
        [this, task, name, alive](const std::string&, const std::optional<UploadError>& error, const std::string& url,
                                  bool success) {
            if (alive.expired()) {
                return;
            }
            // The stored object counts only once it is registered, so the status stays uploading
            // here. If the queue was cleared during the transfer, a successful upload falls
            // through to endTask, which skips the failure closure, and the URL is not registered.
            if (success && queued(task)) {
                task->uploadedURL = url;
                task->progress = 1;
                WebLog("OBS upload success file=" + name + ", status=2xx, url=" + url);
                ConsolePrint("✅ [" + name + "] OBS 上传成功，正在登记文件信息: " + url);
                registerUploadedFile(task);
                return;
            }
            endTask(task, [&] {
                task->status = FileUploadStatus::failed;
                task->errorMessage = error ? error->message : std::string("未知错误");
                WebLog("OBS upload failed file=" + name + ", error=" + *task->errorMessage);
                ConsolePrint("❌ [" + name + "] 上传失败: " + *task->errorMessage);
            });
        });
}

void MultiFileUploadManager::registerUploadedFile(const std::shared_ptr<UploadTask>& task)
{
    if (!task->uploadedURL || !task->md5) {
        recordFailed(task, UploadError::make(-1, "上传结果缺少文件地址或 MD5"));
        return;
    }
    const std::string name = Name(*task);
    ConsolePrint("📋 上传文件信息: " + name + " -> " + *task->uploadedURL);
    // Keeps the cast to FileType within 0 to 3: a type of 7 is sent as 3, and -1 as 0.
    const int type = std::clamp(task->fileType, 0, 3);
    auto later = guard();
    // A negative size is raised to 0 before the unsigned cast; otherwise -1 would turn into
    // 18446744073709551615.
    network_.request<Envelope>(
        ToviGlobalAPI::fileUpload(*task->md5, name, *task->uploadedURL,
                                  ToviGlobalAPI::clampedSize(static_cast<uint64_t>(std::max<int64_t>(task->fileSize, 0))),
                                  static_cast<FileType>(type), name),
        [this, task, name, later](QorNetworkManager::Result<Envelope> result) {
            later([this, task, name, result = std::move(result)] {
                if (const auto* error = std::get_if<NetworkError>(&result)) {
                    WebLog("file record request failed file=" + name + ", error=" + error->errorDescription());
                    recordFailed(task, UploadError::make(-1, error->errorDescription()));
                    return;
                }
                const auto& envelope = std::get<Envelope>(result);
                if (Accepted(envelope.code)) {
                    endTask(task, [&] {
                        task->status = FileUploadStatus::success;
                        WebLog("file record success file=" + name + ", md5=" + *task->md5 +
                               ", path=" + *task->uploadedURL);
                        ConsolePrint("✅ [" + name + "] 文件信息登记成功");
                    });
                    return;
                }
                // A reply without a code is reported as -1, and one without a message gets the
                // fixed text, so the failed task has something to show.
                const int64_t code = envelope.code.value_or(-1);
                WebLog("file record response failed file=" + name + ", code=" + std::to_string(code) +
                       ", message=" + envelope.msg.value_or(""));
                recordFailed(task, UploadError::make(code, envelope.msg.value_or("文件信息登记失败")));
            });
        });
}

// Only the message reaches the task; the error's code is not kept. The MD5 is read with a fallback
// because a missing one is itself a reason to come here.
void MultiFileUploadManager::recordFailed(const std::shared_ptr<UploadTask>& task, const UploadError& error)
{
    endTask(task, [&] {
        task->status = FileUploadStatus::failed;
        task->errorMessage = error.message;
        WebLog("file record failed file=" + Name(*task) + ", md5=" + task->md5.value_or("") +
               ", error=" + error.message);
        ConsolePrint("❌ 文件信息登记失败: " + error.message);
    });
}

// The one place that frees the slot, so a stage that stops without calling it would stall the
// queue. apply runs before the report, which puts the final status into the listener's list, and
// it runs before this call returns, which is why callers may capture locals by reference.
void MultiFileUploadManager::endTask(const std::shared_ptr<UploadTask>& task, const std::function<void()>& apply)
{
    if (apply && queued(task)) {
        apply();
    }
    // Only the task that holds the slot can release it.
    if (current_ == task) {
        current_.reset();
    }
    report();
    processNextTask();
}

void MultiFileUploadManager::cancelTask(const std::string& taskId)
{
    const auto it = std::find_if(uploadQueue_.begin(), uploadQueue_.end(),
                                 [&](const auto& task) { return task->id == taskId; });
    // An unknown id and a task already started or finished are ignored. A waiting task does not
    // hold the slot, so removing it needs no call to processNextTask.
    if (it == uploadQueue_.end() || (*it)->status != FileUploadStatus::waiting) {
        return;
    }
    // Read before the erase, which invalidates the iterator and may drop the last reference to the
    // task.
    const std::string name = Name(**it);
    uploadQueue_.erase(it);
    ConsolePrint("🚫 已取消任务: " + name);
    report();
}

void MultiFileUploadManager::clearQueue()
{
    // current_ is left alone and the running transfer is not stopped. Files added now wait until
    // that task's stage ends and reaches endTask.
    uploadQueue_.clear();
    selectedFiles_.clear();
    report();
    ConsolePrint("🗑️ 已清空上传队列");
}

// Counted afresh from the queue on each call. Cancelled and cleared tasks drop out of the total,
// even one whose transfer is still running.
UploadStatistics MultiFileUploadManager::statistics() const
{
    UploadStatistics counts;
    for (const auto& task : uploadQueue_) {
        ++counts.total;
        switch (task->status) {
        case FileUploadStatus::waiting: ++counts.waiting; break;
        case FileUploadStatus::uploading: ++counts.uploading; break;
        case FileUploadStatus::success: ++counts.success; break;
        case FileUploadStatus::failed: ++counts.failed; break;
        }
    }
    return counts;
}
