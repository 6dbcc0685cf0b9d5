/*
 * Finds, reads and checks the application's JSON settings. load takes the file name from path,
 * passes the text to parse and logs what parse reports; parse itself touches neither files nor the
 * log. Each setting goes through readSetting, which stores a usable value or adds a problem line,
 * so one bad setting does not cost the others. Callers always get an AppConfig, with empty members
 * where nothing usable was found.
 */
#include "AppConfig.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <QStandardPaths>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "BoundedJson.h"
#include "FileLogger.h"

namespace {

using Check = bool (*)(std::string_view);

// True for empty text as well, but readSetting does not call a check on an empty value.
bool isDecimal(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void readSetting(const nlohmann::json& object, const char* member, Check valid, std::string& out,
                 std::vector<std::string>& problems)
{
    const auto it = object.find(member);
    // Absent or null is not a problem: `out` keeps its default.
    if (it == object.end() || it->is_null()) {
        return;
    }
    if (!it->is_string()) {
        problems.push_back(std::string("corvina.") + member + " is not a string");
        return;
    }
    const auto& text = it->get_ref<const std::string&>();
    // An empty string skips the check and counts as not set. The problem lines name the member and
    // leave out its value, because load logs them.
    if (valid != nullptr && !text.empty() && !valid(text)) {
        problems.push_back(std::string("corvina.") + member + " is not usable");
        return;
    }
    out = text;
}

}  // namespace

bool AppConfig::isValidHost(std::string_view host)
{
    // These characters would let QUrl accept more than a host: in "user@name" the part before the
    // @ would be read as user info, and in "name/x" the rest as a path.
    if (host.empty() || host.find_first_of("/?#@ \\") != std::string_view::npos) {
        return false;
    }
    // The scheme is added only so that QUrl can parse the text. port() is -1 when none is given,
    // so comparing with 0 refuses just an explicit port 0.
    const QUrl url(QStringLiteral("https://") + QString::fromUtf8(host.data(), static_cast<qsizetype>(host.size())),
                   QUrl::StrictMode);
    // QUrl takes "host:" for "host" with no port: a colon must be followed by one.
    return url.isValid() && !url.host().isEmpty() && url.port() != 0 && url.path().isEmpty() && !host.ends_with(':');
}

std::string AppConfig::httpsUrl(const std::string& host, std::string_view path)
{
    return "https://" + host + std::string(path);
}

std::string AppConfig::path()
{
    const char* explicitPath = std::getenv("CORVINA_CONFIG");
    // A variable that is set but empty counts as not set.
    if (explicitPath != nullptr && *explicitPath != '\0') {
        return explicitPath;
    }
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString() +
           "/corvina/config.json";
}

AppConfig::Parsed AppConfig::parse(std::string_view text, AppConfig& out)
{
    // Reset first, so nothing of an earlier configuration survives an early return.
    out = AppConfig{};
    Parsed parsed;
    // No exceptions: the parser's message quotes the text near the error, which may be a key.
    const auto root = BoundedJson::parse(text);
    if (root.is_discarded() || !root.is_object()) {
        parsed.malformed = true;
        return parsed;
    }
    const auto corvina = root.find("corvina");
    // A valid file without the "corvina" object is not malformed; it simply leaves the defaults.
    if (corvina == root.end()) {
        return parsed;
    }
    if (!corvina->is_object()) {
        parsed.malformed = true;
        return parsed;
    }
    auto& problems = parsed.problems;
    // Hosts and the modulus have a check of their own; a null check means that any string is
    // taken.
    readSetting(*corvina, "api_host", isValidHost, out.apiHost, problems);
    readSetting(*corvina, "rsa_modulus", isDecimal, out.rsaModulus, problems);
    readSetting(*corvina, "user_store_key_prefix", nullptr, out.userStoreKeyPrefix, problems);
    readSetting(*corvina, "user_store_key_suffix", nullptr, out.userStoreKeySuffix, problems);
    readSetting(*corvina, "app_identifier", nullptr, out.appIdentifier, problems);
    readSetting(*corvina, "crash_report_dsn", nullptr, out.crashReportDsn, problems);
    readSetting(*corvina, "ca_file", nullptr, out.caFile, problems);
    readSetting(*corvina, "resource_host", isValidHost, out.resourceHost, problems);
    return parsed;
}

AppConfig AppConfig::load()
{
    const std::string file = path();
    std::ifstream in(file, std::ios::binary);
    AppConfig config;
    if (!in) {
        QorLog("⚠️ 未找到配置文件: " + file + ", 服务未配置", LogTag::app, LogLevel::warning);
        return config;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const Parsed parsed = parse(text.str(), config);
    // parse has already left `config` at its defaults here, so it can be returned as it is.
    if (parsed.malformed) {
        QorLog("❌ 配置文件格式错误: " + file + ", 使用默认配置", LogTag::app, LogLevel::error);
        return config;
    }
    for (const auto& problem : parsed.problems) {
        QorLog("❌ 配置项无效: " + file + ": " + problem, LogTag::app, LogLevel::error);
    }
    return config;
}
