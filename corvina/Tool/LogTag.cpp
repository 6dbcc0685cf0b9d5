/*
 * Converts log tags to their printed text and back. Both directions read one table indexed by the
 * enumerator's number, so its order must follow LogTag's declaration.
 */
#include "LogTag.h"

std::string_view logTagValue(LogTag tag)
{
    static constexpr std::array<std::string_view, kAllLogTags.size()> kValues = {
        "APP", "NET", "WEB", "NATIVE", "VIDEO", "WINDOW", "FILE", "SETTINGS", "UPLOAD", "DOWNLOAD", "OBS", "PERF", "UI",
    };
    return kValues[static_cast<size_t>(tag)];
}

std::optional<LogTag> logTagFromValue(std::string_view value)
{
    for (const LogTag tag : kAllLogTags) {
        if (logTagValue(tag) == value) {
            return tag;
        }
    }
    return std::nullopt;
}
