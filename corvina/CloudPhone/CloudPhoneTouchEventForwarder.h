#pragma once

#include <functional>
#include <vector>

#include "QorDeviceTouchDelegate.h"

class CloudPhoneDeviceHandle;

// Hands the touch view's gesture of one playing device to `send` as device actions, which input
// sync applies to the device and replays on its group. Each action may run later and more than
// once, so a move carries its own copy of the touch list.
class CloudPhoneTouchEventForwarder : public QorDeviceTouchDelegate {
public:
    using DeviceAction = std::function<void(CloudPhoneDeviceHandle&)>;
    using Send = std::function<void(const DeviceAction&)>;

    explicit CloudPhoneTouchEventForwarder(Send send) : send_(std::move(send)) {}

    void touchBegin() override;
    void touchMove(const std::vector<QorTouchObc>& touches) override;
    void touchEnd() override;

private:
    const Send send_;
};
