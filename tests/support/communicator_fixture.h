#pragma once

// A communicator over the recording device library, with the application's services it uses
// (crash reporting, settings, window registry, web log and web page) as recording fakes and a
// manual clock for input sync's replays.

#include <gtest/gtest.h>

#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppPaths.h"
#include "CloudPhoneCommunicator.h"
#include "CloudPhonePlayerView.h"
#include "CloudPhoneReplayClock.h"
#include "RecordingCrashReportClient.h"
#include "DeviceWindowRegistry.h"
#include "NotificationCenter.h"
#include "SentryService.h"
#include "SettingsManager.h"
#include "UserDefaults.h"
#include "UserIdentityProviding.h"
#include "corvina_fakes.h"
#include "fixed_identity.h"
#include "main_pump.h"
#include "recording_cloud_phone_library.h"

namespace testsupport {

class ManualReplayClock : public CloudPhoneReplayClock {
public:
    TimePoint now() const override { return now_; }
    void arm(TimePoint when, std::function<void()> fire) override
    {
        due_ = when;
        fire_ = std::move(fire);
    }
    void disarm() override { fire_ = nullptr; }
    // Moves time on and fires the timer when its time has come (as often as it is re-armed for
    // a time already passed).
    void advance(std::chrono::duration<double> by)
    {
        now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
        while (fire_ && due_ <= now_) {
            auto fire = std::move(fire_);
            fire_ = nullptr;
            fire();
        }
    }
    bool armed() const { return fire_ != nullptr; }
    std::chrono::duration<double> dueIn() const { return due_ - now_; }

private:
    TimePoint now_{};
    TimePoint due_{};
    std::function<void()> fire_;
};

class RecordingWindow : public DeviceWindowRegistry::Window {
public:
    void updateInputSyncToolbarButton() override { ++refreshes; }
    int refreshes = 0;
};

class CommunicatorFixture : public ::testing::Test {
public:
    CommunicatorFixture()
        : library(std::make_shared<RecordingCloudPhoneLibrary>()),
          crash(std::make_shared<RecordingCrashReportClient>()),
          sentry(crash, SentryService::Facts{}, [] { return std::optional<QorDomesticUser>(); }, center),
          defaults(std::make_shared<UserDefaults>(AppPaths::settingsFile())), settings(defaults),
          clock(std::make_shared<ManualReplayClock>())
    {
        settings.setValue(std::nullopt, SettingsKey::syncTime);
        sentry.start();
        communicator = CloudPhoneCommunicator::make(CloudPhoneCommunicator::Services{
            library, &sentry, &settings, &windows, clock, [this] { return active; }});
    }
    ~CommunicatorFixture() override
    {
        communicator.reset();
        PumpMainQueue();
    }

    void configure(std::optional<std::string> appKey = std::nullopt)
    {
        communicator->configClient({appKey, CloudPhoneCommunicatorTypes::Area::international},
                                   std::make_shared<FixedIdentity>("u1", "tok"));
    }
    // Adds by direct address; the device library answers at once.
    void addDirect(const std::string& id)
    {
        bool result = false;
        communicator->add(id, CloudPhoneCommunicatorTypes::DeviceOptions{"127.0.0.1", 9000, {}}, std::nullopt,
                          std::nullopt, [&](bool ok) { result = ok; });
        ASSERT_TRUE(result) << id;
    }
    // Player views ("101") directly inside `container`.
    static int players(const QWidget& container)
    {
        int count = 0;
        for (const QObject* child : container.children()) {
            count += child->objectName() == "101" && dynamic_cast<const CloudPhonePlayerView*>(child) != nullptr;
        }
        return count;
    }
    std::shared_ptr<RecordingDeviceHandle> handle(const std::string& id) { return library->device(id); }

    // The communicator's messages in the web log, without the stamp.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (const auto& line : webLog.fake->lines()) {
            // "[upload-trace] [<ISO 8601 time>] <message>"
            const std::string prefix = "[upload-trace] [";
            const auto end = line.find("] ", prefix.size());
            out.push_back(line.rfind(prefix, 0) != 0 || end == std::string::npos ? line : line.substr(end + 2));
        }
        return out;
    }
    bool logged(const std::string& text) const
    {
        for (const auto& line : messages()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // The library calls since `from`, for the devices' lines only.
    std::vector<std::string> callsSince(std::size_t from) const
    {
        return {library->calls.begin() + static_cast<std::ptrdiff_t>(from), library->calls.end()};
    }

    ScopedService<LogMessageHandler, RecordingLogMessageHandler> webLog;
    ScopedService<Native2WebMessageSender, RecordingNative2WebMessageSender> page;
    std::shared_ptr<RecordingCloudPhoneLibrary> library;
    std::shared_ptr<RecordingCrashReportClient> crash;
    NotificationCenter center;
    SentryService sentry;
    std::shared_ptr<UserDefaults> defaults;
    SettingsManager settings;
    DeviceWindowRegistry windows;
    std::shared_ptr<ManualReplayClock> clock;
    std::optional<int> active;
    std::shared_ptr<CloudPhoneCommunicator> communicator;
};

}  // namespace testsupport
