#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "AppInfo.h"

// What the application knows of itself and of the computer: version and build from the installed
// manifest, the operating system's version, the primary Ethernet address and the platform serial
// number. Every answer is read afresh on each call; the system files are read under `root`, so a
// test can hand in a tree of its own.
class DeviceInfoManager {
public:
    struct Sources {
        std::string root;                                 // "" for the real system
        std::string appInfoPath = AppInfo::defaultPath();
    };

    DeviceInfoManager() : DeviceInfoManager(Sources{}) {}
    explicit DeviceInfoManager(Sources sources) : sources_(std::move(sources)) {}

    // The manifest's "version", else "1.0.0".
    std::string appVersion() const;
    // The manifest's "build", else "1".
    std::string buildNumber() const;
    // The manifest's "identifier", none when it has none.
    std::optional<std::string> bundleIdentifier() const;
    // The compact digit form of appVersion(), "" unless it has exactly four pieces.
    std::string formattedVersion() const { return formatVersion(appVersion()); }
    static std::string formatVersion(std::string_view version);
    // VERSION_ID of etc/os-release as three numbers ("12" gives "12.0.0"); "0.0.0" when unknown.
    std::string osVersion() const;
    // The default-route interface's address, else the last physical Ethernet interface's (by name);
    // none when no interface has a usable address.
    std::optional<std::string> macAddress() const;
    // sys/class/dmi/id/product_serial, none when unreadable or blank.
    std::optional<std::string> serialNumber() const;
    // The machine name of uname(2) ("x86_64", "aarch64"), "unknown" when unreadable.
    static std::string cpuArchitecture();

private:
    std::string path(std::string_view relative) const { return sources_.root + std::string(relative); }

    Sources sources_;
};
