/*
 * Network figures as a plain model: the round-trip time and the loss rates, listed for log lines.
 */
#pragma once

#include "QorObject.h"

class QorNetworkStatObc : public QorObject {
public:
    uint32_t rtt = 0;  // ms
    float lossRate = 0;
    float peerLossRate = 0;

    nlohmann::json ownProperties() const override
    {
        return QorProperties().add("rtt", rtt).add("lossRate", lossRate).add("peerLossRate", peerLossRate).take();
    }
};
