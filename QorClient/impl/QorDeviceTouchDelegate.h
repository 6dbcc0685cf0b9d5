#pragma once

#include <vector>

#include "QorTouchObc.h"

// A receiver of one gesture: touchBegin, a touchMove with the complete list of touches down for
// every change, touchEnd when the last one goes up. A device adopts it, so a touch surface can
// drive the device directly or through a forwarder.
class QorDeviceTouchDelegate {
public:
    virtual ~QorDeviceTouchDelegate() = default;
    virtual void touchBegin() = 0;
    virtual void touchMove(const std::vector<QorTouchObc>& touches) = 0;
    virtual void touchEnd() = 0;
};
