#include "CloudPhoneTouchEventForwarder.h"

#include "CloudPhoneDeviceHandle.h"

void CloudPhoneTouchEventForwarder::touchBegin()
{
    send_([](CloudPhoneDeviceHandle& device) { device.touchBegin(); });
}

void CloudPhoneTouchEventForwarder::touchMove(const std::vector<QorTouchObc>& touches)
{
    // The touch view reuses its list for the next move: a delayed replay needs its own.
    send_([touches](CloudPhoneDeviceHandle& device) { device.touchMove(touches); });
}

void CloudPhoneTouchEventForwarder::touchEnd()
{
    send_([](CloudPhoneDeviceHandle& device) { device.touchEnd(); });
}
