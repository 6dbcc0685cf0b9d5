/*
 * Writes the page's log texts to the web log and runs the upload of the log folder as a chain of
 * callbacks. A request goes from the listing on the log's queue to the main executor, then through
 * the credential update to uploadLogFiles, which starts the next file only when the previous one
 * has reported its end. The file list travels along inside the callbacks, so the handler keeps no
 * upload state of its own.
 */
#include "WebLogMessageHandler.h"

#include "FileLogger.h"
#include "LogRedactor.h"
#include "MainExecutor.h"
#include "WebFields.h"

WebLogMessageHandler::WebLogMessageHandler(std::shared_ptr<WebLogFile> log, std::shared_ptr<WebMessageSender> sender,
                                           std::shared_ptr<IFileUploader> uploader)
    : log_(std::move(log)), sender_(std::move(sender)), uploader_(std::move(uploader))
{
}

std::string WebLogMessageHandler::logLine(const std::string& text)
{
    // Masked before it is cut: a cut through a secret would leave its first part in the clear.
    return LogRedactor::redactLine(text, kMaxLineBytes, LogRedactor::Learning::remember);
}

void WebLogMessageHandler::handle(const std::string& type, const nlohmann::json& data)
{
    if (type == "write-local-log") {
        auto msg = WebFields::text(data, "msg");
        if (!msg) {
            return;
        }
        const std::string line = logLine(*msg);
        LogInfo("📝 写入日志: " + line, LogTag::web);
        log_->append(line);
    } else if (type == "request-upload-log") {
        LogInfo("requestUploadLog: Web2NativeMessage(type: " + type +
                    ", data: " + WebFields::describe(LogRedactor::redactForLog(data)) + ")",
                LogTag::web);
        requestUploadLog();
    }
}

void WebLogMessageHandler::sendState(const char* state)
{
    sender_->send({"upload-log", {{"state", state}}, std::nullopt});
}

void WebLogMessageHandler::requestUploadLog()
{
    // Empty unless a shared_ptr owns the handler; without such an owner the chain would end at the
    // first lock.
    std::weak_ptr<WebLogMessageHandler> weak = weak_from_this();
    log_->listFiles([weak](std::vector<std::filesystem::path> files) {
        // The listing arrives on the log queue's thread, while the handler and its sender belong
        // to the main thread.
        platform::MainExecutor::Post([weak, files = std::move(files)]() mutable {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // The page is sent no state at all in this case, neither "ready" nor "complete".
            if (files.empty()) {
                LogWarning("⚠️ 没有可上传的日志文件", LogTag::web);
                return;
            }
            self->sendState("ready");
            self->uploader_->updateAuthCredentialIfNeeded([weak, files = std::move(files)]() mutable {
                if (auto again = weak.lock()) {
                    again->uploadLogFiles(std::move(files), 0);
                }
            });
        });
    });
}

void WebLogMessageHandler::uploadLogFiles(std::vector<std::filesystem::path> files, size_t index)
{
    // With three files the calls carry index 0, 1, 2 and then 3, which sends "complete".
    if (index >= files.size()) {
        sendState("complete");
        return;
    }
    std::weak_ptr<WebLogMessageHandler> weak = weak_from_this();
    // A copy, because the last callback below takes files by move and argument evaluation order is
    // not fixed.
    const auto file = files[index];
    uploader_->uploadLogFile(
        file.filename().string(), file.string(),
        [weak](double) {
            if (auto self = weak.lock()) {
                self->sendState("uploading");
            }
        },
        [weak, files = std::move(files), index](std::optional<std::string> error) mutable {
            // A failed file is logged and passed over; the chain still goes on to the next index.
            if (error) {
                LogError("requestUploadLog: " + *error, LogTag::web);
            }
            if (auto self = weak.lock()) {
                self->uploadLogFiles(std::move(files), index + 1);
            }
        });
}
