#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The cloud-phone session's value types that callers outside it (the web bridge, the key
// mapping) hand in and get back. They know nothing of the device library, so the services'
// interfaces can name them; the communicator's own types derive from this.
struct CloudPhoneValueTypes {
    enum class DeviceConnectType { udp = 0, tcp = 1 };

    // Where to reach a device directly (used when no application key is set). A missing host or
    // port means: ask the address service.
    struct DeviceOptions {
        std::optional<std::string> hostStr;
        std::optional<int64_t> port;
        DeviceConnectType connectType = DeviceConnectType::udp;
    };

    struct Size {
        double width = 0;
        double height = 0;
        bool operator==(const Size&) const = default;
    };

    enum class ImageFormat { jpeg = 0, webP = 1, png = 2 };

    struct SnapshotOptions {
        Size size;
        int64_t quality = 0;
        ImageFormat format = ImageFormat::jpeg;
        bool operator==(const SnapshotOptions&) const = default;
    };

    struct SnapshotInfo {
        SnapshotOptions options;
        std::optional<std::vector<uint8_t>> data;
        int64_t rotation = 0;
        int64_t deviceOrientation = 0;
    };

    // One file transfer a device runs by itself: it fetches url (and installs it for type 1)
    // under taskID. No timeout keeps the library's default.
    struct TransferFileParams {
        int64_t type = 0;
        std::string url;
        std::optional<std::string> filename;
        std::string taskID;
        std::optional<uint64_t> timeoutMS;
    };

    struct TransferFileStatus {
        int64_t state = 0;
        uint64_t downloadTime = 0;
        double downloadPercent = 0;  // in percent
        uint64_t installTime = 0;
    };

    // A device library error as the page is told it.
    struct DeviceError {
        int64_t code = 0;
        std::string description;
    };
};
