/*
 * Splits the text of a DSN into its parts and builds the ingest URL and the authentication header
 * from them. parse() cuts the text from left to right as string views, copies the pieces into the
 * struct and checks them together before returning it. The two builders join the stored strings
 * without escaping, so they rely on the character checks made in parse().
 */
#include "CrashReportDsn.h"

#include <algorithm>
#include <cctype>

namespace platform {

namespace {

// False for empty text, where std::all_of alone would be true; this refuses an empty key, port,
// host name or project id. The cast to unsigned char matters because the cctype functions are
// undefined for negative values.
template <typename Test>
bool allOf(std::string_view text, Test test)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [&test](char c) { return test(static_cast<unsigned char>(c)); });
}

bool isKeyChar(int c) { return std::isalnum(c) != 0 || c == '-' || c == '_'; }

bool validHost(std::string_view host)
{
    std::string_view name = host;
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos && host.front() != '[') {
        const auto port = host.substr(colon + 1);
        // The length is checked before std::stoi, which throws on numbers beyond int; five digits
        // reach at most 99999.
        if (!allOf(port, [](int c) { return std::isdigit(c) != 0; }) || port.size() > 5 || std::stoi(std::string(port)) == 0 ||
            std::stoi(std::string(port)) > 65535) {
            return false;
        }
        name = host.substr(0, colon);
    }
    return allOf(name, [](int c) { return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '[' || c == ']' || c == ':'; });
}

}  // namespace

std::optional<CrashReportDsn> CrashReportDsn::parse(std::string_view text)
{
    constexpr std::string_view scheme = "https://";
    if (text.substr(0, scheme.size()) != scheme) {
        return std::nullopt;
    }
    text.remove_prefix(scheme.size());
    const auto at = text.find('@');
    const auto slash = text.find('/');
    // An '@' after the first slash belongs to the path, so such an address has no key.
    if (at == std::string_view::npos || slash == std::string_view::npos || at > slash) {
        return std::nullopt;
    }
    CrashReportDsn dsn;
    std::string_view credentials = text.substr(0, at);
    credentials = credentials.substr(0, credentials.find(':'));  // a legacy secret is not used
    dsn.publicKey = credentials;
    dsn.host = text.substr(at + 1, slash - at - 1);
    std::string_view path = text.substr(slash);  // "/[prefix/]project"
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const auto last = path.rfind('/');
    // "/a/b/42" gives the prefix "/a/b" and the id "42"; "/42" gives an empty prefix. A bare "/"
    // leaves an empty id, which the digit check refuses.
    dsn.pathPrefix = path.substr(0, last);
    dsn.projectId = path.substr(last + 1);
    const bool digits = allOf(dsn.projectId, [](int c) { return std::isdigit(c) != 0; });
    const bool prefixOk = dsn.pathPrefix.empty() ||
                          allOf(dsn.pathPrefix, [](int c) { return std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.'; });
    if (!allOf(dsn.publicKey, isKeyChar) || !validHost(dsn.host) || !digits || !prefixOk) {
        return std::nullopt;
    }
    return dsn;
}

std::string CrashReportDsn::envelopeUrl() const
{
    return "https://" + host + pathPrefix + "/api/" + projectId + "/envelope/";
}

std::string CrashReportDsn::authHeader(const std::string& client) const
{
    return "Sentry sentry_version=7, sentry_client=" + client + ", sentry_key=" + publicKey;
}

}  // namespace platform
