#pragma once

// Device windows under a real window manager (openbox_session.h).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "device_window_fixture.h"
#include "openbox_session.h"

namespace testsupport {

inline bool WaitFor(const std::function<bool()>& pred, int ms = 5000)
{
    return PumpUntil(pred, std::chrono::milliseconds(ms));
}

// The device windows of DeviceWindowFixture under openbox; they close before it ends.
class OpenboxFixture : public OpenboxSession, public DeviceWindowFixture {
public:
    ~OpenboxFixture() override { windowList.clear(); }
};

}  // namespace testsupport
