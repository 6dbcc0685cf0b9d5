/*
 * Keeps the fixed list of languages and answers text lookups from an immutable snapshot that pairs
 * a language with its strings. The constructor chooses the starting language and publishes the
 * first snapshot. A switch, an apply or a reload builds a new snapshot under changeMutex_ and
 * replaces the old one whole, while lookups load the current pointer without taking that mutex.
 * The two operations that save the language also post the notification, once the mutex is
 * released. Formatting is a lookup followed by one pass that fills the placeholders.
 */
#include "LanguageManager.h"

#include <QFile>

#include <nlohmann/json.hpp>

namespace {

using Language = LanguageManager::Language;

struct LanguageInfo {
    std::string_view code;
    std::string_view folder;
    std::string_view pause;
    std::string_view start;
};

// In the order of LanguageManager::Language. "Pause" and "Start" are answered from here in every
// language, whatever the tables hold.
constexpr std::array<LanguageInfo, LanguageManager::kLanguageCount> kLanguages = {{
    {"en", "en", "Pause", "Start"},
    {"zh", "zh-Hans", "暂停", "开始"},
    {"tw", "zh-Hant", "暫停", "開始"},
    {"ja", "ja", "一時停止", "開始"},
    {"ko", "ko", "일시정지", "시작"},
    {"th", "th", "หยุดชั่วคราว", "เริ่ม"},
    {"vi", "vi", "Tạm dừng", "Bắt đầu"},
    {"pt-BR", "pt-BR", "Pausar", "Iniciar"},
    {"ms", "ms", "Jeda", "Mula"},
    {"id", "id", "Jeda", "Mulai"},
    {"fil", "fil", "I-pause", "Simulan"},
    {"es", "es", "Pausar", "Iniciar"},
    {"tr", "tr", "Duraklat", "Başlat"},
    {"ru", "ru", "Пауза", "Начать"},
    {"fr-FR", "fr-FR", "Pause", "Démarrer"},
    {"de", "de", "Pausieren", "Starten"},
}};

// The enumerator's value is the array index and is not range-checked, so `language` must be a real
// enumerator (0 to 15).
const LanguageInfo& info(Language language)
{
    return kLanguages[static_cast<size_t>(language)];
}

// A saved code wins only if it matches a known code exactly. Otherwise only the first preferred
// language counts, and only Chinese is recognised in it: "zh-Hant-HK" gives Traditional, "zh-CN"
// Simplified, "ja-JP" English.
Language startLanguage(const std::optional<std::string>& saved, const std::vector<std::string>& preferred)
{
    if (saved) {
        if (const auto language = LanguageManager::fromCode(*saved)) {
            return *language;
        }
    }
    const std::string first = preferred.empty() ? std::string("en") : preferred.front();
    // Tested before the plain "zh" prefix below, which "zh-TW" would also match and so become
    // Simplified.
    for (const std::string_view prefix : {"tw", "zh-Hant", "zh-HK", "zh-TW"}) {
        if (first.starts_with(prefix)) {
            return Language::traditionalChinese;
        }
    }
    if (first.starts_with("zh")) {
        return Language::simplifiedChinese;
    }
    return Language::english;
}

}  // namespace

const std::array<Language, LanguageManager::kLanguageCount>& LanguageManager::allLanguages()
{
    static constexpr auto kAll = [] {
        std::array<Language, kLanguageCount> all{};
        for (size_t i = 0; i < kLanguageCount; ++i) {
            all[i] = static_cast<Language>(i);
        }
        return all;
    }();
    return kAll;
}

std::string_view LanguageManager::code(Language language)
{
    return info(language).code;
}

std::string_view LanguageManager::resourceFolder(Language language)
{
    return info(language).folder;
}

std::optional<Language> LanguageManager::fromCode(std::string_view code)
{
    // The comparison is exact and case-sensitive: "pt-BR" is found, while "pt-br" and the folder
    // name "zh-Hans" are not.
    for (const Language language : allLanguages()) {
        if (info(language).code == code) {
            return language;
        }
    }
    return std::nullopt;
}

std::shared_ptr<const LanguageManager::StringTable> LanguageManager::loadResourceTable(std::string_view folder)
{
    QFile file(QStringLiteral(":/i18n/") + QString::fromUtf8(folder.data(), static_cast<qsizetype>(folder.size())) +
               QStringLiteral(".json"));
    if (!file.open(QIODevice::ReadOnly)) {
        return nullptr;
    }
    const QByteArray bytes = file.readAll();
    // With exceptions turned off, malformed text gives a discarded value. That is not an object,
    // so it ends in the same null as a file that cannot be opened.
    const auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!json.is_object()) {
        return nullptr;
    }
    auto table = std::make_shared<StringTable>();
    for (const auto& [key, value] : json.items()) {
        // Entries that are not strings are skipped, one by one, without rejecting the rest of the
        // table.
        if (value.is_string()) {
            table->emplace(key, value.get<std::string>());
        }
    }
    return table;
}

