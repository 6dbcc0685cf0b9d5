#pragma once

// Writes test archives with an independent writer (tests/fixtures/archives/make_archive.py):
// entries are JSON objects {"name", "type", "data", "size", "source", "mode", "target"}.

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace testsupport {

inline std::string ShellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// format: "zip", "tar", "tar.gz" or "tar.xz". False when the writer failed.
inline bool MakeArchive(const std::string& path, const std::string& format, const nlohmann::json& entries)
{
    const std::string command = std::string("/usr/bin/python3 ") + ARCHIVE_MAKER_SCRIPT + " " + ShellQuote(path) + " " +
                                ShellQuote(format) + " " + ShellQuote(entries.dump());
    return std::system(command.c_str()) == 0;
}

}  // namespace testsupport
