/*
 * Reports how far one file task has come, by state, times and percentage, and lists these as JSON
 * properties.
 */
#pragma once

#include "QorObject.h"

class QorTransFileStatusObc : public QorObject {
public:
    // Starts absent, which stays distinct from an empty ID.
    std::optional<std::string> taskID;
    int64_t state = 0;  // 0 none, 1 idle, 2 downloading, 3 installing, 4 success, 5 failed
    uint64_t downloadTime = 0;
    double downloadPercent = 0;
    uint64_t installTime = 0;

    nlohmann::json ownProperties() const override
    {
        return QorProperties()
            .add("taskID", taskID)
            .add("state", state)
            .add("downloadTime", downloadTime)
            .add("downloadPercent", downloadPercent)
            .add("installTime", installTime)
            .take();
    }
};
