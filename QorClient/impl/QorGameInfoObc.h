/*
 * Holds one game's record and gathers it into a single JSON value under the members' own names; a
 * new field appears there only once ownProperties() adds it.
 */
#pragma once

#include "QorGameSaveLoadObc.h"

class QorGameInfoObc : public QorObject {
public:
    int64_t game_id = 0;
    int64_t expiry_time = 0;
    std::optional<std::string> game_name;
    int64_t end_time = 0;
    std::optional<QorGameSaveLoadObc> game_load;

    nlohmann::json ownProperties() const override
    {
        return QorProperties()
            .add("game_id", game_id)
            .add("expiry_time", expiry_time)
            .add("game_name", game_name)
            .add("end_time", end_time)
            .add("game_load", game_load)
            .take();
    }
};
