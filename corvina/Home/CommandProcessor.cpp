/*
 * Translates aspect ratios between enum, text and number through one constant table, and posts a
 * chosen ratio to a notification center together with the device ID.
 */
#include "CommandProcessor.h"

#include "NotificationCenter.h"

namespace {

struct Entry {
    CommandProcessor::AspectRatio ratio;
    std::string_view raw;
    double value;
};

constexpr std::array<Entry, 6> kEntries{{
    {CommandProcessor::AspectRatio::portrait_9_16, "9:16", 9.0 / 16.0},
    {CommandProcessor::AspectRatio::portrait_3_4, "3:4", 3.0 / 4.0},
    {CommandProcessor::AspectRatio::square, "1:1", 1.0},
    {CommandProcessor::AspectRatio::landscape_4_3, "4:3", 4.0 / 3.0},
    {CommandProcessor::AspectRatio::landscape_16_9, "16:9", 16.0 / 9.0},
    {CommandProcessor::AspectRatio::landscape_21_9, "21:9", 7.0 / 3.0},
}};

// The enum's value is the row index, so the rows of kEntries must keep the enum's order. at()
// throws std::out_of_range for a value past the last row.
const Entry& entry(CommandProcessor::AspectRatio ratio) { return kEntries.at(static_cast<size_t>(ratio)); }

}  // namespace

const std::array<CommandProcessor::AspectRatio, 6>& CommandProcessor::allAspectRatios()
{
    static const std::array<AspectRatio, 6> all = [] {
        std::array<AspectRatio, 6> out{};
        for (size_t i = 0; i < kEntries.size(); ++i) out[i] = kEntries[i].ratio;
        return out;
    }();
    return all;
}

std::string_view CommandProcessor::rawValue(AspectRatio ratio) { return entry(ratio).raw; }

std::optional<CommandProcessor::AspectRatio> CommandProcessor::aspectRatio(std::string_view raw)
{
    // The text must match exactly: "9:16" is found, while a blank or another spelling gives
    // nullopt.
    for (const auto& e : kEntries) {
        if (e.raw == raw) return e.ratio;
    }
    return std::nullopt;
}

double CommandProcessor::value(AspectRatio ratio) { return entry(ratio).value; }

void CommandProcessor::postAspectRatioCommand(AspectRatio ratio, int deviceID, NotificationCenter& center)
{
    // Observers receive the ratio as a number, width over height, so 9:16 arrives as 0.5625.
    center.post(kAspectRatioCommand, {{"aspectRatio", value(ratio)}, {"deviceID", deviceID}});
}
