/*
 * Turns the app's state into the context of a crash report client: tags, a user and breadcrumbs.
 * The facts about the app and computer are gathered once, when the shared instance is built, and
 * start() hands them to the client. From then on sign-in and sign-out notifications lead to
 * updateUser(), while setActiveCloudDevice() and clearActiveCloudDevice() switch the window tags
 * between app and cloud phone. The device id those two keep is also read by
 * addCloudPhoneBreadcrumb(), so a breadcrumb carries the device that was active when it was
 * recorded.
 */
#include "SentryService.h"

#include "AppConfig.h"
#include "CrashReporter.h"
#include "Crypto.h"
#include "DeviceInfoManager.h"
#include "FileLogger.h"
#include "NotificationNames.h"
#include "PaskUserTool.h"

SentryService& SentryService::shared()
{
    // The lambda runs once, on the first call, so a configuration changed later does not reach
    // this instance. Building it sends nothing to the client; start() is still a separate step.
    static SentryService service = [] {
        const AppConfig config = AppConfig::load();
        const DeviceInfoManager info;
        Facts facts;
        facts.dsn = config.crashReportDsn;
        facts.bundleId = info.bundleIdentifier().value_or(config.appIdentifier);
        facts.appVersion = info.appVersion();
        facts.buildNumber = info.buildNumber();
        facts.osVersion = info.osVersion();
        facts.cpuArch = DeviceInfoManager::cpuArchitecture();
        facts.serialNumber = info.serialNumber();
        facts.macAddress = info.macAddress();
        // An empty DSN is only logged here: the service is built as usual and start() passes the
        // empty text on to the client.
        if (facts.dsn.empty()) {
            QorLog("崩溃上报未配置 corvina.crash_report_dsn, 不发送任何报告", LogTag::app, LogLevel::warning);
        }
        platform::CrashReporter::Settings settings;
        settings.caFile = config.caFile;
        settings.clientName = "corvina-crash/" + facts.appVersion;
        settings.log = [](const std::string& line) { QorLog("💥 " + line, LogTag::app, LogLevel::warning); };
        return SentryService(std::make_shared<platform::CrashReporter>(std::move(settings)), std::move(facts),
                             [] { return PaskUserTool::shared().loadUser(); }, NotificationCenter::defaultCenter());
    }();
    return service;
}

SentryService::SentryService(std::shared_ptr<CrashReportClient> client, Facts facts, UserLoader loadUser,
                             NotificationCenter& center)
    : client_(std::move(client)), facts_(std::move(facts)), loadUser_(std::move(loadUser)), center_(center)
{
}

void SentryService::start()
{
    if (didStart_) {
        return;
    }
    // Set before the work below because updateUser() returns early while it is false, and the
    // first user would then not be reported.
    didStart_ = true;
    client_->start({facts_.dsn, facts_.bundleId + "@" + facts_.appVersion + "+" + facts_.buildNumber, "release", false});
    for (const auto& [key, value] : {std::pair{"app_device_id", deviceIdentifier()},
                                     std::pair{"bundle_id", facts_.bundleId},
                                     std::pair{"app_version", facts_.appVersion},
                                     std::pair{"build_version", facts_.buildNumber},
                                     std::pair{"macos_version", facts_.osVersion},
                                     std::pair{"cpu_arch", facts_.cpuArch},
                                     std::pair{"window_context", std::string("app_window")}}) {
        client_->setTag(key, value);
    }
    updateUser();
    const auto follow = [this](const Notification&) { updateUser(); };
    // Reached once, thanks to the guard at the top, so each notification has one observer here.
    // The callbacks hold this, so the service must keep its address while they are registered.
    loginObservation_ = center_.observe(NotificationNames::kUserLogin, follow);
    logoutObservation_ = center_.observe(NotificationNames::kUserLogout, follow);
}

void SentryService::updateUser()
{
    if (!didStart_) {
        return;
    }
    const auto user = loadUser_ ? loadUser_() : std::nullopt;
    // A record without a uid, or with an empty one, counts as signed out. The user and the
    // "user_id" tag change together in both branches, so no earlier account stays behind on later
    // reports.
    if (user && user->uid && !user->uid->empty()) {
        client_->setUser(CrashReportUser{*user->uid, user->uname, user->email});
        client_->setTag("user_id", *user->uid);
    } else {
        client_->setUser(std::nullopt);
        client_->setTag("user_id", "anonymous");
    }
}

void SentryService::setActiveCloudDevice(int64_t deviceId, const std::optional<std::string>& name)
{
    if (!didStart_) {
        return;
    }
    activeCloudDeviceID_ = std::to_string(deviceId);
    client_->setTag("window_context", "cloud_phone_window");
    client_->setTag("cloud_device_id", *activeCloudDeviceID_);
    if (name && !name->empty()) {
        client_->setTag("cloud_device_name", *name);
    } else {
        // Without this, activating an unnamed device after a named one would report the new id
        // with the old name.
        client_->removeTag("cloud_device_name");
    }
}

// After activating 7 and then 9, clearing 7 changes nothing and clearing 9 restores "app_window".
// With no device remembered the comparison is unequal too, so a repeated clear returns early.
void SentryService::clearActiveCloudDevice(int64_t deviceId)
{
    // Only the remembered device: closing a window that was activated earlier leaves the last one.
    if (!didStart_ || activeCloudDeviceID_ != std::to_string(deviceId)) {
        return;
    }
    activeCloudDeviceID_.reset();
    client_->setTag("window_context", "app_window");
    client_->removeTag("cloud_device_id");
    client_->removeTag("cloud_device_name");
}

std::string SentryService::deviceIdentifier() const
{
    for (const auto* raw : {&facts_.serialNumber, &facts_.macAddress}) {
        if (*raw && !(*raw)->empty()) {
            // The identifier is part of the hashed text, so one computer gets a different value
            // under each bundle identifier. Changing the order or the separator would give known
            // computers new ids.
            return platform::crypto::HexEncode(platform::crypto::Sha256(facts_.bundleId + "\n" + **raw));
        }
    }
    return "unknown-mac-device";
}

void SentryService::addCloudPhoneBreadcrumb(const std::string& category, const std::string& message,
                                            BreadcrumbLevel level, const nlohmann::json& data,
                                            const std::string& deviceId)
{
    if (!didStart_) {
        return;
    }
    // Anything but an object is replaced by an empty one, since the string-keyed writes below
    // would throw on an array or a number.
    Breadcrumb breadcrumb{category, message, level, data.is_object() ? data : nlohmann::json::object()};
    if (!deviceId.empty()) {
        // Overwrites a "device_id" the caller already put in data.
        breadcrumb.data["device_id"] = deviceId;
    }
    if (activeCloudDeviceID_ && !activeCloudDeviceID_->empty()) {
        breadcrumb.data["active_cloud_device_id"] = *activeCloudDeviceID_;
    }
    // With no details at all the breadcrumb carries null instead of an empty object.
    if (breadcrumb.data.empty()) {
        breadcrumb.data = nullptr;
    }
    client_->addBreadcrumb(breadcrumb);
}
