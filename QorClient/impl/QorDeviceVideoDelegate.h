#pragma once

#include <cstdint>
#include <memory>

#include "QorSizeObc.h"
#include "VideoFormatDesc.h"
#include "VideoSample.h"

// The sink of a stream's video (the video view). Every message is optional: a delegate that
// leaves one out answers false from implements() for it and is skipped. All calls arrive on the
// demultiplexer's video queue.
class QorDeviceVideoDelegate {
public:
    enum class Method { VideoFormatDesc, VideoSize, VideoSampleBuffer, VideoStreamEnd };

    // Results of videoSampleBuffer.
    static constexpr int32_t kDecoded = 0;
    static constexpr int32_t kDecodeFailed = 1;    // or the decoder had to be rebuilt
    static constexpr int32_t kBadData = 2;         // the decoder rejected the data
    static constexpr int32_t kEarlierFailed = 4;   // an earlier picture failed; this one was not decoded

    virtual ~QorDeviceVideoDelegate() = default;
    virtual bool implements(Method) const { return true; }

    // A new description; every later sample carries it until the next one.
    virtual void videoFormatDesc(const std::shared_ptr<const VideoFormatDesc>&) {}
    // The encoded size differs from the device's own size.
    virtual void videoSize(const QorSizeObc& /*size*/, const QorSizeObc& /*display_size*/) {}
    virtual int32_t videoSampleBuffer(const std::shared_ptr<const VideoSample>&) { return kDecoded; }
    // No sample follows: pictures a decoder still holds back for reordering are due now.
    virtual void videoStreamEnd() {}
};
