/*
 * Converts a ForceInfo to and from a JSON object, one key per field. Both directions spell out the
 * same keys by hand, so a field added to only one of the two lists is lost on a round trip.
 */
#include "ForceInfo.h"

#include "StrictJson.h"

ForceInfo ForceInfo::fromJson(const nlohmann::json& json)
{
    // The shape is checked before the first key is read. Values go into a local record, so a throw
    // at a later key leaves the caller without a half-filled one.
    strictjson::RequireObject(json);
    ForceInfo info;
    strictjson::Read(json, "NVERSION", info.NVERSION);
    strictjson::Read(json, "webPublishTime", info.webPublishTime);
    strictjson::Read(json, "pcClientVersion", info.pcClientVersion);
    strictjson::Read(json, "pcClientDownload", info.pcClientDownload);
    strictjson::Read(json, "pcClientWebVersion", info.pcClientWebVersion);
    strictjson::Read(json, "pcClientPublishTime", info.pcClientPublishTime);
    strictjson::Read(json, "pcClientWebDownload", info.pcClientWebDownload);
    strictjson::Read(json, "pcClientUpdateContent", info.pcClientUpdateContent);
    strictjson::Read(json, "pcClientSHA256", info.pcClientSHA256);
    strictjson::Read(json, "pcClientIsMandatory", info.pcClientIsMandatory);
    return info;
}

nlohmann::json ForceInfo::toJson() const
{
    // A default-constructed nlohmann::json is null; starting from an object makes a record with no
    // field set come out as {}, the shape fromJson requires.
    nlohmann::json json = nlohmann::json::object();
    strictjson::WriteIfPresent(json, "NVERSION", NVERSION);
    strictjson::WriteIfPresent(json, "webPublishTime", webPublishTime);
    strictjson::WriteIfPresent(json, "pcClientVersion", pcClientVersion);
    strictjson::WriteIfPresent(json, "pcClientDownload", pcClientDownload);
    strictjson::WriteIfPresent(json, "pcClientWebVersion", pcClientWebVersion);
    strictjson::WriteIfPresent(json, "pcClientPublishTime", pcClientPublishTime);
    strictjson::WriteIfPresent(json, "pcClientWebDownload", pcClientWebDownload);
    strictjson::WriteIfPresent(json, "pcClientUpdateContent", pcClientUpdateContent);
    strictjson::WriteIfPresent(json, "pcClientSHA256", pcClientSHA256);
    strictjson::WriteIfPresent(json, "pcClientIsMandatory", pcClientIsMandatory);
    return json;
}
