/*
 * Picks a macro request by its type string, reads its fields through WebFields and reports one
 * line about it. A type that matches no branch passes through without output.
 */
#include "MacroRecordHandler.h"


#include "FileLogger.h"
#include "WebFields.h"

void MacroRecordHandler::handle(const std::string& type, const nlohmann::json& data)
{
    if (type == "request-start-macro-record") {
        if (auto id = WebFields::text(data, "macroRecordUcid")) {
            WebFields::printLine("🎬 开始宏录制: " + *id);
        } else {
            WebFields::printLine("❌ 开始宏录制参数不完整");
        }
    } else if (type == "request-start-macro-command") {
        const auto id = WebFields::text(data, "macroRecordUcid");
        const auto cycles = WebFields::integer(data, "cycleNumbe");
        const auto interval = WebFields::integer(data, "cycleInterval");
        // All four fields must be there before the dereferences below: a request without
        // "cycleInterval", for instance, logs the error and stops here.
        if (!WebFields::isArray(data, "deviceArr") || !id || !cycles || !interval) {
            LogError("❌ 执行宏指令参数不完整", LogTag::web);
            return;
        }
        LogInfo("▶️ 执行宏指令: " + *id + ", 循环" + std::to_string(*cycles) + "次, 间隔" + std::to_string(*interval) +
                    "秒",
                LogTag::web);
    } else if (type == "request-stop-macro-command") {
        WebFields::printLine("⏹️ 停止执行宏指令");
    }
}
