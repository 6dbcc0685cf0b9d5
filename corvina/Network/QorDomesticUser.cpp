/*
 * Maps the account record to and from JSON key by key, leaving the type checks to strictjson. A
 * new stored field has to be added to both fromJson and toJson, or it is lost when a saved record
 * is read back. bindLoginEmail and pltUid are in neither, so a record that had them set no longer
 * compares equal after a round trip.
 */
#include "QorDomesticUser.h"

#include "StrictJson.h"

QorDomesticUser QorDomesticUser::fromJson(const nlohmann::json& json)
{
    strictjson::RequireObject(json);
    QorDomesticUser user;
    user.uid = strictjson::ReadRequired(json, "uid");
    user.token = strictjson::ReadRequired(json, "token");
    strictjson::Read(json, "uname", user.uname);
    strictjson::Read(json, "portrait", user.portrait);
    strictjson::Read(json, "status", user.status);
    strictjson::Read(json, "phone", user.phone);
    strictjson::Read(json, "invalidStatus", user.invalidStatus);
    strictjson::Read(json, "email", user.email);
    strictjson::Read(json, "channelId", user.channelId);
    strictjson::Read(json, "pchannelId", user.pchannelId);
    return user;
}

std::optional<QorDomesticUser> QorDomesticUser::decode(const nlohmann::json& json, std::string* error)
{
    return strictjson::Decode<QorDomesticUser>(json, error);
}

nlohmann::json QorDomesticUser::toJson() const
{
    nlohmann::json json = nlohmann::json::object();
    // An absent uid is written as an explicit null, so the key itself is there in each record
    // written.
    json["uid"] = uid ? nlohmann::json(*uid) : nlohmann::json(nullptr);
    json["token"] = token ? nlohmann::json(*token) : nlohmann::json(nullptr);
    strictjson::WriteIfPresent(json, "uname", uname);
    strictjson::WriteIfPresent(json, "email", email);
    strictjson::WriteIfPresent(json, "portrait", portrait);
    strictjson::WriteIfPresent(json, "invalidStatus", invalidStatus);
    strictjson::WriteIfPresent(json, "status", status);
    strictjson::WriteIfPresent(json, "phone", phone);
    strictjson::WriteIfPresent(json, "channelId", channelId);
    strictjson::WriteIfPresent(json, "pchannelId", pchannelId);
    return json;
}
