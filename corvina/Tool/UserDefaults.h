#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The user-defaults store: text values under text keys in one INI file, written through to disk
// after every change and read from disk on every read, so a value another process wrote is seen
// by the next read.
//
// The file holds what the web page keeps of its logins (tokens included), so it and its folder
// are private to the user: the file 0600, the folder 0700, also when they existed before.
//
// Keys are stored exactly: in the file each byte of the key's UTF-8 text other than A-Z, a-z,
// 0-9, '-', '_' and '.' is written as '%' and two upper-case hex digits (so '/', which QSettings
// would take for a group separator, '=', blanks, '%' and non-ASCII text all come back unchanged),
// and the empty key as a lone "%". The settings of the application are plain words and stay
// readable.
//
// Safe for concurrent use: QSettings is not, so every operation opens its own QSettings under one
// lock per store.
class UserDefaults {
public:
    // The application's store, the settings file of AppPaths as it is at first use.
    static std::shared_ptr<UserDefaults> standard();

    explicit UserDefaults(std::string filePath);

    std::optional<std::string> value(std::string_view key) const;
    // An absent value removes the key. Reports a write that did not reach the disk with an error
    // line (naming the file, never the value) and answers false.
    bool setValue(std::string_view key, const std::optional<std::string>& value);
    const std::string& filePath() const { return path_; }

    static std::string encodeKey(std::string_view key);

private:
    void preparePrivateFile() const;

    std::string path_;
    mutable std::mutex mutex_;
};
