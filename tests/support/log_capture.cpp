/*
 * Sends the shared logger's output to a private temporary folder and reads it back as lines. The
 * first call to any reader closes the logger, loads every file in the folder and caches the
 * result, so whatever is logged later is not seen. The filters work on that cached list.
 */
#include "log_capture.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

#include "common/uvw2/logger.h"

namespace testsupport {

namespace fs = std::filesystem;
using orrin::uvw2::GetLogger;

LogCapture::LogCapture()
{
    // The process id separates concurrent test programs, the counter separates captures within one
    // program.
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("velmo-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    // A folder may remain from an earlier process that had the same id.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto logger = GetLogger();
    logger->Init(dir_.string(), "QOR_SDK_sdk.log", 7, 104857600, "core-sdk");
    logger->EnableConsole(false);
    logger->SetLevel(0);
}

LogCapture::~LogCapture()
{
    // Closes the logger, if no reader has yet, before its folder is removed.
    Lines();
    GetLogger()->EnableConsole(true);
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
}

std::vector<std::string> LogCapture::Lines()
{
    if (closed_) {
        return lines_;
    }
    closed_ = true;
    GetLogger()->Uninit();
    for (const auto& entry : fs::directory_iterator(dir_)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            lines_.push_back(line);
        }
    }
    return lines_;
}

std::vector<std::string> LogCapture::Lines(std::string_view source_file)
{
    std::vector<std::string> out;
    // The leading space and the bracket make the whole file name match: "a.cpp" does not find
    // "ba.cpp(3)".
    const std::string marker = " " + std::string(source_file) + "(";
    for (const auto& line : Lines()) {
        // "<date> <time>|<P..:T..>LEVEL file(line) text"
        const size_t at = line.find(marker);
        const size_t level_at = line.find('>');
        if (at == std::string::npos || level_at == std::string::npos || level_at > at) {
            continue;
        }
        const size_t text_at = line.find(") ", at);
        out.push_back(line.substr(level_at + 1, at - level_at - 1) + " " + line.substr(text_at + 2));
    }
    return out;
}

std::vector<std::string> LogCapture::Matching(const std::vector<std::string>& parts)
{
    std::vector<std::string> out;
    for (const auto& line : Lines()) {
        // Past "<date> <time>|<P..:T..>": a process or thread number must not pass for a text.
        const size_t head_at = line.find("|<P");
        const size_t level_at = head_at == std::string::npos ? std::string::npos : line.find('>', head_at);
        const std::string_view body =
            level_at == std::string::npos ? std::string_view(line) : std::string_view(line).substr(level_at + 1);
        // An empty parts list matches every line.
        bool all = true;
        for (const auto& part : parts) {
            all = all && body.find(part) != std::string_view::npos;
        }
        if (all) {
            out.push_back(line);
        }
    }
    return out;
}

std::vector<std::string> ProcessThreadNames()
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "comm");
        std::string name;
        // A thread that ends before its file is opened yields an empty name.
        std::getline(in, name);
        names.push_back(name);
    }
    return names;
}

}  // namespace testsupport
