#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Texts of the video stream descriptions a device reports.

// The UTF-8 text of a C string; "" for a null pointer or bytes that are not well-formed UTF-8.
std::string QorStringFromCString(const char* text);
// The text, or nullopt when it is absent or empty.
std::optional<std::string> QorNormalizedCodec(const std::optional<std::string>& codec);
// Codec texts are equal when both are absent or empty, or both are present and equal byte for
// byte: "H264" and "h264" differ, since the device names its profile that way on purpose.
bool QorCodecEqual(const std::optional<std::string>& a, const std::optional<std::string>& b);
// "h265" for 1, "h264" for every other value.
std::string QorVideoCodecName(int64_t videoType);
