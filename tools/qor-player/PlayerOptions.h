#pragma once

// The player's command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PlayerOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 0;            // required
    int64_t transport = 2;        // the device's connect type: 0 automatic, 1 WebSocket, 2 KCP
    int64_t videoType = 0;        // 1 HEVC, 0 H.264
    int width = 720;              // the picture asked of the device
    int height = 1280;
    int fps = 30;
    int bitrateKbps = 2000;
    int viewWidth = 0;            // 0: the picture's size scaled to fit 1280 x 720 at most
    int viewHeight = 0;
    int frames = 0;               // quit after this many new pictures were painted (0: never)
    int seconds = 0;              // quit after this long (0: never)
    int timeout = 0;              // with --frames: fail when they are not painted by then (0: never)
    std::string screenshot;       // the window's picture when quitting
    std::optional<std::pair<double, double>> click;  // a touch injected after the first picture
    bool stats = false;           // a "stats ..." line on standard output every second
    std::string deviceId = "qor-player";
    std::string uid = "player";
    std::string token = "player-token";
    std::string logFolder;        // velmo's log folder (default: a folder under TMPDIR)
    bool help = false;
};

// Exit codes of the program.
enum PlayerExit : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

// Parses argv (without the program name). On a bad option: nullopt, with a message naming it.
std::optional<PlayerOptions> ParsePlayerOptions(const std::vector<std::string>& args, std::string& error);

const char* PlayerUsage();
