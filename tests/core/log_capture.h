#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/uvw2/logger.h"

namespace testsupport {

// Collects what the library logs while it lives: opens the library log in a fresh temporary folder
// and, on Lines(), closes it (which writes out everything still queued) and reads it back.
class LogCapture {
public:
    LogCapture()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmo-log-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        auto logger = orrin::uvw2::GetLogger();
        logger->EnableConsole(false);
        logger->Init(dir_.string(), "QOR_SDK_sdk.log", 7, 104857600, "core-sdk");
    }

    ~LogCapture()
    {
        orrin::uvw2::GetLogger()->Uninit();
        orrin::uvw2::GetLogger()->EnableConsole(true);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines written from `source_file`, each as "<level> <text>", in order. Ends the capture.
    std::vector<std::string> Lines(std::string_view source_file)
    {
        orrin::uvw2::GetLogger()->Uninit();
        std::vector<std::string> lines;
        const std::string marker = " " + std::string(source_file) + "(";
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                // "<date> <time>|<P..:T..>LEVEL file(line) text"
                const size_t at = line.find(marker);
                const size_t level_at = line.find('>');
                if (at == std::string::npos || level_at == std::string::npos || level_at > at) {
                    continue;
                }
                const size_t text_at = line.find(") ", at);
                lines.push_back(line.substr(level_at + 1, at - level_at - 1) + " " + line.substr(text_at + 2));
            }
        }
        return lines;
    }

private:
    std::filesystem::path dir_;
};

}  // namespace testsupport
