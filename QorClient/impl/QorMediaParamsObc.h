#pragma once

#include "QorSizeObc.h"

class QorMediaParamsObc : public QorObject {
public:
    int64_t videoType = 1;  // 1 HEVC (when it decodes in hardware), any other value H.264
    std::optional<QorSizeObc> captureSize;  // encode size asked of the device
    std::optional<QorSizeObc> clientSize;   // size of the client's view
    int32_t bitrateKbps = 0;
    int32_t fps = 0;
    int32_t noOpTimeout = 0;      // seconds
    int32_t noStreamTimeout = 0;  // seconds
    bool mute = false;            // applied by the device when play starts, not sent

    // Quality 3 asks for 1080 x 1920, any other for 720 x 1280; 60 fps and (quality + 1) x 1000 kbit/s.
    static QorMediaParamsObc initWithVideoQuality(int64_t quality);
    nlohmann::json ownProperties() const override;
};
