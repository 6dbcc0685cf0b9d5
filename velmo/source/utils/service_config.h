#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orrin::core {

// A host of one service for each endpoint set.
struct RegionHosts {
    std::string domestic;
    std::string oversea;

    const std::string& For(bool is_oversea) const { return is_oversea ? oversea : domestic; }
};

// Where the library's services live and the keys they share with us: the "velmo" object of the
// configuration file. Every default points at nothing, so a service that is not configured
// answers with an error naming the missing setting and sends nothing.
struct ServiceConfig {
    RegionHosts device_access;  // "host" or "host:port"
    RegionHosts http_dns;
    std::string ip_region;
    RegionHosts event_report;
    std::string answer_key;  // Base64 of the 16-byte AES-128 key of device-access answers
    std::string sign_key;    // HMAC-SHA256 key of HTTP DNS requests
    std::string ca_file;     // CA bundle of every HTTPS request; empty: the system's
};

// Setting names as written in the configuration file, for messages and log lines.
namespace setting {
inline constexpr const char* kDeviceAccessDomestic = "velmo.device_access.domestic";
inline constexpr const char* kDeviceAccessOversea = "velmo.device_access.oversea";
inline constexpr const char* kHttpDnsDomestic = "velmo.http_dns.domestic";
inline constexpr const char* kHttpDnsOversea = "velmo.http_dns.oversea";
inline constexpr const char* kIpRegion = "velmo.ip_region";
inline constexpr const char* kEventReportDomestic = "velmo.event_report.domestic";
inline constexpr const char* kEventReportOversea = "velmo.event_report.oversea";
inline constexpr const char* kAnswerKey = "velmo.answer_key";
inline constexpr const char* kSignKey = "velmo.sign_key";
inline constexpr const char* kCaFile = "velmo.ca_file";
}  // namespace setting

// The message a service answers with when a setting it needs is empty.
std::string NotConfiguredMessage(const char* setting_name);

struct ParsedServiceConfig {
    ServiceConfig config;
    // One line per setting that was present but unusable (it is left empty); never a value.
    std::vector<std::string> problems;
};

// The "velmo" object of a configuration file's text. No "velmo" object gives the defaults.
// Pure, and never logs: the text holds the keys.
ParsedServiceConfig ParseServiceConfig(std::string_view text);

// The configuration file's path: CORVINA_CONFIG, else $XDG_CONFIG_HOME/corvina/config.json, else
// ~/.config/corvina/config.json.
std::string ServiceConfigPath();

// Reads the configuration file (called once at library start-up, before the HTTP client is made,
// which takes the CA bundle from here) and applies it. A missing or unreadable file leaves every
// service unconfigured. True when the file was read and every setting in it was usable.
bool LoadServiceConfig();

// Replaces the configuration (tests, and LoadServiceConfig). The CA bundle applies to HTTP
// clients made afterwards.
void SetServiceConfig(const ServiceConfig& config);
ServiceConfig GetServiceConfig();

// True for "name", "name:port", "[v6]" and "[v6]:port" with a port of 1 to 65535.
bool IsValidServiceHost(std::string_view host);
// "https://" + host + path; ":443" is added only when the host names no port.
std::string ServiceUrl(const std::string& host, std::string_view path);

}  // namespace orrin::core
