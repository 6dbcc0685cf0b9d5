/*
 * Turns the system's interface languages into a filtered tag list, and reads a language and a
 * region code from its first entry only. Both codes come from the same splitter, which accepts BCP
 * 47 tags and POSIX locale names, and are checked by the length and kind of their characters, not
 * against a list of known codes.
 */
#include "PreferredLanguages.h"

#include <algorithm>
#include <cctype>

#include <QLocale>

namespace {

// Splits at '-' and '_': "zh-Hant-TW" gives "zh", "Hant", "TW", and "de_DE.UTF-8" gives "de",
// "DE". The result has at least one element, empty for an empty tag, so front() on it is valid.
std::vector<std::string> subtags(const std::string& tag)
{
    std::vector<std::string> parts;
    std::string part;
    for (const char c : tag) {
        if (c == '-' || c == '_' || c == '.' || c == '@') {
            parts.push_back(part);
            part.clear();
            if (c == '.' || c == '@') {
                // "de_DE.UTF-8", "sr_RS@latin": what follows is no subtag.
                return parts;
            }
        } else {
            part.push_back(c);
        }
    }
    parts.push_back(part);
    return parts;
}

bool allOf(const std::string& text, int (*pred)(int))
{
    // all_of is true for an empty range, hence the separate test. The character goes through
    // unsigned char because the cctype functions are undefined for negative values other than EOF.
    return !text.empty() && std::all_of(text.begin(), text.end(), [pred](unsigned char c) { return pred(c) != 0; });
}

bool isLanguageSubtag(const std::string& s)
{
    return s.size() >= 2 && s.size() <= 3 && allOf(s, std::isalpha);
}

bool isNoLanguage(const std::string& tag)
{
    return tag == "C" || tag == "POSIX" || tag.empty();
}

}  // namespace

std::vector<std::string> PreferredLanguages::system()
{
    std::vector<std::string> tags;
    for (const QString& tag : QLocale::system().uiLanguages()) {
        tags.push_back(tag.toStdString());
    }
    return fromUiLanguages(tags);
}

std::vector<std::string> PreferredLanguages::fromUiLanguages(const std::vector<std::string>& tags)
{
    std::vector<std::string> out;
    for (const std::string& tag : tags) {
        if (!isNoLanguage(tag)) {
            out.push_back(tag);
        }
    }
    return out;
}

std::string PreferredLanguages::preferredLanguageCode(const std::vector<std::string>& languages)
{
    if (languages.empty()) {
        return "en";
    }
    std::string code = subtags(languages.front()).front();
    // Rejects first subtags that aren't two or three letters, such as the "C" of "C.UTF-8".
    if (!isLanguageSubtag(code)) {
        return "en";
    }
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
    return code;
}

std::optional<std::string> PreferredLanguages::preferredRegionCode(const std::vector<std::string>& languages)
{
    if (languages.empty()) {
        return std::nullopt;
    }
    const auto parts = subtags(languages.front());
    // Starts after the language. Only a script at index 1 lets the loop go on, so the region is
    // sought at index 1, or at 2 behind a script.
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        if (p.size() == 4 && allOf(p, std::isalpha) && i == 1) {
            continue;  // script ("Hant")
        }
        if (p.size() == 2 && allOf(p, std::isalpha)) {
            std::string region = p;
            std::transform(region.begin(), region.end(), region.begin(),
                           [](unsigned char c) { return std::toupper(c); });
            return region;
        }
        if (p.size() == 3 && allOf(p, std::isdigit)) {
            return p;  // UN M.49 area ("419")
        }
        // Another kind of subtag ends the search: "de-1996" has no region.
        return std::nullopt;
    }
    return std::nullopt;
}
