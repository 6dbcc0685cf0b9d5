/*
 * Reads and writes settings as optional texts in one of two stores: the given defaults, or a
 * separate suite file when a usable suite name was passed. The constructor makes that choice once,
 * and every access goes through activeStore(), with no fallback from the suite to the defaults.
 * Typed keys are turned into their texts first; raw keys are used as they come, and the locale key
 * is also logged.
 */
#include "SettingsManager.h"

#include <filesystem>

#include "FileLogger.h"

namespace {

constexpr std::string_view kLocaleKey = "frontend-sys-locale";
// A locale code is a few characters; anything longer is cut in the log line.
constexpr size_t kMaxLoggedValue = 64;

// The name becomes part of a file name, so a slash, which could lead to another folder, and a NUL,
// which would end the path early, are refused.
bool isUsableSuiteName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The value as one line of the log: control characters (a line break would forge a line) are
// shown escaped, a long value is cut.
std::string loggable(const std::optional<std::string>& value)
{
    if (!value) {
        return "-";
    }
    std::string out;
    for (const char ch : value->substr(0, kMaxLoggedValue)) {
        // Unsigned, because bytes of UTF-8 text are negative where char is signed and would all
        // pass for control characters below 0x20.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            // A line feed becomes the four characters \x0A. The cut was made before escaping, so
            // the output can be longer than 64 characters.
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out.push_back(ch);
        }
    }
    if (value->size() > kMaxLoggedValue) {
        out += "...";
    }
    return out;
}

}  // namespace

SettingsManager& SettingsManager::shared()
{
    // Allocated and never deleted, so it can still be used while other static objects are
    // destroyed at exit.
    static SettingsManager* const instance = new SettingsManager(UserDefaults::standard());
    return *instance;
}

SettingsManager::SettingsManager(std::shared_ptr<UserDefaults> defaults, std::optional<std::string> suiteName)
    : defaults_(std::move(defaults)), suiteName_(std::move(suiteName))
{
    // A suite named "work" lives in "work.ini" beside the defaults file. An unusable name leaves
    // suite_ empty, and the defaults are used instead.
    if (suiteName_ && isUsableSuiteName(*suiteName_)) {
        const auto folder = std::filesystem::path(defaults_->filePath()).parent_path();
        suite_ = std::make_shared<UserDefaults>((folder / (*suiteName_ + ".ini")).string());
    }
}

UserDefaults& SettingsManager::activeStore() const
{
    return suite_ ? *suite_ : *defaults_;
}

void SettingsManager::setValue(const std::optional<std::string>& value, SettingsKey key)
{
    activeStore().setValue(settingsKeyText(key), value);
}

void SettingsManager::setValueForRawKey(const std::optional<std::string>& value, std::string_view key)
{
    activeStore().setValue(key, value);
    if (key == kLocaleKey) {
        QorLog("多语言Set " + loggable(value), LogTag::settings, LogLevel::info);
    }
}

std::optional<std::string> SettingsManager::stringValue(SettingsKey key) const
{
    return activeStore().value(settingsKeyText(key));
}

std::optional<std::string> SettingsManager::stringValueForRawKey(std::string_view key) const
{
    if (key == kLocaleKey) {
        QorLog("多语言Get " + loggable(activeStore().value(key)), LogTag::settings, LogLevel::info);
    }
    return activeStore().value(key);
}
