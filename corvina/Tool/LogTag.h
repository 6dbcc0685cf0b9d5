#pragma once

#include <array>
#include <optional>
#include <string_view>

// The area of the application a log line comes from; a line shows the tag's value.
enum class LogTag {
    app,
    network,
    web,
    native,
    video,
    window,
    file,
    settings,
    upload,
    download,
    obs,
    performance,
    ui,
};

inline constexpr std::array<LogTag, 13> kAllLogTags = {
    LogTag::app,    LogTag::network, LogTag::web,      LogTag::native, LogTag::video,       LogTag::window, LogTag::file,
    LogTag::settings, LogTag::upload, LogTag::download, LogTag::obs,  LogTag::performance, LogTag::ui,
};

// "APP", "NET", "WEB", ...
std::string_view logTagValue(LogTag tag);
// The tag whose value is exactly `value` (case-sensitive); any other text gives none.
std::optional<LogTag> logTagFromValue(std::string_view value);
