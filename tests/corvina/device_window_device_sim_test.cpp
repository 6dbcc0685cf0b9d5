// A key-mapped tap from the device window to the device simulator on loopback: the window's key
// handler, the runtime, the real communicator and touch view, the device library (QorClient and
// velmo) over KCP, and the touch as the simulator decodes it from the wire. The library cannot
// play video yet; a tap needs none, so the library's start of play is taken as given.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QTest>

#include <cstdlib>

#include "AspectRatioWindowController.h"
#include "CloudPhoneCommunicator.h"
#include "CloudPhoneMediaController.h"
#include "KeyMappingConfigManager.h"
#include "WindowActiveManager.h"
#include "UserIdentityProviding.h"
#include "device_sim_process.h"
#include "keymapping_test_support.h"
#include "main_pump.h"
#include "play_without_video_library.h"
#include "test_files.h"

using namespace std::chrono_literals;

namespace {

using testsupport::PlayWithoutVideoLibrary;

class SimUser : public UserIdentityProviding {
public:
    std::string userID() const override { return "user-42"; }
    std::string userToken() const override { return "tok0123456789abcdef"; }
};

TEST(DeviceWindowDeviceSim, AKeyMappedTapReachesTheDeviceFromTheTop)
{
    testsupport::TempDir dir;
    // No services configured: the library sends nothing but to the simulator.
    ::setenv("CORVINA_CONFIG", (dir.path() / "absent.json").c_str(), 1);
    testsupport::ScopedLocalizer localizer;
    devsim::DeviceSimProcess sim;

    auto library = std::make_shared<PlayWithoutVideoLibrary>();
    library->sdkInit((dir.path() / "logs").string());
    WindowActiveManager activeWindows;
    auto communicator = CloudPhoneCommunicator::make(CloudPhoneCommunicator::Services{
        library, nullptr, nullptr, nullptr, CloudPhoneReplayClock::makeMainThreadClock(),
        [&] { return activeWindows.activeDeviceID(); }});
    // Without an application key a device is added by its address, here the simulator's.
    communicator->configClient({std::nullopt, CloudPhoneCommunicatorTypes::Area::international},
                               std::make_shared<SimUser>());
    bool added = false;
    communicator->add("42",
                      CloudPhoneCommunicatorTypes::DeviceOptions{"127.0.0.1", static_cast<int64_t>(sim.Port()),
                                                                 CloudPhoneCommunicatorTypes::DeviceConnectType::udp},
                      std::nullopt, std::nullopt, [&](bool ok) { added = ok; });
    ASSERT_TRUE(added);

    auto manager = testsupport::MakeKeyMappingManager(dir.path());
    NotificationCenter center;
    AspectRatioWindowController::Services services;
    services.center = &center;
    services.activeWindows = &activeWindows;
    services.clock = makeSteadyDeviceWindowClock();
    services.makeKeyMapping = AspectRatioWindowController::runtimeKeyMapping(manager.get());
    services.systemLog = [](const std::string&) {};
    {
        AspectRatioWindowController window(42, "Phone 42", std::make_shared<CloudPhoneMediaController>(communicator),
                                           services);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        PumpMainQueue();
        ASSERT_NE(communicator->playerView("42"), nullptr);
        KeyMappingItem tap(KeyMappingType::tap, {0.25, 0.1});
        tap.windowsKey = 65;  // A
        window.keyMapping().viewModel.appliedKeyMappings = {tap};

        // Taps until the device's session is up (touches before it are not sent); each is A
        // pressed and released as X11 gives it to the window (evdev 30 + 8).
        std::optional<devsim::SimLine> move;
        for (int attempt = 0; attempt < 40 && !move; ++attempt) {
            QKeyEvent down(QEvent::KeyPress, 0, Qt::NoModifier, 38, 0, 0, "a");
            QKeyEvent up(QEvent::KeyRelease, 0, Qt::NoModifier, 38, 0, 0, "a");
            QApplication::sendEvent(&window, &down);
            ASSERT_TRUE(down.isAccepted());
            QApplication::sendEvent(&window, &up);
            PumpUntil([] { return false; }, 50ms);
            move = sim.WaitEvent("request", 200ms, [](const auto& l) { return l.Text("sub_type") == "10002"; });
        }
        ASSERT_TRUE(move) << "no touch reached the simulator";
        // A lone tap is touch 0, at x 0.25 and y 0.1 measured from the top of the device's screen.
        const std::string moves = move->Text("moves");
        EXPECT_EQ(moves.rfind("0:0.250000:0.100000:", 0), 0u) << moves;
        window.close();
    }
    communicator->destroy();
    communicator.reset();
    PumpMainQueue();
    library->sdkCleanup();
}

}  // namespace
