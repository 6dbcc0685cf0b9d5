#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "NotificationCenter.h"
#include "PreferredLanguages.h"
#include "SharedSnapshot.h"
#include "UserDefaults.h"

// Localised user-interface text, looked up by its Chinese source text, in the language the user
// chose (saved under "AppLanguage") or, before any choice, the system's.
//
// Lookups may come from any thread while the main thread switches the language: the language and
// its table are one immutable snapshot published by pointer, so a lookup reads either the old
// or the new pair, and a table stays alive while a lookup still reads it.
class LanguageManager {
public:
    enum class Language {
        english,
        simplifiedChinese,
        traditionalChinese,
        japanese,
        korean,
        thai,
        vietnamese,
        portugueseBrazil,
        malay,
        indonesian,
        filipino,
        spanish,
        turkish,
        russian,
        french,
        german,
    };
    static constexpr size_t kLanguageCount = 16;
    static const std::array<Language, kLanguageCount>& allLanguages();
    // "en", "zh", "tw", ... (the codes the web page stores under "frontend-sys-locale").
    static std::string_view code(Language language);
    // "en", "zh-Hans", "zh-Hant", ...: the name of the language's string table.
    static std::string_view resourceFolder(Language language);
    // The language whose code is exactly `code`.
    static std::optional<Language> fromCode(std::string_view code);

    using StringTable = std::unordered_map<std::string, std::string>;
    // The string table of a resource folder, or null when there is none.
    using TableLoader = std::function<std::shared_ptr<const StringTable>(std::string_view folder)>;
    // The tables shipped in the application's resources (":/i18n/<folder>.json").
    static std::shared_ptr<const StringTable> loadResourceTable(std::string_view folder);

    static constexpr const char* kAppLanguageKey = "AppLanguage";
    static constexpr const char* kLanguageDidChange = "languageDidChange";

    static LanguageManager& shared();

    LanguageManager(std::shared_ptr<UserDefaults> defaults, PreferredLanguages::Provider preferred,
                    TableLoader loader = loadResourceTable,
                    NotificationCenter& center = NotificationCenter::defaultCenter());

    Language currentLanguage() const;
    // Switches at once: saves the choice, loads its table and posts "languageDidChange", also
    // when the language is the one in use.
    void setCurrentLanguage(Language language);
    // Saves the current language, reloads its table and posts "languageDidChange" on the calling
    // thread.
    void applyCurrentLanguage();
    // Reloads the current language's table; a missing table leaves no translations.
    void updateBundle();

    std::string localizedString(std::string_view key) const;
    // Fills the placeholders ("{文件名}", braces included as the dictionary's keys) of the looked-up
    // text; a placeholder the dictionary lacks stays as it is.
    std::string localizedFormat(std::string_view key, const std::map<std::string, std::string>& values) const;

    // The placeholder filling of localizedFormat on a given text.
    static std::string fillPlaceholders(std::string_view text, const std::map<std::string, std::string>& values);

private:
    struct State {
        Language language;
        std::shared_ptr<const StringTable> table;
    };
    std::shared_ptr<const State> snapshot() const { return state_.load(); }
    std::shared_ptr<const StringTable> tableFor(Language language) const;

    std::shared_ptr<UserDefaults> defaults_;
    TableLoader loader_;
    NotificationCenter& center_;
    SharedSnapshot<State> state_;
    // Switches and reloads, one at a time (lookups never take it).
    std::mutex changeMutex_;
};
