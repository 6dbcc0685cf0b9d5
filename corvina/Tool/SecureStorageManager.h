#pragma once

#include <functional>
#include <optional>
#include <string>

#include "QorDomesticUser.h"

// The signed-in user's record on disk, AES-256-CBC under a key derived at run time from two
// configured texts and the application's identifier. File: a fresh 16-byte IV, then the
// ciphertext of the record's JSON. Failures are one printed line and false or none; no line ever
// shows the record or the key material.
class SecureStorageManager {
public:
    using RandomSource = std::function<bool(unsigned char* out, size_t size)>;
    // Where a save may be cut short; tests stop the process there to show the old record survives.
    enum class SavePoint { halfWritten, writtenNotRenamed };

    struct Options {
        std::string dataRoot;                        // $XDG_DATA_HOME
        std::optional<std::string> bundleIdentifier; // from the installed manifest
        std::string fallbackIdentifier;              // corvina.app_identifier
        std::string keyPrefix;                       // corvina.user_store_key_prefix
        std::string keySuffix;                       // corvina.user_store_key_suffix
        RandomSource random;                         // empty: the system's generator
        std::function<void(SavePoint)> savePointHook;
    };

    // Built on first use from the configuration, the manifest and the XDG data folder.
    static SecureStorageManager& shared();
    explicit SecureStorageManager(Options options);

    // The identifier that enters the key: the manifest's, else the configured fallback.
    const std::string& keychainService() const { return keychainService_; }
    // <dataRoot>/<bundle identifier, or "AppData">, created (0700) on demand.
    std::string storageDirectory() const;

    bool saveUser(const QorDomesticUser& user, const std::string& fileName);
    std::optional<QorDomesticUser> loadUser(const std::string& fileName) const;

private:
    // None, after one line that names the missing settings, when the key material is not configured.
    std::optional<std::string> encryptionKey() const;
    bool writeAtomically(const std::string& folder, const std::string& fileName, const std::string& contents);

    Options options_;
    std::string keychainService_;
};
