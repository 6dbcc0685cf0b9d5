#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LogMessageHandler.h"
#include "SerialQueue.h"

// The page's daily log, "web-<local yyyy-MM-dd>.log" in the "videoLogs" folder of Documents: one
// "<UTC ISO 8601> <text>" line per append (line breaks in the text escaped), each opened,
// appended (O_APPEND) and closed on the serial queue "com.orrin.web-log", so lines of several
// threads never mix. Every append and listing first deletes regular, non-hidden files of the
// folder not modified for three days.
class WebLogFile : public LogMessageHandler {
public:
    static constexpr std::chrono::seconds kRetention{259200};

    // The default folder is "<Documents>/videoLogs".
    explicit WebLogFile(std::filesystem::path folder = defaultFolder());
    ~WebLogFile() override;

    static std::filesystem::path defaultFolder();
    static std::string fileNameFor(std::chrono::system_clock::time_point when);

    const std::filesystem::path& folder() const { return folder_; }
    // Returns at once; the line is written on the queue.
    void append(const std::string& text) override;
    // After everything queued before: cleans up and hands the regular, non-hidden files of the
    // folder (listing order) to `done` on the queue's thread.
    void listFiles(std::function<void(std::vector<std::filesystem::path>)> done);
    // Waits until everything queued so far has run.
    void flush();

private:
    void cleanUp() const;
    void write(const std::string& text) const;

    std::filesystem::path folder_;
    std::unique_ptr<platform::SerialQueue> queue_;
};
