#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

class NotificationCenter;

// The aspect-ratio command of the application menu: one notification "aspectRatioCommand" that
// every device window observes.
class CommandProcessor {
public:
    enum class AspectRatio { portrait_9_16, portrait_3_4, square, landscape_4_3, landscape_16_9, landscape_21_9 };
    static constexpr const char* kAspectRatioCommand = "aspectRatioCommand";

    // In menu order.
    static const std::array<AspectRatio, 6>& allAspectRatios();
    static std::string_view rawValue(AspectRatio ratio);
    // Exact match of the raw value ("9:16" ...), none otherwise.
    static std::optional<AspectRatio> aspectRatio(std::string_view raw);
    // Width ÷ height.
    static double value(AspectRatio ratio);

    // User info {"aspectRatio": width ÷ height, "deviceID": id}; an id of 0 or less means every
    // device window.
    static void postAspectRatioCommand(AspectRatio ratio, int deviceID, NotificationCenter& center);
};
