#pragma once

#include <functional>
#include <string>

#include "QorCameraFrame.h"
#include "qor_sdk_types.h"

// Where the camera's pictures come from: the machine's camera, or a generated pattern. Frames
// arrive one at a time, in order, on the source's own thread.
class QorCameraFrameSource {
public:
    using FrameHandler = std::function<void(const QorCameraFrame&)>;

    virtual ~QorCameraFrameSource() = default;
    // Begins delivering frames for `info` (its size picks the capture format) from the front camera
    // when `front`. False, with `error` describing why, when there is nothing to capture from.
    virtual bool start(const QorStreamVideoInfo& info, bool front, FrameHandler handler, std::string& error) = 0;
    // No frame is delivered once this returns.
    virtual void stop() = 0;
};
