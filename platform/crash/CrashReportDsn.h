#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The address of a crash-report project: "https://<public key>@<host>[:port][/<path>]/<project id>".
// Reports go to the ingest address derived from it, authenticated with the public key.
struct CrashReportDsn {
    std::string publicKey;
    std::string host;        // "host" or "host:port"
    std::string pathPrefix;  // "" or "/path" in front of "/api/..."
    std::string projectId;   // decimal digits

    // nullopt for anything but an https address with a key, a host and a numeric project id
    // (a secret key after the public one is accepted and never used).
    static std::optional<CrashReportDsn> parse(std::string_view text);
    // "https://<host><prefix>/api/<project>/envelope/".
    std::string envelopeUrl() const;
    // The value of the ingest's authentication header for a client named `client`.
    std::string authHeader(const std::string& client) const;
};

}  // namespace platform
