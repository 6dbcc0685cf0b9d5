#pragma once

#include <memory>
#include <string>

#include "ICloudPhoneCommunicator.h"
#include "ISettings.h"
#include "Web2NativeMessageHandler.h"
#include "WebMessageSender.h"

class LanguageManager;
class NotificationCenter;
class PaskUserTool;

// The page's settings: "set" stores a value (a few keys do more: the login records apply the
// user, "standby-mode" tells the device windows, "frontend-sys-locale" switches the language),
// "mac-get" reads one back as "response-mac-get". Keys the native side owns are not the page's to
// write. Main thread.
class SettingMessageHandler : public Web2NativeMessageHandler {
public:
    struct Services {
        std::shared_ptr<ISettings> settings;
        std::shared_ptr<ICloudPhoneCommunicator> communicator;
        std::shared_ptr<WebMessageSender> sender;
        PaskUserTool* users = nullptr;
        LanguageManager* language = nullptr;
        NotificationCenter* notifications = nullptr;
    };

    explicit SettingMessageHandler(Services services) : s_(std::move(services)) {}

    void handle(const std::string& type, const nlohmann::json& data) override;

    // Digits and dots only, as the web package's versions are named ("1.2.237").
    static bool isVersionName(const std::string& text);

private:
    void set(const std::string& type, const nlohmann::json& data);
    void macGet(const std::string& type, const nlohmann::json& data);
    void applyLoginRecord(const nlohmann::json& value);

    Services s_;
};
