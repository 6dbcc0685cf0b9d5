/*
 * Lets a test drive the web bridge against in-memory doubles and then check what it asked of them.
 * Calls are logged at once, in the order made, and their outcome is fixed at that moment from
 * public fields the test fills in beforehand, such as failWith, failing or refuseAdd. The
 * callbacks are only posted through platform::MainExecutor, so a test has to let the main queue
 * run before it looks for them. State changes, by contrast, show as soon as a call returns.
 */
#pragma once

// Recording fakes of the page and the uploader for the web bridge's tests. Each writes one line
// per call and answers on the main queue.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ICloudPhoneCommunicator.h"
#include "IFileUploader.h"
#include "ILocalizer.h"
#include "IMultiFileUploadManager.h"
#include "ISettings.h"
#include "IScriptTarget.h"
#include "MainExecutor.h"
#include "Web2NativeMessageHandler.h"
#include "WebFields.h"

namespace testsupport {

// Runs no script: each text is kept verbatim and the completion gets no value, only the error set
// in failWith, if there is one.
class RecordingScriptTarget : public IScriptTarget {
public:
    void evaluate(const std::string& script, Completion completion) override
    {
        scripts.push_back(script);
        // Copied now, so changing failWith later does not alter answers already queued.
        auto error = failWith;
        platform::MainExecutor::Post([completion, error] {
            if (completion) {
                completion(std::nullopt, error);
            }
        });
    }
    std::vector<std::string> scripts;
    // Stays in force for each later evaluate until the test resets it.
    std::optional<Native2WebError> failWith;
};

// Writes to a list it does not own, which must outlive it. Several handlers may share one list;
// the name at the start of a line then tells them apart and the order across them is kept.
class RecordingHandler : public Web2NativeMessageHandler {
public:
    explicit RecordingHandler(std::string name, std::vector<std::string>* calls) : name_(std::move(name)), calls_(calls) {}
    void handle(const std::string& type, const nlohmann::json& data) override
    {
        calls_->push_back(name_ + " " + type + " " + WebFields::describe(data));
    }

private:
    std::string name_;
    std::vector<std::string>* calls_;
};

// Every upload reports two progress steps, then succeeds unless its file name is in `failing`.
class RecordingFileUploader : public IFileUploader {
public:
    void updateAuthCredentialIfNeeded(std::function<void()> completion) override
    {
        calls.push_back("updateAuthCredentialIfNeeded");
        platform::MainExecutor::Post(std::move(completion));
    }
    void uploadLogFile(const std::string& fileName, const std::string& path,
                       std::function<void(double)> progress,
                       std::function<void(std::optional<std::string>)> completion) override
    {
        calls.push_back("uploadLogFile " + fileName + " " + path);
        // Decided at the call, by file name and not by path; editing `failing` afterwards changes
        // only later uploads.
        const bool fail = failing.count(fileName) > 0;
        // One posted task makes all three calls, so no other main-queue work comes between them. A
        // failing upload also reaches 1.0 before its error: with "a.log" in `failing`, the
        // completion gets "upload of a.log failed".
        platform::MainExecutor::Post([progress, completion, fail, fileName] {
            progress(0.5);
            progress(1.0);
            completion(fail ? std::optional<std::string>("upload of " + fileName + " failed") : std::nullopt);
        });
    }
    std::vector<std::string> calls;
    std::set<std::string> failing;
};

// A settings store in memory; every call is one line in `calls`.
class RecordingSettings : public ISettings {
public:
    // Goes through the raw-key form, so typed and raw access share one entry and leave the same
    // kind of line.
    void setValue(const std::optional<std::string>& value, SettingsKey key) override
    {
        setValueForRawKey(value, settingsKeyText(key));
    }
    void setValueForRawKey(const std::optional<std::string>& value, std::string_view key) override
    {
        calls.push_back("set " + std::string(key) + "=" + value.value_or("<none>"));
        if (value) {
            values[std::string(key)] = *value;
        } else {
            values.erase(std::string(key));
        }
    }
    std::optional<std::string> stringValue(SettingsKey key) const override
    {
        return stringValueForRawKey(settingsKeyText(key));
    }
    std::optional<std::string> stringValueForRawKey(std::string_view key) const override
    {
        calls.push_back("get " + std::string(key));
        auto it = values.find(std::string(key));
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::map<std::string, std::string> values;
    // Mutable because the const getters log their reads as well.
    mutable std::vector<std::string> calls;
};

// Keeps the source texts, so tests compare against the texts written in the code.
class IdentityLocalizer : public ILocalizer {
public:
    std::string localizedString(std::string_view source) const override { return std::string(source); }
    std::string localizedFormat(std::string_view source, const std::map<std::string, std::string>& values) const override
    {
        std::string out(source);
        for (const auto& [placeholder, value] : values) {
            // Replaces each occurrence: "{n} of {n}" with {n} = 3 becomes "3 of 3". The search
            // goes on behind the inserted text, so a value that contains its own placeholder does
            // not loop. Placeholders are taken in map order, and a later one is also replaced
            // inside values put in earlier.
            for (size_t at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, at + value.size())) {
                out.replace(at, placeholder.size(), value);
            }
        }
        return out;
    }
};

// Devices are "added" when add() is called; completions answer on the main queue.
class RecordingCommunicator : public ICloudPhoneCommunicator {
public:
    // One line: "add <id> <host>:<port> udp|tcp user=<uid>|<none> token=<token>|<none>".
    void add(const std::string& id, const std::optional<DeviceOptions>& options, const std::optional<std::string>& uid,
             const std::optional<std::string>& token, std::function<void(bool)> completion) override
    {
        std::string line = "add " + id;
        if (options) {
            line += " " + options->hostStr.value_or("<none>") + ":" +
                    (options->port ? std::to_string(*options->port) : std::string("<none>")) +
                    (options->connectType == CloudPhoneValueTypes::DeviceConnectType::udp ? " udp" : " tcp");
        }
        line += " user=" + uid.value_or("<none>") + " token=" + token.value_or("<none>");
        calls.push_back(line);
        // A refused id is never inserted, because the refusal is tested first. insert() reports
        // false for an id already there, so adding a device twice answers true, then false.
        const bool added = refuseAdd.count(id) == 0 && devices.insert(id).second;
        if (completion) {
            platform::MainExecutor::Post([completion, added] { completion(added); });
        }
    }
    void remove(const std::string& id) override { calls.push_back("remove " + id); devices.erase(id); }
    void refreshUserToken() override { calls.push_back("refreshUserToken"); }
    void closeAllDevicesIfNotPlaying() override
    {
        calls.push_back("closeAllDevicesIfNotPlaying");
        // All or nothing: a single entry in `playing` keeps every device, not just the one that
        // plays.
        if (playing.empty()) {
            devices.clear();
        }
    }
    // Sorted as text because the set is, so "10" comes before "9", whatever the order of adding.
    std::vector<std::string> deviceIds() const override { return {devices.begin(), devices.end()}; }
    bool isPlaying(const std::string& id) const override { return playing.count(id) > 0; }
    void captureSnapshot(const std::string& id, const SnapshotOptions& options,
                         std::function<void(std::optional<SnapshotInfo>, std::optional<std::string>)> completion) override
    {
        calls.push_back("captureSnapshot " + id);
        const bool known = devices.count(id) > 0;
        // A known device answers with the caller's options and three fixed bytes, an unknown one
        // with an error text alone. The options are copied since the task runs after the caller's
        // reference may have ended.
        platform::MainExecutor::Post([completion, known, options] {
            if (known) {
                completion(SnapshotInfo{options, std::vector<uint8_t>{1, 2, 3}, 0, 0}, std::nullopt);
            } else {
                completion(std::nullopt, std::string("设备不存在。"));
            }
        });
    }
    void copyTextToPasteboard(const std::string& text, const std::string& id) override
    {
        // Logs the size in bytes instead of the text, so a non-ASCII character can count for more
        // than one.
        calls.push_back("copyTextToPasteboard " + id + " " + std::to_string(text.size()) + " bytes");
    }
    void fetchActivePackageName(const std::string& id,
                                std::function<void(std::optional<std::string>, std::optional<std::string>)> completion) override
    {
        calls.push_back("fetchActivePackageName " + id);
        const bool known = devices.count(id) > 0;
        platform::MainExecutor::Post([completion, known] {
            if (known) {
                completion(std::string("com.example.game"), std::nullopt);
            } else {
                completion(std::nullopt, std::string("fetchActivePackageName"));
            }
        });
    }
    // Devices answer transfers without an error unless listed in `transferErrors`; queries with
    // `statuses` and `queryErrors`.
    void transferFileEx(const std::string& id, const TransferFileParams& params,
                        std::function<void(std::optional<DeviceError>)> completion) override
    {
        calls.push_back("transferFileEx " + id + " type=" + std::to_string(params.type) + " url=" + params.url +
                        " task=" + params.taskID + " file=" + params.filename.value_or("<none>") + " timeout=" +
                        (params.timeoutMS ? std::to_string(*params.timeoutMS) : std::string("<none>")));
        std::optional<DeviceError> error;
        // An unknown device comes first: its error is given even if `transferErrors` has an entry
        // for the id. No error at all means the transfer was accepted.
        if (devices.count(id) == 0) {
            error = DeviceError{-1, "设备不存在。"};
        } else if (auto it = transferErrors.find(id); it != transferErrors.end()) {
            error = it->second;
        }
        platform::MainExecutor::Post([completion, error] { completion(error); });
    }
    void queryTransFileTask(const std::string& id, const std::string& taskId,
                            std::function<void(std::optional<TransferFileStatus>, std::optional<DeviceError>)>
                                completion) override
    {
        calls.push_back("queryTransFileTask " + id + " " + taskId);
        std::optional<DeviceError> error;
        std::optional<TransferFileStatus> status;
        if (devices.count(id) == 0) {
            error = DeviceError{-1, "设备不存在。"};
        } else {
            // Status and error are looked up apart, so a task may get both, or neither when it is
            // in neither map.
            if (auto it = statuses.find(taskId); it != statuses.end()) {
                status = it->second;
            }
            if (auto it = queryErrors.find(taskId); it != queryErrors.end()) {
                error = it->second;
            }
        }
        platform::MainExecutor::Post([completion, status, error] { completion(status, error); });
    }
    void startInputSync(const std::string& main, const std::vector<std::string>& group) override
    {
        // Only the size of the group is logged, just as passed in; whether `main` is among its ids
        // does not matter here.
        calls.push_back("startInputSync " + main + " " + std::to_string(group.size()));
    }
    void setInputSyncEnabled(bool enabled) override { calls.push_back(std::string("setInputSyncEnabled ") + (enabled ? "1" : "0")); }
    void stopInputSync() override { calls.push_back("stopInputSync"); }
    void simulateTap(const std::string& id, double x, double y) override { touch("simulateTap", id, x, y, 0); }
    void simulateTouchDown(const std::string& id, double x, double y, int index) override { touch("simulateTouchDown", id, x, y, index); }
    void simulateTouchMove(const std::string& id, double x, double y, int index) override { touch("simulateTouchMove", id, x, y, index); }
    void simulateTouchUp(const std::string& id, double x, double y, int index) override { touch("simulateTouchUp", id, x, y, index); }
    void cancelSimulatedTouches(const std::string& id) override { calls.push_back("cancelSimulatedTouches " + id); }

