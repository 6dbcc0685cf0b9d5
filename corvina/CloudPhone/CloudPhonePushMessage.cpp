/*
 * Reads a push text in two stages: text that is not a JSON object ends in an Error, while an
 * unusable member of an object is merely left unset and the message still succeeds, so
 * {"type":"6"} gives a message without a type.
 */
#include "CloudPhonePushMessage.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "BoundedJson.h"

CloudPhonePushMessage::Result CloudPhonePushMessage::parse(const std::optional<std::string>& text)
{
    if (!text || text->empty()) {
        return Error{Fault::empty, {}};
    }
    std::string reason;
    const nlohmann::json parsed = BoundedJson::parse(*text, &reason);
    if (parsed.is_discarded()) {
        return Error{Fault::notJson, reason};
    }
    if (!parsed.is_object()) {
        return Error{Fault::notObject, {}};
    }
    CloudPhonePushMessage message;
    if (const auto type = parsed.find("type"); type != parsed.end()) {
        // Tested first because is_number_integer is also true for unsigned values. The parser
        // stores 6 as unsigned and -1 as signed; 6.0 is a float and matches neither branch.
        if (type->is_number_unsigned()) {
            // A JSON integer above the signed range is no type; below it, it reads as it is.
            const auto value = type->get<uint64_t>();
            if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                message.type = static_cast<int64_t>(value);
            }
        } else if (type->is_number_integer()) {
            message.type = type->get<int64_t>();
        }
    }
    if (const auto desc = parsed.find("desc"); desc != parsed.end() && desc->is_string()) {
        message.description = desc->get<std::string>();
    }
    return message;
}
