/*
 * Answers questions about the application from its manifest, and about the computer from text
 * files of the Linux system and uname(2). Small helpers read, trim, split and parse; they signal
 * bad input with none, and the public methods turn that into their own fallback. The system files
 * are reached through path(), but the processor architecture comes from the running kernel
 * whatever the root is.
 */
#include "DeviceInfoManager.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/utsname.h>

namespace {

std::optional<std::string> readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // Read to the end of the stream instead of by size, since files under /proc and /sys report no
    // useful length.
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    // Blank text must leave here: substr() would throw on a start of npos.
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Splits without copying, so the pieces are valid only while the text behind them lives. Empty
// pieces are dropped: "12..4" gives "12" and "4".
std::vector<std::string_view> pieces(std::string_view text, char separator)
{
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= text.size()) {
        // With no separator left, the end becomes the text's size and the next start passes it,
        // which ends the loop.
        const size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) {
            out.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

// An optional sign and decimal digits only, within 64 bits.
std::optional<int64_t> parseInteger(std::string_view text)
{
    // from_chars takes a minus but no plus, so the plus is removed here. "+-5" is refused, as it
    // would otherwise read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Stopping early means a stray character, as in "12a"; a value beyond 64 bits shows in the
    // error code.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "aa:bb:cc:dd:ee:ff" in lower case from the kernel's text; none for an empty or malformed one.
std::optional<std::string> normalisedAddress(const std::optional<std::string>& raw)
{
    if (!raw) {
        return std::nullopt;
    }
    const std::string text = trimmed(*raw);
    const auto bytes = pieces(text, ':');
    // pieces() drops empty groups, so comparing with the colons finds them: "aa::bb" has two
    // colons but only two pieces, where three are needed.
    if (bytes.empty() || bytes.size() != static_cast<size_t>(std::count(text.begin(), text.end(), ':') + 1)) {
        return std::nullopt;
    }
    std::string out;
    for (const auto byte : bytes) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(byte.data(), byte.data() + byte.size(), value, 16);
        if (byte.size() > 2 || ec != std::errc() || end != byte.data() + byte.size()) {
            return std::nullopt;
        }
        // Padding to two digits gives one spelling per address: "A:1" becomes "0a:01".
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", value);
        out += out.empty() ? "" : ":";
        out += hex;
    }
    // All zeros is what virtual and unconfigured interfaces report: no identity at all.
    if (out.find_first_not_of("0:") == std::string::npos) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::string DeviceInfoManager::appVersion() const
{
    return AppInfo::load(sources_.appInfoPath).version.value_or("1.0.0");
}

std::string DeviceInfoManager::buildNumber() const
{
    return AppInfo::load(sources_.appInfoPath).build.value_or("1");
}

std::optional<std::string> DeviceInfoManager::bundleIdentifier() const
{
    return AppInfo::load(sources_.appInfoPath).identifier;
}

std::string DeviceInfoManager::formatVersion(std::string_view version)
{
    const auto parts = pieces(version, '.');
    if (parts.size() != 4) {
        return {};
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto value = parseInteger(parts[i]);
        // A piece that is no number is skipped while the rest still count: "1.2.beta.4" gives
        // "100204".
        if (!value) {
            continue;
        }
        if (i == 0) {
            // The digit is appended, not prepended: 1 gives "10", so every major has two digits.
            out += std::to_string(*value) + (*value > 9 ? "" : "0");
        } else {
            // Room for the longest 64-bit value, 20 characters with its sign, and the closing NUL.
            char text[24];
            std::snprintf(text, sizeof text, "%02" PRId64, *value);
            out += text;
        }
    }
    return out;
}

std::string DeviceInfoManager::osVersion() const
{
    int numbers[3] = {0, 0, 0};
    std::istringstream lines(readText(path("/etc/os-release")).value_or(""));
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("VERSION_ID=")) {
            continue;
        }
        // 11 is the length of "VERSION_ID=". Matching quotes around the value are taken off next.
        std::string value = trimmed(std::string_view(line).substr(11));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        const auto parts = pieces(value, '.');
        // Parts that are absent keep their 0, and leading zeros are lost: "22.04" gives "22.4.0".
        for (size_t i = 0; i < std::min<size_t>(3, parts.size()); ++i) {
            const auto n = parseInteger(parts[i]);
            numbers[i] = n && *n >= 0 && *n <= INT32_MAX ? static_cast<int>(*n) : 0;
        }
    }
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);
}

std::optional<std::string> DeviceInfoManager::macAddress() const
{
    const std::string net = path("/sys/class/net/");
    // The interface of the default route (destination 00000000) is the one the computer uses.
    std::istringstream routes(readText(path("/proc/net/route")).value_or(""));
    std::string line;
    std::getline(routes, line);  // header
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string interface, destination;
        // The name becomes part of a path, so one holding a slash, or being "." or "..", is passed
        // over.
        if (fields >> interface >> destination && destination == "00000000" &&
            interface.find('/') == std::string::npos && interface != "." && interface != "..") {
            // A default route whose interface has no usable address does not end the search; the
            // next route is tried.
            if (auto address = normalisedAddress(readText(net + interface + "/address"))) {
                return address;
            }
        }
    }
    // Else the physical Ethernet interfaces (a device behind them, link type 1), the last by name.
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(net, ec)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so sorting keeps the answer the same from call to call. The
    // order is by character: "eth10" comes before "eth2".
    std::sort(names.begin(), names.end());
    std::optional<std::string> result;
    for (const auto& name : names) {
        const std::string folder = net + name;
        if (!std::filesystem::exists(folder + "/device", ec) || trimmed(readText(folder + "/type").value_or("")) != "1") {
            continue;
        }
        // A later match replaces an earlier one, but an interface without a usable address leaves
        // the earlier result standing.
        if (auto address = normalisedAddress(readText(folder + "/address"))) {
            result = std::move(address);
        }
    }
    return result;
}

std::optional<std::string> DeviceInfoManager::serialNumber() const
{
    // Linux normally lets only root read this file, so an ordinary user usually gets none.
    const std::string serial = trimmed(readText(path("/sys/class/dmi/id/product_serial")).value_or(""));
    return serial.empty() ? std::nullopt : std::optional(serial);
}

std::string DeviceInfoManager::cpuArchitecture()
{
    struct utsname name {};
    if (::uname(&name) != 0 || name.machine[0] == '\0') {
        return "unknown";
    }
    return name.machine;
}
