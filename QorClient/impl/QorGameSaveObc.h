#pragma once

#include "QorGameSaveLoadObc.h"

class QorGameSaveObc : public QorGameSaveLoadObc {
public:
    int64_t save_type = 0;  // 0 automatic, 1 manual
    std::optional<std::string> name;
    int64_t cover_save_id = 0;
    std::optional<std::string> token;

    // Only this class's own properties, the token masked.
    nlohmann::json ownProperties() const override;
};
