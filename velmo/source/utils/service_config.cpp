/*
 * Reads the service hosts and keys from a JSON file, checks each one and keeps the result as one
 * process-wide configuration. LoadServiceConfig finds the path, parses the text, logs the problems
 * and hands the outcome to SetServiceConfig; GetServiceConfig gives out copies. A setting that
 * fails its check stays empty while the others still apply. Hosts are checked at parse time, and
 * ServiceUrl later joins them into a URL without checking again.
 */
#include "source/utils/service_config.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "BoundedJson.h"
#include "common/net/http_client.h"
#include "common/uvw2/logger.h"
#include "source/utils/base64.h"

namespace orrin::core {

namespace {

// Guards g_config: shared for the copy in GetServiceConfig, exclusive for the replacement in
// SetServiceConfig.
std::shared_mutex g_mutex;
ServiceConfig g_config;

constexpr size_t kAnswerKeyBytes = 16;

// Leaves out '/', '?', '@', '#' and spaces, which would change the meaning of the URL that
// ServiceUrl builds from the host.
bool IsHostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool IsValidPort(std::string_view digits)
{
    // At most five digits keeps value at or below 99999, so the sum cannot overflow; "70000" gets
    // through the loop and fails the range test.
    if (digits.empty() || digits.size() > 5) {
        return false;
    }
    uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// Position of the ':' that starts the port, npos without one.
size_t PortSeparator(std::string_view host)
{
    // Colons inside the brackets belong to the IPv6 address, and only one directly after ']'
    // starts a port: "[::1]:8443" gives 5, "[::1]" gives npos.
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        return close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':' ? close + 1
                                                                                                  : std::string_view::npos;
    }
    return host.find(':');
}

// A string member: absent gives "" and no problem; present and not a usable string is a problem.
void ReadText(const nlohmann::json& object, const char* member, const char* name, std::string* out,
              std::vector<std::string>* problems, bool (*valid)(std::string_view))
{
    // Null and the empty string count as absent. *out is written only after the last check, so a
    // refused setting keeps its default, and the problem line carries the setting's name but not
    // its value, which may be a key.
    const auto it = object.find(member);
    if (it == object.end() || it->is_null()) {
        return;
    }
    if (!it->is_string()) {
        problems->push_back(std::string(name) + " is not a string");
        return;
    }
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty()) {
        return;
    }
    if (valid != nullptr && !valid(text)) {
        problems->push_back(std::string(name) + " is not usable");
        return;
    }
    *out = text;
}

void ReadHosts(const nlohmann::json& velmo, const char* member, const char* domestic_name, const char* oversea_name,
               RegionHosts* hosts, std::vector<std::string>* problems)
{
    const auto it = velmo.find(member);
    if (it == velmo.end() || it->is_null()) {
        return;
    }
    if (!it->is_object()) {
        problems->push_back(std::string("velmo.") + member + " is not an object");
        return;
    }
    ReadText(*it, "domestic", domestic_name, &hosts->domestic, problems, IsValidServiceHost);
    ReadText(*it, "oversea", oversea_name, &hosts->oversea, problems, IsValidServiceHost);
}

bool IsAnswerKey(std::string_view text)
{
    // Exactly the canonical encoding of 16 bytes: a key cut or padded by a copy mistake is refused
    // here instead of failing every answer later.
    const std::string raw = Base64::Decode(text);
    return raw.size() == kAnswerKeyBytes && Base64::Encode(raw) == text;
}

// Accepts printable ASCII without the space, so a stray line feed or blank copied along with the
// key is refused. Bytes above 0x7F fail whether char is signed or not: they are either negative or
// too large.
bool IsSignKey(std::string_view text)
{
    for (const char c : text) {
        if (c < 0x21 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string NotConfiguredMessage(const char* setting_name)
{
    return std::string("service not configured: ") + setting_name;
}

bool IsValidServiceHost(std::string_view host)
{
    if (host.empty()) {
        return false;
    }
    const size_t colon = PortSeparator(host);
    // Without a port colon is npos, and substr then yields the whole host. An unbracketed
    // "fe80::1" is split at its first colon and fails as a port, since ":1" is not all digits.
    std::string_view name = host.substr(0, colon);
    if (colon != std::string_view::npos && !IsValidPort(host.substr(colon + 1))) {
        return false;
    }
    // A valid bracketed name has something between the brackets and ends in ']', so "[]", "[::1"
    // and "[::1]x" are refused.
    if (!name.empty() && name.front() == '[') {
        if (name.size() < 3 || name.back() != ']') {
            return false;
        }
        for (const char c : name.substr(1, name.size() - 2)) {
            const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex && c != ':' && c != '.') {
                return false;
            }
        }
        return true;
    }
    // 253 characters is the longest DNS name in text form.
    if (name.empty() || name.size() > 253) {
        return false;
    }
    for (const char c : name) {
        if (!IsHostChar(c)) {
            return false;
        }
    }
    return true;
}

std::string ServiceUrl(const std::string& host, std::string_view path)
{
    std::string url = "https://" + host;
    if (PortSeparator(host) == std::string::npos) {
        url += ":443";
    }
    url += path;
    return url;
}

ParsedServiceConfig ParseServiceConfig(std::string_view text)
{
    ParsedServiceConfig out;
    std::string error;
    const nlohmann::json root = BoundedJson::parse(text, &error);
    if (root.is_discarded()) {
        // The parser's message quotes the text near the error, which may be a key: none of it.
        out.problems.push_back(error == BoundedJson::depthError() ? "the file is " + error : "the file is not JSON");
        return out;
    }
    if (!root.is_object()) {
        out.problems.push_back("the file is not a JSON object");
        return out;
    }
    const auto velmo = root.find("velmo");
    if (velmo == root.end()) {
        return out;
    }
    // Unlike a null member inside it, a null "velmo" is reported as a problem.
    if (!velmo->is_object()) {
        out.problems.push_back("velmo is not an object");
        return out;
    }
    auto& config = out.config;
    auto* problems = &out.problems;
    ReadHosts(*velmo, "device_access", setting::kDeviceAccessDomestic, setting::kDeviceAccessOversea,
              &config.device_access, problems);
    ReadHosts(*velmo, "http_dns", setting::kHttpDnsDomestic, setting::kHttpDnsOversea, &config.http_dns, problems);
    ReadHosts(*velmo, "event_report", setting::kEventReportDomestic, setting::kEventReportOversea,
              &config.event_report, problems);
    ReadText(*velmo, "ip_region", setting::kIpRegion, &config.ip_region, problems, IsValidServiceHost);
    ReadText(*velmo, "answer_key", setting::kAnswerKey, &config.answer_key, problems, IsAnswerKey);
    ReadText(*velmo, "sign_key", setting::kSignKey, &config.sign_key, problems, IsSignKey);
    // No check beyond being a string: whether the file exists is not tested here.
    ReadText(*velmo, "ca_file", setting::kCaFile, &config.ca_file, problems, nullptr);
    return out;
}

std::string ServiceConfigPath()
{
    const char* explicit_path = std::getenv("CORVINA_CONFIG");
    if (explicit_path != nullptr && *explicit_path != '\0') {
        return explicit_path;
    }
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG specification asks, and HOME is tried
    // next.
    if (xdg != nullptr && *xdg == '/') {
        return std::string(xdg) + "/corvina/config.json";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return std::string(home) + "/.config/corvina/config.json";
    }
    // LoadServiceConfig treats the empty path as a missing file.
    return std::string();
}

bool LoadServiceConfig()
{
    const std::string path = ServiceConfigPath();
    std::ifstream in(path, std::ios::binary);
    if (path.empty() || !in) {
        LOG_WARN << "no configuration file at \"" << path << "\": services are not configured";
        // Replaces whatever was set before, so a failed load does not leave old hosts or keys in
        // force.
        SetServiceConfig(ServiceConfig{});
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = ParseServiceConfig(text.str());
    for (const auto& problem : parsed.problems) {
        LOG_ERROR << "configuration \"" << path << "\": " << problem;
    }
    const auto& c = parsed.config;
    // Hosts are logged in full, but the two keys only as set or unset; keep it so when adding a
    // secret setting.
    LOG_INFO << "configuration \"" << path << "\": device_access " << c.device_access.domestic << " / "
             << c.device_access.oversea << ", http_dns " << c.http_dns.domestic << " / " << c.http_dns.oversea
             << ", ip_region " << c.ip_region << ", event_report " << c.event_report.domestic << " / "
             << c.event_report.oversea << ", answer_key " << (c.answer_key.empty() ? "unset" : "set")
             << ", sign_key " << (c.sign_key.empty() ? "unset" : "set") << ", ca_file "
             << (c.ca_file.empty() ? "(system)" : c.ca_file);
    // Applied even when there were problems, so a false result can still mean that some services
    // are configured.
    SetServiceConfig(parsed.config);
    return parsed.problems.empty();
}

void SetServiceConfig(const ServiceConfig& config)
{
    {
        std::unique_lock<std::shared_mutex> lock(g_mutex);
        g_config = config;
    }
    // Runs after the lock is released, so g_mutex is not held during a call into the HTTP client.
    net::HttpClient::SetDefaultCaFile(config.ca_file);
}

// Returns a copy, so a caller can keep references into it while another thread replaces the
// configuration.
ServiceConfig GetServiceConfig()
{
    std::shared_lock<std::shared_mutex> lock(g_mutex);
    return g_config;
}

}  // namespace orrin::core
