#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// One published client version of the version record, with the web package that goes with it.
// JSON keys are the field names; the standard strict decoding rules apply.
struct ForceInfo {
    std::optional<std::string> NVERSION;
    std::optional<std::string> webPublishTime;
    std::optional<std::string> pcClientVersion;
    std::optional<std::string> pcClientDownload;
    std::optional<std::string> pcClientWebVersion;
    std::optional<std::string> pcClientPublishTime;
    std::optional<std::string> pcClientWebDownload;
    std::optional<std::string> pcClientUpdateContent;
    std::optional<std::string> pcClientSHA256;
    std::optional<bool> pcClientIsMandatory;

    // Throws strictjson::DecodeError.
    static ForceInfo fromJson(const nlohmann::json& json);
    nlohmann::json toJson() const;
};
