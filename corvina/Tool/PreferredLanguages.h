#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The user's preferred user-interface languages, most preferred first, as BCP 47 tags
// ("zh-Hant-TW", "de-DE").
class PreferredLanguages {
public:
    using Provider = std::function<std::vector<std::string>()>;

    // QLocale::system().uiLanguages(); the C and POSIX locales name no language, so they count as
    // none.
    static std::vector<std::string> system();
    // The tags of a uiLanguages() list that name a language.
    static std::vector<std::string> fromUiLanguages(const std::vector<std::string>& tags);

    // The language subtag of the first entry ("zh" for "zh-Hans-CN"), "en" when there is none.
    static std::string preferredLanguageCode(const std::vector<std::string>& languages = system());
    // The region subtag of the first entry ("TW" for "zh-Hant-TW"), none when it names no region.
    static std::optional<std::string> preferredRegionCode(const std::vector<std::string>& languages = system());
};
