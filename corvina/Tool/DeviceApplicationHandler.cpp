/*
 * Logs two kinds of page request and passes over other types silently. A control request is
 * checked first, because its number picks the action's name.
 */
#include "DeviceApplicationHandler.h"

#include <array>

#include "FileLogger.h"
#include "WebFields.h"

void DeviceApplicationHandler::handle(const std::string& type, const nlohmann::json& data)
{
    // The position is the request's "type" number, so the order matters: 0 is stop, 3 is
    // screenshot.
    static const std::array<const char*, 4> kActions = {"停止", "启动", "卸载", "截图"};
    if (type == "request-deivce-application") {
        LogInfo("📋 请求获取设备应用列表", LogTag::web);
    } else if (type == "control-deivce-application") {
        const auto action = WebFields::integer(data, "type");
        // A type outside the table counts as missing.
        if (!WebFields::isArray(data, "devices") || !action || *action < 0 ||
            *action >= static_cast<int64_t>(kActions.size())) {
            LogError("❌ 控制设备应用参数不完整", LogTag::web);
            return;
        }
        LogInfo(std::string("🎮 控制设备应用: ") + kActions[static_cast<size_t>(*action)], LogTag::web);
    }
}
