/*
 * A pair of dimensions that starts at 0 by 0, compares by value and lists itself as JSON
 * properties.
 */
#pragma once

#include "QorObject.h"

class QorSizeObc : public QorObject {
public:
    uint32_t height = 0;
    uint32_t width = 0;

    QorSizeObc() = default;
    /* Arguments come width first although height is declared first: QorSizeObc(1920, 1080) has
       height 1080. */
    QorSizeObc(uint32_t width_, uint32_t height_) : height(height_), width(width_) {}
    QorSizeObc copy() const { return *this; }
    nlohmann::json ownProperties() const override
    {
        return QorProperties().add("height", height).add("width", width).take();
    }
    bool operator==(const QorSizeObc& o) const { return height == o.height && width == o.width; }
};
