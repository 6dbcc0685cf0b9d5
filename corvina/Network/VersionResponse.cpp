/*
 * Decodes and encodes the version record and finds the entry that belongs to a given client
 * version. fromJson reads the fields one by one and hands the two lists to ReadArray, which keeps
 * an absent list apart from an empty one. matchingForceInfo searches the decoded record through
 * versionsMatch, which compares trimmed texts first and their normalizedVersion forms second.
 * Lookups change nothing in the record and return copies.
 */
#include "VersionResponse.h"

#include <cerrno>
#include <cstdlib>

#include "StrictJson.h"

namespace {

// The characters strtoll skips in the "C" locale, tested without a locale; normalizedVersion
// relies on that.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into the caller's text and must not outlive it.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Reads an optional list, turning each item into a T with `element`, which throws on a bad item.
template <typename T>
void ReadArray(const nlohmann::json& json, const char* key, std::optional<std::vector<T>>& out,
               T (*element)(const nlohmann::json&))
{
    const auto it = json.find(key);
    // A missing key and an explicit null mean the same: `out` is left as it was.
    if (it == json.end() || it->is_null()) {
        return;
    }
    if (!it->is_array()) {
        throw strictjson::DecodeError(std::string("\"") + key + "\": expected an array");
    }
    // Collected aside, so an item that throws leaves `out` untouched. An empty array still sets
    // `out`, to an empty list.
    std::vector<T> values;
    for (const auto& item : *it) {
        values.push_back(element(item));
    }
    out = std::move(values);
}

std::string TextElement(const nlohmann::json& item)
{
    // Checked by hand so that a wrong type surfaces as a DecodeError and not as the JSON library's
    // own exception.
    if (!item.is_string()) {
        throw strictjson::DecodeError("array element: expected a text");
    }
    return item.get<std::string>();
}

}  // namespace

VersionResponse VersionResponse::fromJson(const nlohmann::json& json)
{
    strictjson::RequireObject(json);
    VersionResponse r;
    strictjson::Read(json, "forceVer", r.forceVer);
    strictjson::Read(json, "noiceVer", r.noiceVer);
    // A throw from either list leaves the function before `r` is returned, so no half-filled
    // record reaches the caller.
    ReadArray<ForceInfo>(json, "forceInfo", r.forceInfo, &ForceInfo::fromJson);
    ReadArray<std::string>(json, "mustForce", r.mustForce, &TextElement);
    strictjson::Read(json, "currentVer", r.currentVer);
    strictjson::Read(json, "webCheckUpdate", r.webCheckUpdate);
    strictjson::Read(json, "webForceUpdate", r.webForceUpdate);
    strictjson::Read(json, "pcClientVersion", r.pcClientVersion);
    strictjson::Read(json, "pcClientDownload", r.pcClientDownload);
    strictjson::Read(json, "pcClientWebVersion", r.pcClientWebVersion);
    strictjson::Read(json, "pcClientWebDownload", r.pcClientWebDownload);
    strictjson::Read(json, "pcClientUpdateContent", r.pcClientUpdateContent);
    strictjson::Read(json, "pcClientSHA256", r.pcClientSHA256);
    strictjson::Read(json, "pcClientIsMandatory", r.pcClientIsMandatory);
    return r;
}

nlohmann::json VersionResponse::toJson() const
{
    nlohmann::json json = nlohmann::json::object();
    strictjson::WriteIfPresent(json, "forceVer", forceVer);
    strictjson::WriteIfPresent(json, "noiceVer", noiceVer);
    // Entries encode themselves, so this list is built by hand. A present but empty list is
    // written as [] and reads back as present.
    if (forceInfo) {
        nlohmann::json items = nlohmann::json::array();
        for (const auto& info : *forceInfo) {
            items.push_back(info.toJson());
        }
        json["forceInfo"] = items;
    }
    strictjson::WriteIfPresent(json, "mustForce", mustForce);
    strictjson::WriteIfPresent(json, "currentVer", currentVer);
    strictjson::WriteIfPresent(json, "webCheckUpdate", webCheckUpdate);
    strictjson::WriteIfPresent(json, "webForceUpdate", webForceUpdate);
    strictjson::WriteIfPresent(json, "pcClientVersion", pcClientVersion);
    strictjson::WriteIfPresent(json, "pcClientDownload", pcClientDownload);
    strictjson::WriteIfPresent(json, "pcClientWebVersion", pcClientWebVersion);
    strictjson::WriteIfPresent(json, "pcClientWebDownload", pcClientWebDownload);
    strictjson::WriteIfPresent(json, "pcClientUpdateContent", pcClientUpdateContent);
    strictjson::WriteIfPresent(json, "pcClientSHA256", pcClientSHA256);
    strictjson::WriteIfPresent(json, "pcClientIsMandatory", pcClientIsMandatory);
    return json;
}

