#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ICloudPhoneCommunicator.h"
#include "ISettings.h"
#include "Web2NativeMessageHandler.h"
#include "WebMessageSender.h"

class LocalImageServer;
class PaskUserTool;
class WindowManager;

// The page's requests about the devices themselves: adding and removing them, opening and closing
// their windows one by one or in batches, preview pictures, pasting text, and input sync. Only
// previews are answered. Main thread.
class CloudphoneMessageHandler : public Web2NativeMessageHandler {
public:
    struct Services {
        std::shared_ptr<ICloudPhoneCommunicator> communicator;
        WindowManager* windows = nullptr;
        std::shared_ptr<ISettings> settings;
        PaskUserTool* users = nullptr;
        LocalImageServer* imageServer = nullptr;
        std::shared_ptr<WebMessageSender> sender;
    };

    explicit CloudphoneMessageHandler(Services services) : s_(std::move(services)) {}

    void handle(const std::string& type, const nlohmann::json& data) override;

    // A device address the library may be handed: an IP literal or a host name of letters,
    // digits and hyphens in dot-separated labels.
    static bool isHostName(const std::string& text);

private:
    void addCloudphone(const nlohmann::json& data);
    void open(const nlohmann::json& data);
    void moreOpen(const nlohmann::json& data);
    void batchPreview(const std::string& type, const nlohmann::json& data);
    void paste(const std::string& type, const nlohmann::json& data);
    void batchControl(const nlohmann::json& data);
    void batchControlStatus(const nlohmann::json& data);

    Services s_;
};
