#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

// Turns a stored crash report (CrashCapture's format, read back from a file) into the event the
// crash-report service ingests, and wraps an event into an envelope.
class CrashEventBuilder {
public:
    // The event: event_id, timestamp, platform "native", level "fatal", release, environment,
    // tags, user, breadcrumbs, the exception with its stack (outermost frame first, as the
    // service wants it) and the debug images with code and debug ids. nullopt, with the reason,
    // for a report that is not of that format.
    static std::optional<nlohmann::json> event(const nlohmann::json& report, std::string* error);
    // Envelope header line, item header line, the event: each ended by a newline.
    static std::string envelope(const nlohmann::json& event, const std::string& dsn, const std::string& sentAt);
    // The debug id the service derives from a GNU build id: its first 16 bytes (zero-padded) as
    // a little-endian GUID. "" for text that is not an even number of hex digits.
    static std::string debugId(const std::string& codeId);
};

}  // namespace platform
