#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The message types the page may post to the native side, in the page's own order. Strings are
// compared exactly: a type that differs only in letter case is no type.
enum class Web2NativeMessageType {
    writeLocalLog, batchRequestInstall, queryTransfileTask, batchRequestPreview, batchControlStatus,
    batchControl, startUpdate, downloadUpdate, openBrowser, pageLoaded, windowMin, windowMax, windowNormal,
    windowClose, addCloundphone, updataToken, requestDeleteCloundphone, cloudphoneOpen, cloudphoneOpenAtExist,
    closeAllCloudphone, closeSelectCloudphone, moreCloudphoneOpen, requestPasteToCloudphone, set, macGet,
    debugInspect, debugChangeUrl, requestDeivceApplication, controlDeivceApplication, openLog, openShoot,
    requestOpenDir, loginState, showWindFrame, openUpload, startUpload, closeUpload, requestUploadLog,
    requestUploadDelItem, requestFileurlIsexist, clientClipboardData, requestCanOpenPrev, requestHasOpenPrev,
    arrangeCloundphone, localPreviewPath, openNotice, currentPage, updateCloudphoneUserstatus, domainWhitelist,
    encrypt, decrypt, shieldTitleDbclick, keyboardPlan, cTips, requestCancelDevAuthorize, requestStartMacroRecord,
    requestStartMacroCommand, requestStopMacroCommand, requestOpenMacroRecordVideo, requestDeleteMacroCommand,
    requestMacroRecordIsExist, outputMacroRecord, inputMacroRecord, downloadMacroRecord, uploadMacroRecord,
    requestOpenNewWindow, fromMainToChild, fromChildToMain, changeWndSize,
};

namespace Web2NativeMessageTypes {

inline constexpr int count = 69;

std::string_view rawValue(Web2NativeMessageType type);
std::optional<Web2NativeMessageType> fromRawValue(std::string_view text);
std::vector<Web2NativeMessageType> all();

// The handler classes that receive page messages, in the order they are registered.
enum class HandlerClass { log, window, cloudphone, setting, install, deviceApplication, macroRecord };
inline constexpr int handlerClassCount = 7;
std::string_view handlerClassName(HandlerClass handler);
// The types one handler class is registered for, in registration order.
const std::vector<Web2NativeMessageType>& typesOf(HandlerClass handler);
// The class a type is routed to; none for the types no handler takes.
std::optional<HandlerClass> handlerOf(Web2NativeMessageType type);

}  // namespace Web2NativeMessageTypes
