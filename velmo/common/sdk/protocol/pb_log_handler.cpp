/*
 * Redirects protobuf's log messages into the library's logger and can undo that. Installing swaps
 * the process-wide handler and keeps the old one in g_previous; uninstalling puts it back.
 * HandlePbLog then receives each message, maps its level and drops it early if the logger would
 * not take it.
 */
#include "common/sdk/protocol/pb_log_handler.h"

#include <mutex>
#include <string>

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include "common/uvw2/logger.h"

namespace qor_protobuf {
namespace {

// Guards the two variables below; HandlePbLog reads neither and takes no lock.
std::mutex g_mutex;
bool g_installed = false;
google::protobuf::LogHandler* g_previous = nullptr;

spdlog::level::level_enum ToLevel(google::protobuf::LogLevel level)
{
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
        return spdlog::level::info;
    case google::protobuf::LOGLEVEL_WARNING:
        return spdlog::level::warn;
    case google::protobuf::LOGLEVEL_ERROR:
        return spdlog::level::err;
    // LOGLEVEL_FATAL ends up here.
    default:
        return spdlog::level::critical;
    }
}

void HandlePbLog(google::protobuf::LogLevel level, const char* filename, int line, const std::string& message)
{
    const auto spd_level = ToLevel(level);
    if (!orrin::uvw2::Logger::ShouldLog(spd_level)) {
        return;
    }
    // The runtime passes __FILE__ literals, which outlive the asynchronous write.
    orrin::uvw2::GetLogger()->Log(spdlog::source_loc{filename ? filename : "protobuf", line, "protobuf"}, spd_level,
                                  message);
}

}  // namespace

void InstallPbLogHandler()
{
    std::lock_guard lock(g_mutex);
    // A second SetLogHandler would return HandlePbLog itself as the previous handler and lose the
    // host's.
    if (g_installed) {
        return;
    }
    g_previous = google::protobuf::SetLogHandler(&HandlePbLog);
    g_installed = true;
}

void UninstallPbLogHandler()
{
    std::lock_guard lock(g_mutex);
    if (!g_installed) {
        return;
    }
    google::protobuf::SetLogHandler(g_previous);
    g_previous = nullptr;
    g_installed = false;
}

}  // namespace qor_protobuf