LanguageManager& LanguageManager::shared()
{
    // Never deleted, so the reference stays valid even for code that runs while static objects are
    // destroyed at exit.
    static LanguageManager* const instance = new LanguageManager(UserDefaults::standard(), PreferredLanguages::system);
    return *instance;
}

// `center` is held by reference and must outlive the manager.
LanguageManager::LanguageManager(std::shared_ptr<UserDefaults> defaults, PreferredLanguages::Provider preferred,
                                 TableLoader loader, NotificationCenter& center)
    : defaults_(std::move(defaults)), loader_(std::move(loader)), center_(center)
{
    // Nothing is saved at start: "AppLanguage" is written only by a switch.
    const Language language = startLanguage(defaults_->value(kAppLanguageKey), preferred());
    state_.store(std::make_shared<const State>(State{language, tableFor(language)}));
}

std::shared_ptr<const LanguageManager::StringTable> LanguageManager::tableFor(Language language) const
{
    // An empty loader and a null result both become an empty table, so State::table is never null
    // and localizedString can use it unchecked.
    auto table = loader_ ? loader_(resourceFolder(language)) : nullptr;
    return table ? table : std::make_shared<const StringTable>();
}

LanguageManager::Language LanguageManager::currentLanguage() const
{
    return snapshot()->language;
}

void LanguageManager::setCurrentLanguage(Language language)
{
    {
        // Held across load, publish and save; otherwise two switches at once could leave one
        // language in use and the other saved.
        std::lock_guard<std::mutex> lock(changeMutex_);
        // The new language is published together with its table: no lookup pairs one language
        // with another's table.
        state_.store(std::make_shared<const State>(State{language, tableFor(language)}));
        defaults_->setValue(kAppLanguageKey, std::string(code(language)));
    }
    // Posted outside the lock: changeMutex_ is not recursive, so an observer that switched the
    // language from within this call would otherwise deadlock.
    center_.post(kLanguageDidChange);
}

void LanguageManager::applyCurrentLanguage()
{
    {
        std::lock_guard<std::mutex> lock(changeMutex_);
        // Read under the mutex, so a switch that has just finished is kept rather than overwritten
        // with the language before it.
        const Language language = snapshot()->language;
        defaults_->setValue(kAppLanguageKey, std::string(code(language)));
        state_.store(std::make_shared<const State>(State{language, tableFor(language)}));
    }
    center_.post(kLanguageDidChange);
}

// Unlike applyCurrentLanguage, this neither saves the language nor posts a notification.
void LanguageManager::updateBundle()
{
    std::lock_guard<std::mutex> lock(changeMutex_);
    const Language language = snapshot()->language;
    state_.store(std::make_shared<const State>(State{language, tableFor(language)}));
}

std::string LanguageManager::localizedString(std::string_view key) const
{
    const auto state = snapshot();
    if (key == "Pause") {
        return std::string(info(state->language).pause);
    }
    if (key == "Start") {
        return std::string(info(state->language).start);
    }
    const auto it = state->table->find(std::string(key));
    // A key with no translation is returned itself, so the source text is shown.
    return it != state->table->end() ? it->second : std::string(key);
}

std::string LanguageManager::localizedFormat(std::string_view key, const std::map<std::string, std::string>& values) const
{
    return fillPlaceholders(localizedString(key), values);
}

std::string LanguageManager::fillPlaceholders(std::string_view text, const std::map<std::string, std::string>& values)
{
    // A placeholder is '{', one or more characters that are not braces, '}'. Matches never
    // overlap and a replacement is not searched again, so one pass from the left gives what
    // replacing the matches from the last to the first gives.
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '{') {
            out.push_back(text[i++]);
            continue;
        }
        size_t j = i + 1;
        while (j < text.size() && text[j] != '{' && text[j] != '}') {
            ++j;
        }
        // For "a{n}b", i is 1 and j stops at 3: the dictionary key is the three characters "{n}",
        // and scanning resumes at 4.
        if (j < text.size() && text[j] == '}' && j > i + 1) {
            const auto it = values.find(std::string(text.substr(i, j + 1 - i)));
            out += it != values.end() ? std::string_view(it->second) : text.substr(i, j + 1 - i);
            i = j + 1;
        } else {
            // Empty braces, or a '{' opened again before closing: only this '{' is plain text.
            out.append(text.substr(i, j - i));
            // j is at least i + 1, so the loop always advances, and the character at j is examined
            // afresh: "{{n}" copies the first '{' and then matches "{n}", while "{}" comes out
            // unchanged.
            i = j;
        }
    }
    return out;
}
