/*
 * Converts device records between JSON and ToviDeviceModel, with both directions walking the same
 * field list.
 */
#include "ToviDeviceModel.h"

#include "StrictJson.h"

ToviDeviceModel ToviDeviceModel::fromJson(const nlohmann::json& json)
{
    strictjson::RequireObject(json);
    ToviDeviceModel model;
    // The first mismatch throws out of the walk, so a partly filled model is never returned.
    forEachCodedField(model, [&](const char* key, auto& field) { strictjson::Read(json, key, field); });
    return model;
}

std::optional<ToviDeviceModel> ToviDeviceModel::decode(const nlohmann::json& json, std::string* error)
{
    return strictjson::Decode<ToviDeviceModel>(json, error);
}

nlohmann::json ToviDeviceModel::toJson() const
{
    nlohmann::json json = nlohmann::json::object();
    // Empty fields write no key, so a null that was read comes back as an absent key.
    forEachCodedField(*this, [&](const char* key, const auto& field) { strictjson::WriteIfPresent(json, key, field); });
    return json;
}
