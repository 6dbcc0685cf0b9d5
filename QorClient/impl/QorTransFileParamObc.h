/*
 * Describes one file to fetch, with its kind, texts and timeout, and lists them as JSON
 * properties.
 */
#pragma once

#include "QorObject.h"

class QorTransFileParamObc : public QorObject {
public:
    int64_t type = 0;  // 0 fetch only, 1 fetch and install, 2 QR code
    std::optional<std::string> url;
    std::optional<std::string> originName;
    std::optional<std::string> filename;
    std::optional<std::string> taskID;
    // Unsigned: a negative number assigned here wraps to a huge timeout and does not pick the
    // default.
    uint64_t timeoutMS = 0;  // 0 picks the default

    nlohmann::json ownProperties() const override
    {
        return QorProperties()
            .add("type", type)
            .add("url", url)
            .add("originName", originName)
            .add("filename", filename)
            .add("taskID", taskID)
            .add("timeoutMS", timeoutMS)
            .take();
    }
};
