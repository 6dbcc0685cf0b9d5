/*
 * Converts offers and helper tasks to and from JSON, and supplies the error texts and the digest
 * format test. Both fromJson methods give nothing when a required member is missing or has the
 * wrong type, whereas an unusable optional member of an offer is simply left absent.
 */
#include "UpdateInfo.h"

#include <algorithm>

namespace {

// The order matters: position i here names position i of the values arrays in UpdateTask::toJson
// and UpdateTask::fromJson, so a new member has to go to the same place in all three.
constexpr const char* kTaskMembers[] = {"sourceAppPath", "targetAppPath", "mountedVolumePath", "packagePath",
                                        "targetVersion"};

std::optional<std::string> TextMember(const nlohmann::json& json, const char* key)
{
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

nlohmann::json UpdateInfo::toJson() const
{
    nlohmann::json json{{"version", version}, {"downloadURL", downloadURL}, {"isMandatory", isMandatory}};
    // An absent optional writes no key at all instead of a null, and fromJson reads the missing
    // key back as absent.
    if (build) json["build"] = *build;
    if (sha256) json["sha256"] = *sha256;
    if (releaseNotes) json["releaseNotes"] = *releaseNotes;
    return json;
}

std::optional<UpdateInfo> UpdateInfo::fromJson(const nlohmann::json& json)
{
    if (!json.is_object()) {
        return std::nullopt;
    }
    auto version = TextMember(json, "version");
    auto url = TextMember(json, "downloadURL");
    const auto mandatory = json.find("isMandatory");
    if (!version || !url || mandatory == json.end() || !mandatory->is_boolean()) {
        return std::nullopt;
    }
    UpdateInfo info{*version, std::nullopt, *url, TextMember(json, "sha256"), mandatory->get<bool>(),
                    TextMember(json, "releaseNotes")};
    // A build such as 3.5 or "3" is ignored, and the offer still counts as complete.
    if (const auto build = json.find("build"); build != json.end() && build->is_number_integer()) {
        info.build = build->get<int>();
    }
    return info;
}

nlohmann::json UpdateTask::toJson() const
{
    const std::string* values[] = {&sourceAppPath, &targetAppPath, &mountedVolumePath, &packagePath, &targetVersion};
    nlohmann::json json = nlohmann::json::object();
    for (size_t i = 0; i < std::size(kTaskMembers); ++i) {
        json[kTaskMembers[i]] = *values[i];
    }
    return json;
}

std::optional<UpdateTask> UpdateTask::fromJson(const nlohmann::json& json)
{
    if (!json.is_object()) {
        return std::nullopt;
    }
    UpdateTask task;
    std::string* values[] = {&task.sourceAppPath, &task.targetAppPath, &task.mountedVolumePath, &task.packagePath,
                             &task.targetVersion};
    for (size_t i = 0; i < std::size(kTaskMembers); ++i) {
        auto text = TextMember(json, kTaskMembers[i]);
        if (!text) {
            return std::nullopt;
        }
        *values[i] = std::move(*text);
    }
    return task;
}

std::string UpdateError::description() const
{
    switch (kind) {
    case Kind::alreadyRunning: return "已有更新任务正在执行";
    case Kind::checksumMismatch: return "安装包校验失败";
    default: return message;
    }
}

bool isSha256Text(const std::string& text)
{
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}
