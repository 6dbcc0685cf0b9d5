#pragma once

// The real device library (QorClient over velmo) whose devices answer a start of play with
// success and show no picture: the library cannot play video yet, and touches need none.

#include <memory>
#include <optional>

#include "QorCloudPhoneDeviceHandle.h"
#include "QorCloudPhoneLibrary.h"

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

}  // namespace testsupport
