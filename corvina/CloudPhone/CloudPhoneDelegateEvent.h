#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "CrashReportClient.h"

class CloudPhoneCommunicator;
class QorDevice;
class SentryService;

// The steps every delegate callback shares: the device's id, its log line, its breadcrumb, and
// the communicator if it still exists.
struct CloudPhoneDelegateEvent {
    // The device's own id; empty when there is no device or no id.
    static std::string deviceID(const std::shared_ptr<QorDevice>& device);
    // Writes `line` (when given) to the communicator log, records the breadcrumb and answers the
    // communicator, null when it is gone.
    static std::shared_ptr<CloudPhoneCommunicator> report(const std::weak_ptr<CloudPhoneCommunicator>& communicator,
                                                          SentryService* crashReporting,
                                                          const std::optional<std::string>& line,
                                                          const std::string& category, const std::string& message,
                                                          BreadcrumbLevel level, const nlohmann::json& data,
                                                          const std::string& id);
};
