#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "IScriptTarget.h"
#include "Native2WebMessage.h"
#include "Native2WebMessageSender.h"

// Sends messages to the page by evaluating "window.receiveNativeMessage('<JSON text>')" in the
// page the newest web view set as target. When that view goes (a pop-up closed), the newest view
// still open is the target again, so the main page keeps hearing from the native side. Main
// thread; the completion runs there, at once for codes -1 and -2.
class WebMessageSender : public Native2WebMessageSender {
public:
    using Completion =
        std::function<void(std::optional<nlohmann::json> result, std::optional<Native2WebError> error)>;

    static std::shared_ptr<WebMessageSender> shared();

    // The newest target; an empty one forgets every target.
    void setTarget(std::weak_ptr<IScriptTarget> target);
    std::shared_ptr<IScriptTarget> target() const;

    virtual void send(const Native2WebMessage& message, Completion completion = nullptr);

    void sendTokenAuthFail(std::string_view deviceId);
    void sendBatchPreview(int64_t deviceId, int64_t rotation);
    void sendBatchControlStatus(int status) override;
    void sendSettingValue(const std::string& requestId, const nlohmann::json& value);

    // The compact JSON text of a message; none when the data has no JSON form (ill-formed UTF-8).
    static std::optional<std::string> jsonText(const Native2WebMessage& message);
    // The JSON text as the body of a single-quoted script literal.
    static std::string escapeForScript(std::string_view json);
    static std::optional<std::string> scriptText(const Native2WebMessage& message);

private:
    // Oldest first; a target appears once.
    mutable std::vector<std::weak_ptr<IScriptTarget>> targets_;
};
