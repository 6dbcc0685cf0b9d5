/*
 * Checks how the interface language is chosen, saved and switched, and how texts are looked up and
 * filled in. Most manager tests build one through the fixture, from a temporary settings file, a
 * given list of system languages and a loader that serves tables from a map and records the
 * folders asked for. A switch then runs through saving the code, loading the folder's table and
 * posting a notification. One test uses the shipped resources instead. The last two cover
 * placeholder filling and the parsing of language tags, which need no manager.
 */
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LanguageManager.h"
#include "test_files.h"

namespace {

using Language = LanguageManager::Language;

// The temporary folder is declared first and so destroyed last, after the settings object that
// uses a file in it. The loader built by make() captures the fixture, so a manager must not
// outlive it; as locals of the test bodies they are gone in time.
class LanguageTest : public ::testing::Test {
protected:
    testsupport::TempDir dir_;
    std::shared_ptr<UserDefaults> defaults_ =
        std::make_shared<UserDefaults>((dir_.path() / "settings.ini").string());
    NotificationCenter center_;
    std::vector<std::string> foldersAsked_;

    // A manager whose tables are the given ones; folders without an entry have no table.
    std::unique_ptr<LanguageManager> make(std::vector<std::string> preferred,
                                          std::map<std::string, LanguageManager::StringTable> tables = {})
    {
        // The language list and the tables are captured by value, because the manager calls these
        // functions again after make() has returned, at each switch.
        return std::make_unique<LanguageManager>(
            defaults_, [preferred] { return preferred; },
            [this, tables](std::string_view folder) -> std::shared_ptr<const LanguageManager::StringTable> {
                foldersAsked_.emplace_back(folder);
                const auto it = tables.find(std::string(folder));
                // A null result means that the folder has no table, which differs from an empty
                // table.
                return it == tables.end() ? nullptr : std::make_shared<const LanguageManager::StringTable>(it->second);
            },
            center_);
    }
};

TEST_F(LanguageTest, StartsFromTheSavedChoiceElseTheSystemLanguage)
{
    struct Case {
        std::optional<std::string> saved;
        std::vector<std::string> preferred;
        Language expected;
    };
    // A saved value counts only if it is exactly a known code: "zh-Hans" and "EN" are passed over
    // for the system language. There only the first entry matters, so {"de-DE", "zh-CN"} gives
    // English, and "ja-JP" gives English too, although Japanese can be chosen by hand.
    const std::vector<Case> cases = {
        {"tw", {"de-DE"}, Language::traditionalChinese},
        {"ja", {}, Language::japanese},
        {"pt-BR", {}, Language::portugueseBrazil},
        {"zh-Hans", {"ja-JP"}, Language::english},  // a folder name is no code
        {"EN", {"zh-CN"}, Language::simplifiedChinese},
        {std::nullopt, {"zh-HK"}, Language::traditionalChinese},
        {std::nullopt, {"zh-Hant-TW"}, Language::traditionalChinese},
        {std::nullopt, {"zh-TW"}, Language::traditionalChinese},
        {std::nullopt, {"zh-Hans-CN", "zh-Hant"}, Language::simplifiedChinese},
        {std::nullopt, {"ja-JP"}, Language::english},
        {std::nullopt, {"de-DE", "zh-CN"}, Language::english},
        {std::nullopt, {}, Language::english},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved.value_or("(none)") + " / " + (c.preferred.empty() ? "(none)" : c.preferred[0]));
        // The settings are shared by all cases, so each one overwrites the last; nullopt removes
        // the entry.
        defaults_->setValue(LanguageManager::kAppLanguageKey, c.saved);
        // Cleared so that the check below sees exactly one table load per start.
        foldersAsked_.clear();
        const auto manager = make(c.preferred);
        EXPECT_EQ(manager->currentLanguage(), c.expected);
        EXPECT_THAT(foldersAsked_, ::testing::ElementsAre(std::string(LanguageManager::resourceFolder(c.expected))));
        // Nothing is saved at start.
        EXPECT_EQ(defaults_->value(LanguageManager::kAppLanguageKey), c.saved);
    }
}

