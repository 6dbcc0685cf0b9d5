#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "NetworkError.h"
#include "UpdateInfo.h"
#include "VersionResponse.h"

// Decides from the version record whether a newer client package (.tar.xz) is offered, and hands
// the offer to the update manager. Silent at start-up; on request, a failed check and "no update"
// are told in an alert. Main thread.
class ClientUpdateCheck {
public:
    struct Hooks {
        std::function<std::string()> appVersion;                         // the running client's version
        std::function<void(const UpdateInfo&)> offer;                    // the update manager's offerUpdate
        std::function<void(const std::string&, const std::string&)> alert;  // title, message; modal
    };
    static Hooks defaultHooks();

    explicit ClientUpdateCheck(Hooks hooks = defaultHooks());

    void handleManualUpdateCheckResult(const std::variant<VersionResponse, NetworkError>& result);
    void checkClientUpdate(const VersionResponse& response, bool showNoUpdateAlert);
    std::optional<UpdateInfo> makeClientUpdateInfo(const VersionResponse& response) const;

private:
    void showUpdateCheckAlertOnMain(const std::string& title, const std::string& message);

    Hooks hooks_;
};
