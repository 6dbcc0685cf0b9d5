/*
 * Declares the message types and their conversions to and from text. The enumerators have no
 * explicit values, so they count from 0 in declaration order, and the text table relies on exactly
 * those numbers.
 */
#pragma once

#include <optional>
#include <string_view>

// The closed list of message types the native side may send to the page, in the page's order.
enum class Native2WebMessageType {
    requestCanOpenPrev, batchResponseInstall, responseQueryTransfileTask, batchResponsePreview,
    batchControlStatus, openUpload, responseDeivceApplication, downloadUpdateProgress, restartDevice,
    responseTokenAuthFail, responseUpdataToken, windowMin, windowMax, windowNormal, windowClose, windowFocus,
    windowBlur, uploadDetail, uploadProgress, uploadComplete, obsUploadFail, uploadState, pressTitle, releaseKey,
    uploadLog, responseShowWindowShortcutKey, responseShowMessageBox, adbLauncherChangeImage, notifyPowerSuspend,
    notifyPowerResumeAutomatic, showKeyboardSelectPlan, notifyOpenNewCloudphone, notifyCancelDevAuthorize,
    notifyStopMacroRecord, notifyStopMacro, fromMainToMacro, fromMacroToMain, fromChildToMain,
    responseInputMacroRecord, responseDownloadMacroRecord, uploadMacroRecordComplete, responseMacroRecordIsExist,
    responseFileurlIsexist, responseFileDir, responseReportEvent, responseMacGet,
};

namespace Native2WebMessageTypes {

// One more than the last enumerator's number (responseMacGet is 45). It sizes the text table, so
// it has to change together with the enum.
inline constexpr int count = 46;

std::string_view rawValue(Native2WebMessageType type);
// Compares exactly, case included; text that names no type gives nullopt.
std::optional<Native2WebMessageType> fromRawValue(std::string_view text);

}  // namespace Native2WebMessageTypes
