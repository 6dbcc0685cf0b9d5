#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "QorError.h"
#include "QorStreamVideoInfoObc.h"

class QorDevice;

// Stream events of a playing device, on the main queue. Every message is optional: a delegate
// that leaves one out answers false from implements() for it.
class QorDeviceRealPlayDelegate {
public:
    enum class Method {
        OnRealPlayVideoStreamInfoChanged,
        OnRealPlayReady,
        OnRealPlayStreamTimeout,
        OnRealPlayNoOpTimeout,
        OnRealPlayNetStat,
        OnRealPlayError,
        OnRealPlayExceptionStatus,
        OnRealPlayNetworkStuck
    };

    virtual ~QorDeviceRealPlayDelegate() = default;
    virtual bool implements(Method) const { return true; }

    // The device now sends video described differently from the description before.
    virtual void onRealPlayVideoStreamInfoChanged(const std::shared_ptr<QorDevice>& /*device*/,
                                                  const QorStreamVideoInfoObc& /*info*/)
    {
    }

    virtual void onRealPlayReady(const std::shared_ptr<QorDevice>& /*device*/) {}
    virtual void onRealPlayStreamTimeout(const std::shared_ptr<QorDevice>& /*device*/) {}
    virtual void onRealPlayNoOpTimeout(const std::shared_ptr<QorDevice>& /*device*/) {}
    // {"rtt": milliseconds, "loss": loss rate}
    virtual void onRealPlayNetStat(const std::shared_ptr<QorDevice>& /*device*/, const nlohmann::json& /*stat*/) {}
    virtual void onRealPlayError(const std::shared_ptr<QorDevice>& /*device*/, const QorError& /*error*/) {}
    virtual void onRealPlayExceptionStatus(const std::shared_ptr<QorDevice>& /*device*/, int64_t /*status*/,
                                           const std::optional<std::string>& /*msg*/)
    {
    }
    virtual void onRealPlayNetworkStuck(const std::shared_ptr<QorDevice>& /*device*/) {}
};
