#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "QorDomesticUser.h"

class QorHttpSession;

// The object-storage uploader's credential: fetched through the encrypted envelope, held while
// fresh, refreshed lazily. Main thread only.
class FileUploader {
public:
    // The short-lived object-storage credential; never written to disk or to a log.
    struct OBSConfig {
        std::string ak;
        std::string sk;
        std::string bucket;
        std::optional<std::string> cdn;
        std::string endPoint;
        std::string token;
        int64_t validSecond = 0;
        int64_t expiredAt = 0;  // seconds since 1970-01-01 UTC

        // Throws strictjson::DecodeError; "cdn" may be absent, the other seven may not.
        static OBSConfig fromJson(const nlohmann::json& json);
    };
    struct Options {
        std::string caFile;
        std::chrono::milliseconds timeout{30000};
        std::function<int64_t()> now;  // seconds since 1970; the system clock when unset
        std::function<std::optional<QorDomesticUser>()> userLoader;  // the stored user when unset
    };
    using CredentialCompletion = std::function<void(std::optional<OBSConfig>)>;

    // A credential this close to its expiry is refreshed already: an upload started with it must
    // not outlive it.
    static constexpr int64_t kExpiryMarginSeconds = 300;

    static FileUploader& shared();
    explicit FileUploader(Options options);
    ~FileUploader();
    FileUploader(const FileUploader&) = delete;
    FileUploader& operator=(const FileUploader&) = delete;

    std::optional<std::string> authDomain;  // the API base, "host[:port]/api"
    std::optional<OBSConfig> credentialConfig;

    void fetchStorageCredential(const std::string& policyId, CredentialCompletion completion);
    // The answer of the credential request: its body (none when there was none), the transfer's
    // failure text, and the key of the envelope it answers.
    static void parseStorageCredential(const std::optional<std::string>& body, const std::string& error,
                                       const std::string& aesKey, const CredentialCompletion& completion);
    // Completion on the main thread, later, once the credential is fresh or could not be had; a
    // refresh already under way is joined rather than repeated.
    void updateAuthCredentialIfNeeded(std::function<void()> completion = {});

private:
    int64_t now() const;
    bool isFresh() const;

    Options options_;
    std::unique_ptr<QorHttpSession> session_;
    std::vector<std::function<void()>> waiting_;  // completions of the refresh under way
    bool refreshing_ = false;
    std::shared_ptr<bool> alive_;
};
