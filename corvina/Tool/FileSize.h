#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The size in bytes of a local file; none when it cannot be read (missing, not a regular file).
std::optional<int64_t> fileSize(const std::string& path);
