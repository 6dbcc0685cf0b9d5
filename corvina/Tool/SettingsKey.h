#pragma once

#include <array>
#include <string_view>

// The settings the native side and the web page share, by their key texts (the web page reads and
// writes the same texts through the web bridge).
enum class SettingsKey {
    summarizedMode,
    closePanel,
    macAddress,
    pcId,
    cloudphoneSize,
    windowPixi,
    cloudphonePix,
    cloudphoneRefresh,
    usedDeviceApplication,
    showWindowShortcutKey,
    switchPrevDevShortcutKey,
    switchNextDevShortcutKey,
    cloudphonePositionCentre,
    mainWindowScale,
    cloudphoneDirection,
    canOpenCamera,
    canOpenMicrophone,
    previewAutoRefresh,
    syncCtlCloseOtherDevices,
    syncTime,
    useShortkey,
    useHttpserverGetPrevPic,
    screenshotHttpPort,
    saveShootDir,
    cloudphoneRotate,
    windowsVersion,
    webVersion,
    nversion,
    clientVersion,
    pcChannelId,
    pcPChannelId,
    toolbarOrder,
    frontendNewLoginInfo,
    frontendNewLoginList,
    frontendQorSdkLoginInfo,
    loginUserToken,
    frontendSysLocale,
    frontendSysLocaleCloudPhone,
    defaultSystemLanguage,
    frontendFixFoldOpen,
    frontendArrangeCloudphone,
    frontendMessageReadStateMap,
    frontendPcDirection,
    batchPreviewRefreshDelay,
    standbyMode,
    cloudphoneMuted,
};

inline constexpr size_t kSettingsKeyCount = 46;

// Every key in declaration order.
const std::array<SettingsKey, kSettingsKeyCount>& allSettingsKeys();
std::string_view settingsKeyText(SettingsKey key);
