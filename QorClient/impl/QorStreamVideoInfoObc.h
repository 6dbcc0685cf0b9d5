#pragma once

#include "QorSizeObc.h"

class QorStreamVideoInfoObc : public QorObject {
public:
    int64_t videoType = 0;  // 0 H.264, 1 HEVC
    std::optional<QorSizeObc> encodeSize = QorSizeObc();
    std::optional<QorSizeObc> displaySize = QorSizeObc();
    int32_t fps = 0;
    std::optional<std::string> codec;

    // A copy whose empty codec text becomes absent.
    QorStreamVideoInfoObc copy() const;
    nlohmann::json ownProperties() const override;
};
