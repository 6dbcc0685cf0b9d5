/*
 * Builds the JSON of a save's own fields with a masked copy of the token; an unset token stays
 * unset.
 */
#include "QorGameSaveObc.h"

#include "QorText.h"

nlohmann::json QorGameSaveObc::ownProperties() const
{
    std::optional<std::string> masked;
    if (token) {
        masked = QorText::MaskToken(*token);
    }
    return QorProperties()
        .add("save_type", save_type)
        .add("name", name)
        .add("cover_save_id", cover_save_id)
        .add("token", masked)
        .take();
}
