/*
 * Maps each SettingsKey to the key text shared with the web page, using the enumerator's number as
 * index into one table. The table and the enum must therefore keep the same order and length:
 * summarizedMode is 0 and gives "summarized-mode", cloudphoneMuted is 45 and gives the last entry.
 * An entry inserted in only one of them shifts the keys after it onto wrong texts without a
 * compile error if the count still fits.
 */
#include "SettingsKey.h"

namespace {

// The web page's own spellings, "deivce" and "cloundphone" included.
constexpr std::array<std::string_view, kSettingsKeyCount> kTexts = {
    "summarized-mode",
    "close-panel",
    "mac-address",
    "pc-id",
    "cloudphone-size",
    "window-pixi",
    "cloudphone-pix",
    "cloudphone-refresh",
    "used-deivce-application",
    "showWindow-shortcut-key",
    "switch-prev-dev-shortcut-key",
    "switch-next-dev-shortcut-key",
    "cloundphone-position-centre",
    "main-window-scale",
    "cloundphone-direction",
    "can-open-camera",
    "can-open-microphone",
    "preview-auto-refresh",
    "sync-ctl-close-other-devices",
    "sync-time",
    "use-shortkey",
    "use-httpserver-get-prev-pic",
    "screenshotHttpPort",
    "save-shoot-dir",
    "cloundphone-rotate",
    "windows-version",
    "web-version",
    "NVERSION",
    "client-version",
    "pc-channelid",
    "pc-pchannelid",
    "toolbar-order",
    "frontend-new-login-info",
    "frontend-new-login-list",
    "frontend-qorSdkLoginInfo",
    "login-usertoken",
    "frontend-sys-locale",
    "frontend-sys-locale-cloud-phone",
    "default_system_language",
    "frontend-fixFoldOpen",
    "frontend-arrange-cloundphone",
    "frontend-message-readState-map",
    "frontend-pcDirection",
    "batch-preview-refreshDelay",
    "standby-mode",
    "cloudphone-muted",
};

// Relies on the enumerators having no explicit values, so that 0 to 45 are exactly the declared
// keys.
constexpr std::array<SettingsKey, kSettingsKeyCount> makeAll()
{
    std::array<SettingsKey, kSettingsKeyCount> keys{};
    for (size_t i = 0; i < kSettingsKeyCount; ++i) {
        keys[i] = static_cast<SettingsKey>(i);
    }
    return keys;
}

}  // namespace

const std::array<SettingsKey, kSettingsKeyCount>& allSettingsKeys()
{
    static constexpr auto kAll = makeAll();
    return kAll;
}

std::string_view settingsKeyText(SettingsKey key)
{
    // There is no range check, so key must be a declared enumerator. The view points to a string
    // literal and stays valid for the whole run.
    return kTexts[static_cast<size_t>(key)];
}