TEST_F(LanguageTest, SwitchSavesReloadsAndPostsAlsoWhenUnchanged)
{
    int posts = 0;
    const auto observation =
        center_.observe(LanguageManager::kLanguageDidChange, [&](const Notification& n) {
            ++posts;
            // The notification carries no data, so an observer has to ask the manager for the new
            // language.
            EXPECT_TRUE(n.userInfo.is_null());
        });
    const auto manager = make({"en-US"}, {{"zh-Hant", {{"截图", "截圖"}}}, {"en", {{"截图", "Screenshot"}}}});
    EXPECT_EQ(manager->localizedString("截图"), "Screenshot");
    // Two names are in play: the table is found under the folder "zh-Hant", while the settings
    // store the code "tw".
    manager->setCurrentLanguage(Language::traditionalChinese);
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(defaults_->value("AppLanguage"), "tw");
    EXPECT_EQ(manager->localizedString("截图"), "截圖");
    // The saved value is erased so that switching to the language already in use must visibly
    // write it again.
    defaults_->setValue("AppLanguage", std::nullopt);
    manager->setCurrentLanguage(Language::traditionalChinese);
    EXPECT_EQ(posts, 2);
    EXPECT_EQ(defaults_->value("AppLanguage"), "tw");
    manager->setCurrentLanguage(Language::german);  // no table: keys show
    // The old table has to be dropped even when there is no new one, or the traditional Chinese
    // text would still show.
    EXPECT_EQ(manager->localizedString("截图"), "截图");
    EXPECT_EQ(defaults_->value("AppLanguage"), "de");
    // The system language would give simplified Chinese; the saved "de" wins.
    EXPECT_EQ(posts, 3);
    // A new manager starts where the switch left.
    EXPECT_EQ(make({"zh-CN"})->currentLanguage(), Language::german);
}

TEST_F(LanguageTest, PauseAndStartComeFromTheBuiltInTable)
{
    const auto manager = make({}, {{"th", {{"Start", "from the table"}}}});
    manager->setCurrentLanguage(Language::thai);
    // The loaded table has its own "Start", and the built-in text must win over it.
    EXPECT_EQ(manager->localizedString("Start"), "เริ่ม");
    EXPECT_EQ(manager->localizedString("Pause"), "หยุดชั่วคราว");
    manager->setCurrentLanguage(Language::french);
    EXPECT_EQ(manager->localizedString("Start"), "Démarrer");
    // The built-in lookup is case-sensitive; "start" is an ordinary key without a translation and
    // comes back unchanged.
    EXPECT_EQ(manager->localizedString("start"), "start");
    EXPECT_EQ(manager->localizedString("没有翻译"), "没有翻译");
}

TEST_F(LanguageTest, CodesAndFolders)
{
    std::vector<std::string> codes;
    for (const Language language : LanguageManager::allLanguages()) {
        codes.emplace_back(LanguageManager::code(language));
        EXPECT_EQ(LanguageManager::fromCode(LanguageManager::code(language)), language);
    }
    // These codes are what the settings store, so changing one would make an existing choice
    // unreadable at the next start. The matcher also fixes their order.
    EXPECT_THAT(codes, ::testing::ElementsAre("en", "zh", "tw", "ja", "ko", "th", "vi", "pt-BR", "ms", "id", "fil",
                                              "es", "tr", "ru", "fr-FR", "de"));
    EXPECT_EQ(LanguageManager::resourceFolder(Language::simplifiedChinese), "zh-Hans");
    EXPECT_EQ(LanguageManager::resourceFolder(Language::traditionalChinese), "zh-Hant");
    // Codes match in full and in exact case: French is "fr-FR", so the bare "fr" is unknown.
    EXPECT_EQ(LanguageManager::fromCode("fr"), std::nullopt);
    EXPECT_EQ(LanguageManager::fromCode("De"), std::nullopt);
}

