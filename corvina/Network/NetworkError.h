#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The failure of an API request, with the text shown to the user.
struct NetworkError {
    enum class Kind { networkError, serverError, apiError, decodingError, invalidResponse, noData, unknown };

    Kind kind = Kind::unknown;
    int64_t code = 0;                    // serverError: the status or code; apiError: the code
    std::optional<std::string> message;  // serverError, apiError
    std::string underlying;              // networkError, decodingError: the cause's description
    std::optional<std::string> body;     // decodingError: the body as received

    static NetworkError network(std::string description);
    static NetworkError server(int64_t code, std::optional<std::string> message);
    static NetworkError api(int64_t code, std::optional<std::string> message);
    static NetworkError decoding(std::string description, std::optional<std::string> body);
    static NetworkError of(Kind kind);

    std::string errorDescription() const;
};
