#include "QorObject.h"

nlohmann::json dictionaryFromObject(const QorObject* object)
{
    return object != nullptr ? object->ownProperties() : nlohmann::json::object();
}
