#pragma once

#include "QorObject.h"

class QorTouchObc : public QorObject {
public:
    float x = 0;        // fraction of the view width
    float y = 0;        // fraction of the view height
    int32_t index = 0;  // touch pointer; only the low 8 bits reach the device

    nlohmann::json ownProperties() const override
    {
        return QorProperties().add("x", x).add("y", y).add("index", index).take();
    }
};
