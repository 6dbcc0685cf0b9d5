// A key-mapped tap from the device window to the device simulator on loopback: the window's key
// handler, the runtime, the real communicator and touch view, the device library (QorClient and
// velmo) over KCP, and the touch as the simulator decodes it from the wire.
#include <gtest/gtest.h>

#include "device_sim_process.h"
#include "sim_device_window.h"
#include "test_files.h"

using namespace std::chrono_literals;

namespace {

TEST(DeviceWindowDeviceSim, AKeyMappedTapReachesTheDeviceFromTheTop)
{
    testsupport::TempDir dir;
    devsim::DeviceSimProcess sim;
    testsupport::SimDeviceWindow device(sim.Port(), dir.path());

    // Taps until the device's session is up (touches before it are not sent).
    std::optional<devsim::SimLine> move;
    for (int attempt = 0; attempt < 40 && !move; ++attempt) {
        ASSERT_TRUE(device.tapA());
        PumpUntil([] { return false; }, 50ms);
        move = sim.WaitEvent("request", 200ms, [](const auto& l) { return l.Text("sub_type") == "10002"; });
    }
    ASSERT_TRUE(move) << "no touch reached the simulator";
    // A lone tap is touch 0, at x 0.25 and y 0.1 measured from the top of the device's screen.
    const std::string moves = move->Text("moves");
    EXPECT_EQ(moves.rfind("0:0.250000:0.100000:", 0), 0u) << moves;
}

}  // namespace
