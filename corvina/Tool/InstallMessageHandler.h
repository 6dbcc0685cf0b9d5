#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ICloudPhoneCommunicator.h"
#include "Web2NativeMessageHandler.h"
#include "WebMessageSender.h"

// The page's file transfers: "batch-request-install" has each listed device fetch a URL (and
// install it, type 1), adding a device not added yet from the item's address;
// "query-transfile-task" reports a task's state. Every answer is queued onto the main queue.
// Main thread.
class InstallMessageHandler : public Web2NativeMessageHandler {
public:
    InstallMessageHandler(std::shared_ptr<ICloudPhoneCommunicator> communicator, std::shared_ptr<WebMessageSender> sender)
        : communicator_(std::move(communicator)), sender_(std::move(sender))
    {
    }

    void handle(const std::string& type, const nlohmann::json& data) override;

    static DeviceError invalidItemError() { return {-1, "传输类型、任务 ID、URL 或超时时间无效"}; }
    static DeviceError missingStatusError() { return {-1, "SDK 未返回任务状态"}; }
    static DeviceError deviceNotFoundError() { return {-1, "设备不存在。"}; }

private:
    void batchInstall(const nlohmann::json& data);
    void query(const nlohmann::json& data);
    static void answerInstall(const std::shared_ptr<WebMessageSender>& sender, int64_t deviceId,
                              const std::string& requestId, const std::string& url,
                              const std::optional<DeviceError>& error);

    std::shared_ptr<ICloudPhoneCommunicator> communicator_;
    std::shared_ptr<WebMessageSender> sender_;
};