std::string VersionResponse::normalizedVersion(std::string_view version)
{
    // Worked example: " V1.02.x.0 " is trimmed and loses its "V"; the parts 1, 02, x and 0 become
    // 1, 2, 0 and 0; the trailing zeros go, and the result is "1.2".
    std::string_view text = Trim(version);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == 'v' || text.back() == 'V')) {
        text.remove_suffix(1);
    }
    std::vector<long long> numbers;
    size_t start = 0;
    // Using <= lets the loop visit the part after a final dot, and start = dot + 1 then passes the
    // size and ends it. Empty parts are skipped, so "1..2" gives "1.2".
    while (start <= text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            dot = text.size();
        }
        const std::string part(text.substr(start, dot - start));
        if (!part.empty()) {
            // The whole part must be one decimal integer in 64 bits; anything else counts as 0.
            long long value = 0;
            char* end = nullptr;
            // strtoll sets errno only on failure, so an old value has to be cleared first.
            errno = 0;
            // strtoll would skip leading blanks by itself; this check makes "v 1.2" give "0.2", as
            // its first part is " 1".
            const bool digitsFirst = !IsSpace(part.front());
            const long long parsed = std::strtoll(part.c_str(), &end, 10);
            // errno catches a number too big for 64 bits, and the end pointer catches trailing
            // text such as "2beta"; either way the part stays 0.
            if (digitsFirst && errno == 0 && end == part.c_str() + part.size()) {
                value = parsed;
            }
            numbers.push_back(value);
        }
        start = dot + 1;
    }
    // "2.0.0" shrinks to "2". The first number always stays, so "0.0" becomes "0" and not an empty
    // text.
    while (numbers.size() > 1 && numbers.back() == 0) {
        numbers.pop_back();
    }
    std::string out;
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) {
            out += '.';
        }
        out += std::to_string(numbers[i]);
    }
    return out;
}

bool VersionResponse::versionsMatch(const std::optional<std::string>& recordVersion, std::string_view wanted)
{
    // A record without a version matches nothing, not even an empty `wanted`, which would
    // otherwise compare equal.
    if (!recordVersion || Trim(*recordVersion).empty()) {
        return false;
    }
    const std::string_view a = Trim(*recordVersion);
    const std::string_view b = Trim(wanted);
    return a == b || normalizedVersion(a) == normalizedVersion(b);
}

std::optional<ForceInfo> VersionResponse::matchingForceInfo(std::string_view version) const
{
    // List order decides: when several entries match, the first is returned.
    if (forceInfo) {
        for (const auto& info : *forceInfo) {
            if (versionsMatch(info.pcClientVersion, version)) {
                return info;
            }
        }
    }
    // Reached only when no list entry matched, so the list takes precedence over the top-level
    // fields.
    if (!versionsMatch(pcClientVersion, version)) {
        return std::nullopt;
    }
    // The fields keep their names except currentVer, which becomes NVERSION.
    ForceInfo top;
    top.NVERSION = currentVer;
    top.pcClientVersion = pcClientVersion;
    top.pcClientDownload = pcClientDownload;
    top.pcClientWebVersion = pcClientWebVersion;
    top.pcClientWebDownload = pcClientWebDownload;
    top.pcClientUpdateContent = pcClientUpdateContent;
    top.pcClientSHA256 = pcClientSHA256;
    top.pcClientIsMandatory = pcClientIsMandatory;
    return top;
}
