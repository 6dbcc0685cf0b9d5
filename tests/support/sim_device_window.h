#pragma once

// A device window on the device simulator: the real device library (QorClient over velmo) whose
// devices answer a start of play with success and show no picture (the library cannot play video
// yet; touches need none), the real communicator, and the window with its key mapping. No service
// of the library is configured, so nothing is sent but to the simulator on loopback.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QKeyEvent>
#include <QTest>

#include "AspectRatioWindowController.h"
#include "CloudPhoneCommunicator.h"
#include "CloudPhoneMediaController.h"
#include "DownloadsImageSaveManager.h"
#include "FileRevealer.h"
#include "KeyMappingConfigManager.h"
#include "NotificationCenter.h"
#include "QorCloudPhoneDeviceHandle.h"
#include "QorCloudPhoneLibrary.h"
#include "UserIdentityProviding.h"
#include "WindowActiveManager.h"
#include "keymapping_test_support.h"
#include "main_pump.h"

namespace testsupport {

class PlayWithoutVideoHandle : public QorCloudPhoneDeviceHandle {
public:
    using QorCloudPhoneDeviceHandle::QorCloudPhoneDeviceHandle;
    std::optional<QorError> startRealPlay(const QorMediaParamsObc&, CloudPhoneVideoView&) override { return std::nullopt; }
    void stopRealPlay() override {}
};

class PlayWithoutVideoLibrary : public QorCloudPhoneLibrary {
public:
    std::shared_ptr<CloudPhoneDeviceHandle> createDevice(const QorDeviceParamsObc& params,
                                                         std::weak_ptr<QorDeviceDelegate> delegate, QorError* error) override
    {
        auto made = QorCloudPhoneLibrary::createDevice(params, std::move(delegate), error);
        return made ? std::make_shared<PlayWithoutVideoHandle>(made->device()) : nullptr;
    }
};

// Files shown to the user, kept instead.
class RevealedFiles : public FileRevealer {
public:
    void reveal(const std::string& path) override { paths.push_back(path); }
    std::vector<std::string> paths;
};

// Device "42" on the simulator listening on `port`: added by its address, its window shown and
// playing, a tap on A at (0.25, 0.1) from the top in force. Files go to `dir`; screenshots to
// `dir`/Downloads, which does not exist beforehand.
class SimDeviceWindow {
public:
    SimDeviceWindow(uint16_t port, const std::filesystem::path& dir)
    {
        ::setenv("CORVINA_CONFIG", (dir / "absent.json").c_str(), 1);
        library->sdkInit((dir / "logs").string());
        communicator = CloudPhoneCommunicator::make(CloudPhoneCommunicator::Services{
            library, nullptr, nullptr, nullptr, CloudPhoneReplayClock::makeMainThreadClock(),
            [this] { return activeWindows.activeDeviceID(); }});
        // Without an application key a device is added by its address, here the simulator's.
        communicator->configClient({std::nullopt, CloudPhoneCommunicatorTypes::Area::international},
                                   std::make_shared<User>());
        bool added = false;
        communicator->add("42",
                          CloudPhoneCommunicatorTypes::DeviceOptions{"127.0.0.1", static_cast<int64_t>(port),
                                                                     CloudPhoneCommunicatorTypes::DeviceConnectType::udp},
                          std::nullopt, std::nullopt, [&](bool ok) { added = ok; });
        if (!added) throw std::runtime_error("the simulator's device was not added");
        manager = MakeKeyMappingManager(dir);
        AspectRatioWindowController::Services services;
        services.center = &center;
        services.activeWindows = &activeWindows;
        services.clock = makeSteadyDeviceWindowClock();
        services.makeKeyMapping = AspectRatioWindowController::runtimeKeyMapping(manager.get());
        services.systemLog = [](const std::string&) {};
        services.imageSaver = std::make_shared<DownloadsImageSaveManager>((dir / "Downloads").string());
        services.revealer = revealed;
        window = std::make_unique<AspectRatioWindowController>(
            42, "Phone 42", std::make_shared<CloudPhoneMediaController>(communicator), services);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get())) throw std::runtime_error("the window was not shown");
        PumpMainQueue();
        if (!communicator->playerView("42")) throw std::runtime_error("the device does not play");
        KeyMappingItem tap(KeyMappingType::tap, {0.25, 0.1});
        tap.windowsKey = 65;  // A
        window->keyMapping().viewModel.appliedKeyMappings = {tap};
    }
    ~SimDeviceWindow()
    {
        window->close();
        window.reset();
        communicator->destroy();
        communicator.reset();
        PumpMainQueue();
        library->sdkCleanup();
    }

    // A pressed and released as X11 gives it to the window (evdev 30 + 8); true when key mapping
    // took the press.
    bool tapA()
    {
        QKeyEvent down(QEvent::KeyPress, 0, Qt::NoModifier, 38, 0, 0, "a");
        QKeyEvent up(QEvent::KeyRelease, 0, Qt::NoModifier, 38, 0, 0, "a");
        down.setAccepted(false);
        QApplication::sendEvent(window.get(), &down);
        QApplication::sendEvent(window.get(), &up);
        return down.isAccepted();
    }

    ScopedLocalizer localizer;
    std::shared_ptr<RevealedFiles> revealed = std::make_shared<RevealedFiles>();
    std::shared_ptr<PlayWithoutVideoLibrary> library = std::make_shared<PlayWithoutVideoLibrary>();
    WindowActiveManager activeWindows;
    NotificationCenter center;
    std::shared_ptr<CloudPhoneCommunicator> communicator;
    std::unique_ptr<KeyMappingConfigManager> manager;
    std::unique_ptr<AspectRatioWindowController> window;

private:
    class User : public UserIdentityProviding {
    public:
        std::string userID() const override { return "user-42"; }
        std::string userToken() const override { return "tok0123456789abcdef"; }
    };
};

}  // namespace testsupport
