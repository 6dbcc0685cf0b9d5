#pragma once

#include <string>
#include <string_view>
#include <vector>

// The application's configuration: where its services live and the keys it shares with them, the
// "corvina" object of the JSON file named by CORVINA_CONFIG, else
// $XDG_CONFIG_HOME/corvina/config.json. Nothing is built into the code: every default is empty and
// points at nothing, so a feature without its setting answers with a clear error.
struct AppConfig {
    std::string apiHost;              // "api_host": "host" or "host:port"
    std::string rsaModulus;           // "rsa_modulus": the backend's RSA public key, decimal digits
    std::string userStoreKeyPrefix;   // "user_store_key_prefix"
    std::string userStoreKeySuffix;   // "user_store_key_suffix"
    std::string appIdentifier;        // "app_identifier": reverse-DNS fallback identifier
    std::string crashReportDsn;       // "crash_report_dsn"
    std::string caFile;               // "ca_file": CA bundle; empty: the system's
    std::string resourceHost;         // "resource_host": "host" or "host:port" of downloadable resources

    struct Parsed {
        std::vector<std::string> problems;  // one line per unusable setting, never its value
        bool malformed = false;             // not JSON, or not an object: everything at defaults
    };

    static std::string path();
    // Pure: reads the "corvina" object of a file's text into `out`; unusable settings stay empty.
    static Parsed parse(std::string_view text, AppConfig& out);
    // Reads the file, logging one line for a missing or malformed file and one per unusable
    // setting (names only: the file holds keys).
    static AppConfig load();

    // "name", "name:port", "[v6]" and "[v6]:port" with a port of 1 to 65535.
    static bool isValidHost(std::string_view host);
    // "https://" + host + path.
    static std::string httpsUrl(const std::string& host, std::string_view path);
};