    std::vector<std::string> calls;
    std::set<std::string> devices;
    // Filled by the test alone: no method here changes it, so removing a device does not stop it
    // from counting as playing.
    std::set<std::string> playing;
    // Keyed by device id, unlike `statuses` and `queryErrors`, which are keyed by task id.
    std::map<std::string, DeviceError> transferErrors;
    std::map<std::string, TransferFileStatus> statuses;
    std::map<std::string, DeviceError> queryErrors;
    // add() fails for these ids (the device stays unknown).
    std::set<std::string> refuseAdd;

private:
    void touch(const char* what, const std::string& id, double x, double y, int index)
    {
        // std::to_string writes six decimals, so a tap on device 7 at (0.25, 0.1) reads
        // "simulateTap 7 0.250000,0.100000 #0". Expected lines must be spelled that way.
        calls.push_back(std::string(what) + " " + id + " " + std::to_string(x) + "," + std::to_string(y) + " #" +
                        std::to_string(index));
    }
};

// The upload queue without uploading: files become waiting tasks; observers are told on the
// main queue.
class RecordingMultiFileUploadManager : public IMultiFileUploadManager {
public:
    std::vector<SelectedUploadFile> selectedFiles() const override { return selected; }
    void setSelectedFiles(std::vector<SelectedUploadFile> files) override
    {
        calls.push_back("setSelectedFiles " + std::to_string(files.size()));
        selected = std::move(files);
    }
    // Holds one observer, and a new one replaces it. Setting it is not logged and does not report
    // the tasks already there.
    void setOnTasksUpdated(std::function<void(const std::vector<UploadTask>&)> observer) override { onTasksUpdated = std::move(observer); }
    // Only stored: nothing here calls it, so a test that needs the completion calls
    // onAllTasksCompleted itself.
    void setOnAllTasksCompleted(std::function<void()> observer) override { onAllTasksCompleted = std::move(observer); }
    void addFiles(const std::vector<SelectedUploadFile>& files) override
    {
        calls.push_back("addFiles " + std::to_string(files.size()));
        for (const auto& f : files) {
            UploadTask task;
            // The file's uuid becomes the task id, which is what cancelTask must be given.
            task.id = f.uuid;
            tasks.push_back(task);
        }
        report();
    }
    void cancelTask(const std::string& id) override
    {
        calls.push_back("cancelTask " + id);
        // Removes the task only while it waits; one that is uploading or finished stays. The
        // observer is told either way, even if nothing matched.
        std::erase_if(tasks, [&](const UploadTask& t) { return t.id == id && t.status == FileUploadStatus::waiting; });
        report();
    }
    void clearQueue() override
    {
        calls.push_back("clearQueue");
        // Drops tasks in any state, and the selection with them.
        tasks.clear();
        selected.clear();
        report();
    }
    UploadStatistics statistics() const override
    {
        UploadStatistics s;
        // Counted afresh on each call, so a status the test edits in `tasks` shows at once: two
        // waiting and one failed give total 3, waiting 2, failed 1.
        for (const auto& t : tasks) {
            ++s.total;
            switch (t.status) {
            case FileUploadStatus::waiting: ++s.waiting; break;
            case FileUploadStatus::uploading: ++s.uploading; break;
            case FileUploadStatus::success: ++s.success; break;
            case FileUploadStatus::failed: ++s.failed; break;
            }
        }
        return s;
    }
    std::vector<std::string> calls;
    std::vector<SelectedUploadFile> selected;
    std::vector<UploadTask> tasks;
    std::function<void(const std::vector<UploadTask>&)> onTasksUpdated;
    std::function<void()> onAllTasksCompleted;

private:
    void report()
    {
        if (onTasksUpdated) {
            // Copies the observer and the list, so each report shows the tasks as they were at its
            // call. Two addFiles calls of one file each, made before the queue runs, still bring
            // lists of one and then two.
            platform::MainExecutor::Post([observer = onTasksUpdated, list = tasks] { observer(list); });
        }
    }
};

}  // namespace testsupport
