#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// An offered client: produced by the update check, shown by the update manager.
struct UpdateInfo {
    std::string version;
    std::optional<int> build;  // always absent here
    std::string downloadURL;   // of the .tar.xz package
    std::optional<std::string> sha256;
    bool isMandatory = false;
    std::optional<std::string> releaseNotes;

    nlohmann::json toJson() const;
    static std::optional<UpdateInfo> fromJson(const nlohmann::json& json);
    bool operator==(const UpdateInfo&) const = default;
};

// The hand-over from the running application to its helper copy, stored as one JSON object with
// exactly these member names.
struct UpdateTask {
    std::string sourceAppPath;      // the new application folder inside the staging folder
    std::string targetAppPath;      // the installed application folder
    std::string mountedVolumePath;  // the staging folder beside the installed one
    std::string packagePath;        // the downloaded package
    std::string targetVersion;

    nlohmann::json toJson() const;
    // None unless every member is present and a text.
    static std::optional<UpdateTask> fromJson(const nlohmann::json& json);
};

struct UpdateError {
    enum class Kind { invalidPackage, commandFailed, alreadyRunning, checksumMismatch, system };
    Kind kind;
    std::string message;  // the message of invalidPackage, commandFailed and system errors

    // The text the window shows.
    std::string description() const;
    static UpdateError invalidPackage(std::string m) { return {Kind::invalidPackage, std::move(m)}; }
    static UpdateError commandFailed(std::string m) { return {Kind::commandFailed, std::move(m)}; }
    static UpdateError system(std::string m) { return {Kind::system, std::move(m)}; }
};

struct UpdateState {
    enum class Kind { available, downloading, failed, idle, verifying, mounting, installing, restarting, completed, cancelled };
    Kind kind = Kind::idle;
    std::optional<UpdateInfo> info;    // available
    double fraction = 0;               // downloading
    std::optional<UpdateError> error;  // failed

    static UpdateState of(Kind kind) { return UpdateState{kind, std::nullopt, 0, std::nullopt}; }
    static UpdateState available(UpdateInfo i) { return UpdateState{Kind::available, std::move(i), 0, std::nullopt}; }
    static UpdateState downloading(double f) { return UpdateState{Kind::downloading, std::nullopt, f, std::nullopt}; }
    static UpdateState failed(UpdateError e) { return UpdateState{Kind::failed, std::nullopt, 0, std::move(e)}; }
};

// Whether a text is 64 hexadecimal digits (either case): the only usable expected digest.
bool isSha256Text(const std::string& text);
