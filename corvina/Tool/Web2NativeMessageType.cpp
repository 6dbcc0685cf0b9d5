/*
 * Ties each message type to its text on the page and, where one is routed, to the handler class
 * that serves it. The enum values serve as indexes into constant tables, so the order of the
 * tables is part of their meaning. typesOf reads the routes from class to types, and handlerOf
 * searches the same routes the other way, which keeps the two in agreement.
 */
#include "Web2NativeMessageType.h"

#include <array>

namespace Web2NativeMessageTypes {

namespace {

using T = Web2NativeMessageType;

// Entry n is the text of the enumerator with value n, so both must be changed together. A missing
// entry would compile and leave an empty text at the end. The spellings are compared byte for byte
// with the type texts received, so correcting one here alone would break its match.
constexpr std::array<std::string_view, count> kRaw = {
    "write-local-log", "batch-request-install", "query-transfile-task", "batch-request-preview",
    "batch-control-status", "batch-control", "start-update", "download-update", "open-browser", "page-loaded",
    "window-min", "window-max", "window-normal", "window-close", "add-cloundphone", "updata-token",
    "request-delete-cloundphone", "cloudphone-open", "cloudphone-open-at-exist", "close-all-cloudphone",
    "close-select-cloudphone", "more-cloudphone-open", "request-paste-to-cloudphone", "set", "mac-get",
    "debug-inspect", "debug-change-url", "request-deivce-application", "control-deivce-application", "open-log",
    "open-shoot", "request-open-dir", "loginState", "showWindFrame", "open-upload", "start-upload", "close-upload",
    "request-upload-log", "request-upload-del-item", "request-fileurl-isexist", "client-clipboardData",
    "request-can-open-prev", "request-has-open-prev", "arrange-cloundphone", "local-preview-path", "open-notice",
    "current-page", "update-cloudphone-userstatus", "domain-whitelist", "encrypt", "decrypt",
    "shield-title-dbclick", "keyboard-plan", "c-tips", "request-cancel-dev-authorize",
    "request-start-macro-record", "request-start-macro-command", "request-stop-macro-command",
    "request-open-macro-record-video", "request-delete-macro-command", "request-macro-record-is-exist",
    "output-macro-record", "input-macro-record", "download-macro-record", "upload-macro-record",
    "request-open-new-window", "from-main-to-child", "from-child-to-main", "change-wnd-size",
};

// The window handler's list follows that handler's own order, not the table's.
const std::array<std::vector<T>, handlerClassCount> kRoutes = {{
    {T::writeLocalLog, T::openLog, T::requestUploadLog},
    {T::windowMin, T::windowMax, T::windowNormal, T::windowClose, T::changeWndSize, T::showWindFrame,
     T::shieldTitleDbclick, T::requestCanOpenPrev, T::requestHasOpenPrev, T::startUpdate, T::downloadUpdate,
     T::openUpload, T::startUpload, T::closeUpload, T::requestUploadDelItem, T::requestFileurlIsexist,
     T::openBrowser, T::requestOpenNewWindow, T::fromChildToMain, T::fromMainToChild},
    {T::batchRequestPreview, T::batchControlStatus, T::batchControl, T::addCloundphone,
     T::requestDeleteCloundphone, T::cloudphoneOpen, T::cloudphoneOpenAtExist, T::closeAllCloudphone,
     T::closeSelectCloudphone, T::moreCloudphoneOpen, T::requestPasteToCloudphone, T::localPreviewPath},
    {T::set, T::macGet},
    {T::batchRequestInstall, T::queryTransfileTask},
    {T::requestDeivceApplication, T::controlDeivceApplication},
    {T::requestStartMacroRecord, T::requestStartMacroCommand, T::requestStopMacroCommand},
}};

// Indexed by HandlerClass like kRoutes, so the two tables must keep the same order.
constexpr std::array<std::string_view, handlerClassCount> kHandlerNames = {
    "LogMessageHandler",     "WindowMessageHandler",     "CloudphoneMessageHandler", "SettingMessageHandler",
    "InstallMessageHandler", "DeviceApplicationHandler", "MacroRecordHandler",
};

}  // namespace

// A value outside the table makes at() throw std::out_of_range. The view points to a string
// literal and stays valid.
std::string_view rawValue(Web2NativeMessageType type) { return kRaw.at(static_cast<size_t>(type)); }

// Inverse of rawValue by exact, case-sensitive search: "window-min" is found at index 10 and
// becomes the enumerator with value 10, while "Window-Min" gives nullopt.
std::optional<Web2NativeMessageType> fromRawValue(std::string_view text)
{
    for (size_t i = 0; i < kRaw.size(); ++i) {
        if (kRaw[i] == text) {
            return static_cast<Web2NativeMessageType>(i);
        }
    }
    return std::nullopt;
}

std::vector<Web2NativeMessageType> all()
{
    std::vector<Web2NativeMessageType> out;
    // Relies on the enumerators running from 0 to count - 1 without gaps.
    for (int i = 0; i < count; ++i) {
        out.push_back(static_cast<Web2NativeMessageType>(i));
    }
    return out;
}

std::string_view handlerClassName(HandlerClass handler) { return kHandlerNames.at(static_cast<size_t>(handler)); }

// The reference points into the constant table, so callers may keep it. That table's vectors are
// built at program start, so static initializers in other source files must not depend on it.
const std::vector<Web2NativeMessageType>& typesOf(HandlerClass handler)
{
    return kRoutes.at(static_cast<size_t>(handler));
}

// Returns the first class whose list holds the type, or nullopt when none does. Keep each type in
// one list: with two, this would name only the first, while registerAll would register both
// handlers.
std::optional<HandlerClass> handlerOf(Web2NativeMessageType type)
{
    for (int h = 0; h < handlerClassCount; ++h) {
        for (auto routed : kRoutes[static_cast<size_t>(h)]) {
            if (routed == type) {
                return static_cast<HandlerClass>(h);
            }
        }
    }
    return std::nullopt;
}

}  // namespace Web2NativeMessageTypes
