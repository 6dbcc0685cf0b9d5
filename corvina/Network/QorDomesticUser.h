#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The signed-in user's account record, as the web page hands it over at sign-in and as the
// encrypted user store keeps it.
struct QorDomesticUser {
    std::optional<std::string> uname;
    std::optional<std::string> uid;
    std::optional<std::string> portrait;
    std::optional<std::string> phone;
    std::optional<std::string> token;
    std::optional<int64_t> status;
    std::optional<std::string> email;
    std::optional<int64_t> channelId;
    std::optional<int64_t> pchannelId;
    std::optional<int64_t> invalidStatus;
    std::string bindLoginEmail;          // never read nor written
    std::optional<std::string> pltUid;   // client-side only, never coded

    // Standard rules: "uid" and "token" required texts; the rest optional, null as absent, a value
    // of another type fails the record. Throws strictjson::DecodeError (its text names the key only).
    static QorDomesticUser fromJson(const nlohmann::json& json);
    // Leaves `error` (when given) with the reason; none on failure.
    static std::optional<QorDomesticUser> decode(const nlohmann::json& json, std::string* error = nullptr);
    // "uid" and "token" always (null when none), the others only when present.
    nlohmann::json toJson() const;

    bool operator==(const QorDomesticUser&) const = default;
};
