#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace prototest {

// Runs protoc --decode=<type_name> over the six schema files with `bytes` on stdin; the printed
// text, or nothing when protoc refuses the bytes.
std::optional<std::string> ProtocDecode(const std::string& type_name, const std::string& bytes);

// protoc --decode_raw: numbers only, no schema.
std::optional<std::string> ProtocDecodeRaw(const std::string& bytes);

// The field numbers of the outermost message in protoc --decode_raw output, blank-separated, in
// wire order ("1 3 5").
std::string TopLevelFieldNumbers(const std::string& raw_text);

// Collapses every run of white space into one blank and trims, so that protoc's multi-line
// text compares with a one-line expectation.
std::string Squeeze(std::string_view text);

std::string Hex(const std::string& bytes);
std::string Unhex(std::string_view hex);  // blanks ignored

}  // namespace prototest
