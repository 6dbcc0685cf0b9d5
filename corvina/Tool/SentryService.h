#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CrashReportClient.h"
#include "NotificationCenter.h"
#include "QorDomesticUser.h"

// Crash reporting: starts the client once with the release and the computer's tags, keeps the
// stored user on the scope (re-read at every sign-in or sign-out), names the device whose window was
// last activated, and records cloud-phone breadcrumbs. Every operation does nothing before start().
// Bound to the main thread.
class SentryService {
public:
    // What start() reports; gathered by shared() from the configuration and DeviceInfoManager.
    struct Facts {
        std::string dsn;
        std::string bundleId;  // the manifest's identifier, else the configured fallback
        std::string appVersion;
        std::string buildNumber;
        std::string osVersion;
        std::string cpuArch;
        std::optional<std::string> serialNumber;
        std::optional<std::string> macAddress;
    };
    using UserLoader = std::function<std::optional<QorDomesticUser>()>;

    static SentryService& shared();
    SentryService(std::shared_ptr<CrashReportClient> client, Facts facts, UserLoader loadUser,
                  NotificationCenter& center);

    void start();
    void updateUser();
    void setActiveCloudDevice(int64_t deviceId, const std::optional<std::string>& name);
    void clearActiveCloudDevice(int64_t deviceId);
    // A SHA-256 (hex) of the identifier with the serial number, else the MAC address, so reports
    // can be grouped by computer without carrying its hardware identity; "unknown-mac-device"
    // when the computer has neither.
    std::string deviceIdentifier() const;
    void addCloudPhoneBreadcrumb(const std::string& category, const std::string& message, BreadcrumbLevel level,
                                 const nlohmann::json& data, const std::string& deviceId);

    bool didStart() const { return didStart_; }
    const std::optional<std::string>& activeCloudDeviceID() const { return activeCloudDeviceID_; }

private:
    std::shared_ptr<CrashReportClient> client_;
    Facts facts_;
    UserLoader loadUser_;
    NotificationCenter& center_;
    bool didStart_ = false;
    std::optional<std::string> activeCloudDeviceID_;
    NotificationCenter::Observation loginObservation_;
    NotificationCenter::Observation logoutObservation_;
};
