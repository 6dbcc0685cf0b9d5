#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ForceInfo.h"

// The version record of the desktop client and its web package, read from the top level of the
// version endpoint's answer. JSON keys are the field names; the standard strict decoding rules.
struct VersionResponse {
    std::optional<std::string> forceVer;
    std::optional<std::string> noiceVer;
    std::optional<std::vector<ForceInfo>> forceInfo;
    std::optional<std::vector<std::string>> mustForce;
    std::optional<std::string> currentVer;
    std::optional<bool> webCheckUpdate;
    std::optional<bool> webForceUpdate;
    std::optional<std::string> pcClientVersion;
    std::optional<std::string> pcClientDownload;
    std::optional<std::string> pcClientWebVersion;
    std::optional<std::string> pcClientWebDownload;
    std::optional<std::string> pcClientUpdateContent;
    std::optional<std::string> pcClientSHA256;
    std::optional<bool> pcClientIsMandatory;

    // Throws strictjson::DecodeError; an array with one bad element fails as a whole.
    static VersionResponse fromJson(const nlohmann::json& json);
    nlohmann::json toJson() const;

    // The entry of the running version: the first of forceInfo whose pcClientVersion matches,
    // else one made from the top-level fields when those match, else none.
    std::optional<ForceInfo> matchingForceInfo(std::string_view version) const;

    // "v1.2.0" -> "1.2", "1.02" -> "1.2", "abc" -> "0", "" -> "".
    static std::string normalizedVersion(std::string_view version);
    static bool versionsMatch(const std::optional<std::string>& recordVersion, std::string_view wanted);
};
