#pragma once

#include <cstdint>
#include <string>

// A failure of the object-storage uploader or the upload queue: the domain "UploadError", a code
// (an HTTP status, 400/401/404 for a refused request, -1 otherwise) and the text shown to the user.
struct UploadError {
    static constexpr const char* kDomain = "UploadError";

    std::string domain = kDomain;
    int64_t code = 0;
    std::string message;

    static UploadError make(int64_t code, std::string message) { return {kDomain, code, std::move(message)}; }
    const std::string& localizedDescription() const { return message; }
    bool operator==(const UploadError&) const = default;
};
