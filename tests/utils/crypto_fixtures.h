#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "test_files.h"

namespace svctest {

// Runs a shell pipeline of the openssl command line with input on its standard input: its
// standard output, or nothing when it fails. Fixtures made this way come from an implementation
// other than ours.
inline std::optional<std::string> Shell(const std::string& pipeline, const std::string& input)
{
    testsupport::TempDir dir;
    const auto in = dir.path() / "in";
    const auto out = dir.path() / "out";
    testsupport::WriteFile(in, input);
    const std::string command = "(" + pipeline + ") < '" + in.string() + "' > '" + out.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        return std::nullopt;
    }
    return testsupport::ReadFile(out);
}

// Random test keys, made per run: no key is written down anywhere.
inline std::string RandomBytes(size_t n)
{
    std::random_device device;
    std::string out(n, '\0');
    for (auto& c : out) {
        c = static_cast<char>(device() & 0xFF);
    }
    return out;
}

// 33 printable ASCII characters, the form of the HTTP DNS signing key.
inline std::string RandomSignKey()
{
    std::random_device device;
    std::string out(33, '\0');
    for (auto& c : out) {
        c = static_cast<char>(0x21 + device() % (0x7F - 0x21));
    }
    return out;
}

inline std::string Hex(const std::string& bytes, bool upper = false)
{
    static const char* lower_digits = "0123456789abcdef";
    static const char* upper_digits = "0123456789ABCDEF";
    const char* digits = upper ? upper_digits : lower_digits;
    std::string out;
    for (const unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace svctest
