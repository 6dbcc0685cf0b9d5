/*
 * Maps message types to the text the page receives and back, through one table whose positions are
 * the enumerators' numbers. Inserting, removing or moving an entry must therefore be done in the
 * enum and here alike.
 */
#include "Native2WebMessageType.h"

#include <array>

namespace Native2WebMessageTypes {

namespace {

// Position is the only link to the enum: "window-min" stands at index 11, as windowMin does. More
// strings than count fail to compile, but fewer compile and leave empty texts at the end.
constexpr std::array<std::string_view, count> kRaw = {
    "request-can-open-prev", "batch-response-install", "response-query-transfile-task", "batch-response-preview",
    "batch-control-status", "open-upload", "response-deivce-application", "download-update-progress",
    "restart-device", "response-token-auth-fail", "response-updata-token", "window-min", "window-max",
    "window-normal", "window-close", "window-focus", "window-blur", "upload-detail", "upload-progress",
    "upload-complete", "obs-upload-fail", "upload-state", "press-title", "release-key", "upload-log",
    "response-showWindow-shortcut-key", "response-show-message-box", "adb-launcher-changeImage",
    "notify-power-suspend", "notify-power-resumeAutomatic", "show-keyboard-select-plan",
    "notify-open-new-cloudphone", "notify-cancel-dev-authorize", "notify-stop-macro-record", "notify-stop-macro",
    "from-main-to-macro", "from-macro-to-main", "from-child-to-main", "response-input-macro-record",
    "response-download-macro-record", "upload-macro-record-complete", "response-macro-record-is-exist",
    "response-fileurl-isexist", "response-file-dir", "response-report-event", "response-mac-get",
};

}  // namespace

// A number outside the table makes at() throw std::out_of_range.
std::string_view rawValue(Native2WebMessageType type) { return kRaw.at(static_cast<size_t>(type)); }

std::optional<Native2WebMessageType> fromRawValue(std::string_view text)
{
    for (size_t i = 0; i < kRaw.size(); ++i) {
        if (kRaw[i] == text) {
            // The index found is the enumerator's number, so the cast undoes rawValue().
            return static_cast<Native2WebMessageType>(i);
        }
    }
    return std::nullopt;
}

}  // namespace Native2WebMessageTypes
