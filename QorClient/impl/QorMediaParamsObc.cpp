/*
 * Builds the media parameters for a quality level and lists them for log lines.
 */
#include "QorMediaParamsObc.h"

// Both sizes start out equal. The bitrate follows the quality without a range check: 3 gives 4000
// kbit/s, while -1 wraps to 0 and gives 0.
QorMediaParamsObc QorMediaParamsObc::initWithVideoQuality(int64_t quality)
{
    QorMediaParamsObc params;
    QorSizeObc size = quality == 3 ? QorSizeObc(1080, 1920) : QorSizeObc(720, 1280);
    params.clientSize = size;
    params.captureSize = size;
    params.videoType = 1;
    params.fps = 60;
    // 32-bit arithmetic as the bitrate field has; unsigned so that a wild quality wraps, not UB.
    params.bitrateKbps = static_cast<int32_t>((static_cast<uint32_t>(quality) + 1u) * 1000u);
    return params;
}

nlohmann::json QorMediaParamsObc::ownProperties() const
{
    return QorProperties()
        .add("videoType", videoType)
        .add("captureSize", captureSize)
        .add("clientSize", clientSize)
        .add("bitrateKbps", bitrateKbps)
        .add("fps", fps)
        .add("noOpTimeout", noOpTimeout)
        .add("noStreamTimeout", noStreamTimeout)
        .add("mute", mute)
        .take();
}
