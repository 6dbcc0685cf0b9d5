/*
 * Cleans the texts of a stream description and compares codec names.
 */
#include "QorStreamInfoText.h"

#include <cstdint>

#include "QorText.h"

std::string QorStringFromCString(const char* text)
{
    if (text == nullptr) {
        return "";
    }
    std::string bytes(text);
    // Utf8() changes only ill-formed input, so an unchanged result proves the text well formed.
    // One bad byte empties the whole text.
    return QorText::Utf8(bytes) == bytes ? bytes : std::string();
}

std::optional<std::string> QorNormalizedCodec(const std::optional<std::string>& codec)
{
    if (!codec || codec->empty()) {
        return std::nullopt;
    }
    return codec;
}

bool QorCodecEqual(const std::optional<std::string>& a, const std::optional<std::string>& b)
{
    std::optional<std::string> na = QorNormalizedCodec(a);
    std::optional<std::string> nb = QorNormalizedCodec(b);
    // With one side missing, only both missing is equal: "" matches nullopt but not "h264".
    if (!na || !nb) {
        return !na && !nb;
    }
    return *na == *nb;
}

std::string QorVideoCodecName(int64_t videoType) { return videoType == 1 ? "h265" : "h264"; }
