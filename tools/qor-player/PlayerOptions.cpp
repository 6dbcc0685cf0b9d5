/*
 * Turns the command line into a PlayerOptions, or into nothing plus an error text at the first bad
 * argument. Options with a value are looked up in a table of setters, each of which parses, checks
 * and stores its value. Rules that involve the whole command line, such as the required port, are
 * checked after the loop, so the order of options does not matter. Asking for help returns at once
 * and skips those checks.
 */
#include "PlayerOptions.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace {

// The whole text has to be the number: "12x" stops at the x and fails, as do an empty text, a
// leading space or plus sign, and a value too big for T.
template <typename T>
bool Number(const std::string& text, T& value)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// The value is written even when it is out of range, so callers must go by the result.
bool InRange(const std::string& text, int low, int high, int& value)
{
    return Number(text, value) && value >= low && value <= high;
}

// "<a><sep><b>" with both parts parsed by `part`.
template <typename T, typename Part>
bool Pair(const std::string& text, char sep, T& a, T& b, Part part)
{
    // Splits at the first separator: "640x480" gives 640 and 480, while "1x2x3" leaves "2x3" as
    // the second part, which does not parse as a number.
    const auto at = text.find(sep);
    return at != std::string::npos && part(text.substr(0, at), a) && part(text.substr(at + 1), b);
}

bool Fraction(const std::string& text, double& value)
{
    // from_chars also reads "inf" and "nan" as floating-point values; neither passes here.
    return Number(text, value) && std::isfinite(value) && value >= 0.0 && value <= 1.0;
}

}  // namespace

const char* PlayerUsage()
{
    // The limits in this text are repeated as numbers in the parser's setters, so a change to one
    // needs the other.
    return "usage: qor-player --port <port> [options]\n"
           "  --address <host>        the device's address (default 127.0.0.1)\n"
           "  --port <port>           the device's port (1-65535)\n"
           "  --transport auto|ws|kcp the device's connect type (default kcp)\n"
           "  --codec h264|hevc       the video asked for (hevc only where it decodes in hardware)\n"
           "  --size <w>x<h>          the picture asked of the device (default 720x1280)\n"
           "  --fps <n>               frames per second asked for (1-120, default 30)\n"
           "  --bitrate <kbit/s>      (100-100000, default 2000)\n"
           "  --view <w>x<h>          the video view's size (default: the picture's, within 1280x720)\n"
           "  --frames <n>            quit after n new pictures were painted\n"
           "  --seconds <n>           quit after n seconds\n"
           "  --timeout <n>           with --frames: fail (exit 1) when they are not painted in n seconds\n"
           "  --screenshot <file>     save the window's picture when quitting (PNG)\n"
           "  --click <x>,<y>         touch the video at fractions x, y of its size after the first picture\n"
           "  --stats                 a line of figures on standard output every second\n"
           "  --device-id <id> --uid <uid> --token <token>   the device's credentials\n"
           "  --log-dir <folder>      the library's log folder\n"
           "exit codes: 0 done, 1 the device or its stream failed, 2 bad options\n";
}

std::optional<PlayerOptions> ParsePlayerOptions(const std::vector<std::string>& args, std::string& error)
{
    PlayerOptions o;
    bool have_port = false;
    // Each side is 64 to 4096 and even, so "720x1280" passes and "721x1280" is refused.
    auto size = [](const std::string& text, int& w, int& h) {
        // Even sides: the encoders work on 4:2:0 pictures.
        auto side = [](const std::string& t, int& v) { return InRange(t, 64, 4096, v) && v % 2 == 0; };
        return Pair(text, 'x', w, h, side);
    };
    using Setter = std::function<bool(const std::string&)>;
    // The setters write through references to this call's locals, so the table must not outlive
    // the call. When an option is repeated, the later value replaces the earlier one.
    const std::map<std::string, Setter> valued = {
        {"--address", [&](const std::string& v) { o.address = v; return !v.empty(); }},
        {"--port", [&](const std::string& v) { int p = 0; have_port = InRange(v, 1, 65535, p); o.port = static_cast<uint16_t>(p); return have_port; }},
        {"--transport", [&](const std::string& v) {
             static const std::map<std::string, int64_t> kinds = {{"auto", 0}, {"ws", 1}, {"kcp", 2}};
             const auto it = kinds.find(v);
             // The comma makes the result true after the assignment; the assigned number itself
             // would make "auto", which is 0, look like a failure.
             return it != kinds.end() && ((o.transport = it->second), true);
         }},
        {"--codec", [&](const std::string& v) { o.videoType = v == "hevc" ? 1 : 0; return v == "h264" || v == "hevc"; }},
        {"--size", [&](const std::string& v) { return size(v, o.width, o.height); }},
        {"--view", [&](const std::string& v) { return size(v, o.viewWidth, o.viewHeight); }},
        {"--fps", [&](const std::string& v) { return InRange(v, 1, 120, o.fps); }},
        {"--bitrate", [&](const std::string& v) { return InRange(v, 100, 100000, o.bitrateKbps); }},
        {"--frames", [&](const std::string& v) { return InRange(v, 1, 100000000, o.frames); }},
        {"--seconds", [&](const std::string& v) { return InRange(v, 1, 86400 * 7, o.seconds); }},
        {"--timeout", [&](const std::string& v) { return InRange(v, 1, 86400, o.timeout); }},
        {"--screenshot", [&](const std::string& v) { o.screenshot = v; return !v.empty(); }},
        {"--click", [&](const std::string& v) {
             double x = 0, y = 0;
             // The click is stored only when both fractions parse, so "0.5,2" leaves it unset and
             // fails.
             return Pair(v, ',', x, y, Fraction) && ((o.click = std::make_pair(x, y)), true);
         }},
        {"--device-id", [&](const std::string& v) { o.deviceId = v; return !v.empty(); }},
        {"--uid", [&](const std::string& v) { o.uid = v; return !v.empty(); }},
        {"--token", [&](const std::string& v) { o.token = v; return !v.empty(); }},
        {"--log-dir", [&](const std::string& v) { o.logFolder = v; return !v.empty(); }},
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Anything after the help option is not read, and no port is needed.
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            return o;
        }
        // Handled apart from the table because it takes no value; the next argument is an option
        // again.
        if (arg == "--stats") {
            o.stats = true;
            continue;
        }
        const auto it = valued.find(arg);
        if (it == valued.end()) {
            error = "unknown option " + arg;
            return std::nullopt;
        }
        if (i + 1 >= args.size()) {
            error = arg + " needs a value";
            return std::nullopt;
        }
        // The next argument is taken as the value whatever it looks like: "--token --stats" sets
        // the token to "--stats".
        const std::string& value = args[++i];
        // A setter may have changed the options before it failed, but they are dropped with the
        // empty result.
        if (!it->second(value)) {
            error = "bad value for " + arg + ": " + value;
            return std::nullopt;
        }
    }
    if (!have_port) {
        error = "--port is required";
        return std::nullopt;
    }
    // Zero means "not given" for both, as their setters accept nothing below 1.
    if (o.timeout != 0 && o.frames == 0) {
        error = "--timeout needs --frames";
        return std::nullopt;
    }
    return o;
}
