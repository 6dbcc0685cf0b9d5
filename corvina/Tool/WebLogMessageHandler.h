#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "IFileUploader.h"
#include "Web2NativeMessageHandler.h"
#include "WebLogFile.h"
#include "WebMessageSender.h"

// The page's log messages: "write-local-log" appends to the web log, "request-upload-log" uploads
// the log folder file by file ("upload-log" states "ready", "uploading" per progress report and
// "complete" after the last file, also when some failed), "open-log" does nothing. Main thread;
// queued work and callbacks hold the handler weakly.
class WebLogMessageHandler : public Web2NativeMessageHandler,
                             public std::enable_shared_from_this<WebLogMessageHandler> {
public:
    // A longer "msg" is cut there, with its length noted.
    static constexpr size_t kMaxLineBytes = 64 * 1024;

    WebLogMessageHandler(std::shared_ptr<WebLogFile> log, std::shared_ptr<WebMessageSender> sender,
                         std::shared_ptr<IFileUploader> uploader);

    void handle(const std::string& type, const nlohmann::json& data) override;
    virtual void requestUploadLog();
    virtual void uploadLogFiles(std::vector<std::filesystem::path> files, size_t index);

    // A "msg" as it is logged and written: secrets seen before masked (LogRedactor), line breaks
    // escaped, cut after kMaxLineBytes.
    static std::string logLine(const std::string& text);

private:
    void sendState(const char* state);

    std::shared_ptr<WebLogFile> log_;
    std::shared_ptr<WebMessageSender> sender_;
    std::shared_ptr<IFileUploader> uploader_;
};
