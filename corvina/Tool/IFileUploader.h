#pragma once

#include <functional>
#include <optional>
#include <string>

// The object-storage uploader as the web bridge uses it. Every callback runs on the main thread.
class IFileUploader {
public:
    virtual ~IFileUploader() = default;
    // Fetches a storage credential when none is held or it expired; calls back once, whatever the
    // outcome.
    virtual void updateAuthCredentialIfNeeded(std::function<void()> completion) = 0;
    // The completion gets the error's text when the upload failed (a missing file included).
    virtual void uploadLogFile(const std::string& fileName, const std::string& path,
                               std::function<void(double fraction)> progress,
                               std::function<void(std::optional<std::string> error)> completion) = 0;
};
