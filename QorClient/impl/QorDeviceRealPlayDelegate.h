#pragma once

#include <memory>

#include "QorStreamVideoInfoObc.h"

class QorDevice;

// Stream events of a playing device, on the main queue. Every message is optional: a delegate
// that leaves one out answers false from implements() for it.
class QorDeviceRealPlayDelegate {
public:
    enum class Method { OnRealPlayVideoStreamInfoChanged };

    virtual ~QorDeviceRealPlayDelegate() = default;
    virtual bool implements(Method) const { return true; }

    // The device now sends video described differently from the description before.
    virtual void onRealPlayVideoStreamInfoChanged(const std::shared_ptr<QorDevice>& /*device*/,
                                                  const QorStreamVideoInfoObc& /*info*/)
    {
    }
};
