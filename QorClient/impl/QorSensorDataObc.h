/*
 * Holds one sensor reading, its kind with three axis values and an accuracy, and lists them as
 * JSON properties.
 */
#pragma once

#include "QorObject.h"

class QorSensorDataObc : public QorObject {
public:
    int64_t type = 0;  // 0 gravity, 1 gyroscope
    float x = 0;
    float y = 0;
    float z = 0;
    float accuracy = 0;

    nlohmann::json ownProperties() const override
    {
        return QorProperties().add("type", type).add("x", x).add("y", y).add("z", z).add("accuracy", accuracy).take();
    }
};
