#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// What the API client needs to send one backend endpoint. The address is split from the host so
// that the host stays configuration: the full URL is "https://" + host + "/api" + path().
class QorAPIEndpoint {
public:
    using Value = std::variant<std::string, int64_t>;
    using Parameters = std::vector<std::pair<std::string, Value>>;
    using Headers = std::vector<std::pair<std::string, std::string>>;

    virtual ~QorAPIEndpoint() = default;
    // Below the API base; may carry a query of its own.
    virtual std::string path() const = 0;
    virtual std::string method() const = 0;
    // Built anew on each call.
    virtual Parameters parameters() const = 0;
    // Whether the parameters travel in the query string (the only encoding the backend takes).
    virtual bool parametersInQuery() const { return true; }
    virtual Headers headers() const = 0;
    // Whether a server failure may be sent again: only for requests that store nothing.
    virtual bool retryable() const = 0;
    // The names whose values are secrets, masked wherever the request is logged.
    virtual std::vector<std::string> secretParameters() const { return {}; }
};
