/*
 * Writes the start-up settings from a set of sources. system() builds them from the real machine:
 * the version texts are read at once, while the MAC address and the languages are functions that
 * registerDefaultSettings() calls when it runs. An unset function counts as no address or no
 * languages.
 */
#include "DefaultSettings.h"

#include "DeviceInfoManager.h"
#include "PreferredLanguages.h"
#include "SettingsManager.h"

DefaultSettingsSources DefaultSettingsSources::system()
{
    DefaultSettingsSources s;
    s.macAddress = [] { return DeviceInfoManager().macAddress(); };
    s.preferredLanguages = [] { return PreferredLanguages::system(); };
    const DeviceInfoManager info;
    s.formattedVersion = info.formattedVersion();
    s.appVersion = info.appVersion();
    return s;
}

void registerDefaultSettings(SettingsManager& settings, const DefaultSettingsSources& sources)
{
    const std::vector<std::string> languages = sources.preferredLanguages ? sources.preferredLanguages()
                                                                          : std::vector<std::string>{};
    const std::string language = PreferredLanguages::preferredLanguageCode(languages);
    // A stored value is written back unchanged, so the key is set either way. Even an empty stored
    // text counts as stored.
    const auto kept = [&settings](SettingsKey key, const std::string& generated) {
        auto stored = settings.stringValue(key);
        settings.setValue(stored ? *stored : generated, key);
    };

    // A computer without an address gets the text "0", so the key is never left unset.
    const auto mac = sources.macAddress ? sources.macAddress() : std::nullopt;
    settings.setValue(mac.value_or("0"), SettingsKey::macAddress);
    kept(SettingsKey::frontendSysLocale, language);
    // Language "en" with region "US" gives "en-US"; without a region it gives "en-CN".
    kept(SettingsKey::frontendSysLocaleCloudPhone,
         language + "-" + PreferredLanguages::preferredRegionCode(languages).value_or("CN"));
    kept(SettingsKey::defaultSystemLanguage, language);
    settings.setValue(std::string("8889"), SettingsKey::pcId);
    settings.setValue(std::string("10600"), SettingsKey::pcChannelId);
    settings.setValue(std::string("10607"), SettingsKey::pcPChannelId);
    settings.setValue(sources.formattedVersion, SettingsKey::nversion);
    settings.setValue(sources.appVersion, SettingsKey::clientVersion);
}
