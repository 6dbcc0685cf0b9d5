/*
 * Turns optional stored texts into a number or a flag; absent or malformed text gives a defined
 * result instead of an error.
 */
#include "SettingsValueReader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <charconv>

namespace {

std::string trimmedLower(const std::string& text)
{
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
    // The backward search stops at begin, so a text of white space alone gives an empty range.
    auto end = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), isSpace).base();
    std::string out(begin, end);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

double SettingsValueReader::syncTimeDelay(const std::optional<std::string>& value)
{
    // The whole text must be a number (" 25" and "25s" are not), read the same whatever the
    // process's locale.
    const std::string text = value.value_or("0");
    double number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // NaN has to be caught here because clamp's comparisons would let it through. "inf" parses and
    // becomes 1000, while "1e999" is out of range and gives 0.
    if (ec != std::errc() || end != text.data() + text.size() || std::isnan(number)) {
        return 0;
    }
    return std::clamp(number, 0.0, 1000.0);
}

bool SettingsValueReader::isStandbyOn(const std::optional<std::string>& value)
{
    if (!value) {
        return false;
    }
    const std::string text = trimmedLower(*value);
    return text == "on" || text == "true" || text == "1";
}

bool SettingsValueReader::startsMuted(const std::optional<std::string>& value)
{
    // An absent value differs from "off" and so means muted, as does "OFF".
    return value != std::optional<std::string>("off");
}
