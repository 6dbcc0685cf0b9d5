#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Points the library log at a fresh folder (trace level, no console) for one test and hands back
// the lines written. Lines() closes the log first, so everything queued is on disk.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines();
    // The lines written from `source_file`, each as "<level> <text>", in order.
    std::vector<std::string> Lines(std::string_view source_file);
    // Lines whose level, place and text (not the time, process or thread) contain every one of
    // the given texts.
    std::vector<std::string> Matching(const std::vector<std::string>& parts);

private:
    std::filesystem::path dir_;
    std::vector<std::string> lines_;
    bool closed_ = false;
};

// Thread names of this process as the kernel lists them.
std::vector<std::string> ProcessThreadNames();

}  // namespace testsupport
