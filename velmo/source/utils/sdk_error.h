#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "qor_sdk_code.h"

namespace qor_protobuf {
class CommonRes;
}

namespace orrin::core {

// Default texts of the QorSdkCode values; read-only once the library is loaded.
extern const std::map<int, std::string> errorMap;
// The text of every code without a row in errorMap.
extern const std::string noDesc;

// Codes the library reports that have no row in the table (their text is noDesc).
inline constexpr int64_t kCodeLinkLost = 9001;
inline constexpr int64_t kCodeLinkRestored = 9002;
inline constexpr int64_t kCodeNoVideo = 10010;
inline constexpr int64_t kCodeDroppedCacheFull = 10011;
inline constexpr int64_t kCodeCancelledByClose = 10014;
inline constexpr int64_t kCodeServerVideoCapture = 20001;
inline constexpr int64_t kCodeServerVideoEncoder = 20002;

// One result: a code (0 success) and a message. Immutable once made, and passed around as a
// shared reference so that one result can reach several callbacks and outlive its maker.
class SdkError {
public:
    // The code with its table text.
    explicit SdkError(QorSdkCode code);
    SdkError(int64_t code, std::string message);
    // A device server's result: its code (sign kept) and its result text.
    explicit SdkError(const qor_protobuf::CommonRes& res);

    // Table text of the code, or noDesc. Only the low 32 bits of the code are looked up.
    static const std::string& Text(int64_t code);
    // The code with the caller's own text, not the table's.
    static std::shared_ptr<SdkError> Err(QorSdkCode code, std::string message);

    int64_t code() const { return code_; }
    std::string message() const { return message_; }
    bool ok() const { return code_ == 0; }

private:
    int64_t code_;
    std::string message_;
};

using SdkErrorPtr = std::shared_ptr<SdkError>;

}  // namespace orrin::core
