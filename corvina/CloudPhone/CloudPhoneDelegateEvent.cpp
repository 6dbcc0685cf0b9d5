/*
 * Records a device callback as a log line and a breadcrumb, then hands back the locked
 * communicator. Both records are written before the lock, so they are made even when the
 * communicator is gone.
 */
#include "CloudPhoneDelegateEvent.h"

#include "CloudPhoneCommunicator.h"
#include "QorDevice.h"
#include "SentryService.h"

std::string CloudPhoneDelegateEvent::deviceID(const std::shared_ptr<QorDevice>& device)
{
    return device ? device->config().deviceID.value_or("") : std::string();
}

std::shared_ptr<CloudPhoneCommunicator> CloudPhoneDelegateEvent::report(
    const std::weak_ptr<CloudPhoneCommunicator>& communicator, SentryService* crashReporting,
    const std::optional<std::string>& line, const std::string& category, const std::string& message,
    BreadcrumbLevel level, const nlohmann::json& data, const std::string& id)
{
    if (line) {
        CloudPhoneCommunicator::communicatorLog(*line);
    }
    // An empty category keeps an event in the log only.
    if (crashReporting && !category.empty()) {
        crashReporting->addCloudPhoneBreadcrumb(category, message, level, data, id);
    }
    return communicator.lock();
}
