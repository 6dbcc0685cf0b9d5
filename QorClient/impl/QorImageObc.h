#pragma once

#include "QorSizeObc.h"

// A screenshot.
class QorImageObc : public QorObject {
public:
    std::optional<std::vector<uint8_t>> imageData;
    std::optional<QorSizeObc> size;
    int64_t rotation = 0;         // QorRotationAngle of the picture
    int64_t device_rotation = 0;  // of the device when the picture was taken
    int64_t format = 0;           // 0 JPEG, 1 WebP, 2 PNG

    nlohmann::json ownProperties() const override
    {
        return QorProperties()
            .add("imageData", imageData)
            .add("size", size)
            .add("rotation", rotation)
            .add("device_rotation", device_rotation)
            .add("format", format)
            .take();
    }
};