TEST_F(LanguageTest, ShippedEnglishTableIsInTheResources)
{
    const auto english = LanguageManager::loadResourceTable("en");
    // Stops the test here, as the next line would otherwise dereference null.
    ASSERT_NE(english, nullptr);
    EXPECT_EQ(english->at("截图"), "Screenshot");
    EXPECT_EQ(LanguageManager::loadResourceTable("th"), nullptr);
    LanguageManager manager(defaults_, [] { return std::vector<std::string>{"en-GB"}; },
                            LanguageManager::loadResourceTable, center_);
    // The lookup uses the whole text with its placeholders, and the values go in afterwards;
    // filled in first, the text would no longer match a key. The value "超时" is inserted as it is,
    // untranslated.
    EXPECT_EQ(manager.localizedFormat("下载 {文件名} 失败：{错误信息}", {{"{文件名}", "a.apk"}, {"{错误信息}", "超时"}}),
              "Download of a.apk failed: 超时");
}

TEST(LocalizedFormatTest, FillsPlaceholders)
{
    struct Case {
        std::string text;
        std::map<std::string, std::string> values;
        std::string expected;
    };
    // The keys include their braces, and placeholders without a value stay visible. With nested
    // braces the innermost pair counts: in "{a{b}c}" only "{b}" is replaced, giving "{aBc}". Text
    // that was filled in is not scanned again, so a value of "{b}" remains "{b}".
    const std::vector<Case> cases = {
        {"下载 {文件名} 失败：{错误信息}", {{"{文件名}", "a.apk"}}, "下载 a.apk 失败：{错误信息}"},
        {"下载 {文件名} 失败：{错误信息}", {}, "下载 {文件名} 失败：{错误信息}"},
        {"{a}{b}{a}", {{"{a}", "1"}, {"{b}", "22"}}, "1221"},
        {"empty {} stays", {{"{}", "x"}}, "empty {} stays"},
        {"nested {{x}} and {a{b}c}", {{"{x}", "X"}, {"{b}", "B"}, {"{a{b}", "no"}}, "nested {X} and {aBc}"},
        {"unclosed {a", {{"{a", "no"}}, "unclosed {a"},
        {"value {a} not searched again", {{"{a}", "{b}"}, {"{b}", "no"}}, "value {b} not searched again"},
        {"}{", {}, "}{"},
        {"", {{"{a}", "x"}}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LanguageManager::fillPlaceholders(c.text, c.values), c.expected) << c.text;
    }
}

TEST(PreferredLanguagesTest, CodeAndRegionOfTheFirstLanguage)
{
    struct Case {
        std::vector<std::string> languages;
        std::string code;
        std::optional<std::string> region;
    };
    // Only the first language is read. The script part is not a region, so "zh-Hans" has none
    // while "zh-Hant-TW" gives "TW"; digits are accepted, as in "es-419", and "br" is raised to
    // "BR". An empty list or a one-letter tag falls back to "en".
    const std::vector<Case> cases = {
        {{}, "en", std::nullopt},
        {{"zh-Hant-TW", "en"}, "zh", "TW"},
        {{"zh-Hans"}, "zh", std::nullopt},
        {{"de-DE"}, "de", "DE"},
        {{"de_DE.UTF-8"}, "de", "DE"},
        {{"fil"}, "fil", std::nullopt},
        {{"es-419"}, "es", "419"},
        {{"pt-br"}, "pt", "BR"},
        {{"x"}, "en", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.languages.empty() ? "(none)" : c.languages[0]);
        EXPECT_EQ(PreferredLanguages::preferredLanguageCode(c.languages), c.code);
        EXPECT_EQ(PreferredLanguages::preferredRegionCode(c.languages), c.region);
    }
    // "C" and "POSIX" are locale names without a language, so they are dropped; the list may end
    // up empty, which the code lookup above turns into "en".
    EXPECT_THAT(PreferredLanguages::fromUiLanguages({"C", "POSIX", "de-DE"}), ::testing::ElementsAre("de-DE"));
    EXPECT_THAT(PreferredLanguages::fromUiLanguages({"C"}), ::testing::IsEmpty());
}

}  // namespace
