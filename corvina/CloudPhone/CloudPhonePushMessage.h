#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

// A notification the device pushes: a JSON object whose integer "type" says what happens on the
// device and whose text "desc" describes it. A member that is missing, of another JSON type or
// (for "type") beyond a 64-bit integer counts as absent; any other member is ignored.
struct CloudPhonePushMessage {
    // The device restarts, so the session ends.
    static constexpr int64_t kRestarting = 6;
    // The device's system is still starting.
    static constexpr int64_t kInitializing = 11;

    enum class Fault {
        empty,      // no text, or an empty one
        notJson,    // not JSON, or nested beyond the shared limit (`reason` says which)
        notObject,  // JSON, but not an object
    };
    struct Error {
        Fault fault = Fault::empty;
        std::string reason;  // for notJson: the parser's reason, never the text itself
    };
    using Result = std::variant<CloudPhonePushMessage, Error>;

    static Result parse(const std::optional<std::string>& text);

    std::optional<int64_t> type;
    std::optional<std::string> description;
};
