// The player end to end: the qor-player program on an X server (the test runs under xvfb-run)
// against the device simulator on loopback, with a private PulseAudio for its sound. A click
// injected through the touch view must come back in the video as the simulator's marker, at the
// place clicked, in a picture whose number the screenshot shows; bad options and an unreachable
// device end the program with their exit codes; the player takes its sound down under the sound
// library's lock up to the end of its process; and a soak at 1080x1920, 60 fps with loss and a
// lost link keeps the pictures coming with a bounded memory.
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PlayerOptions.h"
#include "VideoGenerator.h"
#include "device_sim_process.h"
#include "player_process.h"
#include "pulse_server.h"

using namespace std::chrono_literals;
using playertest::PlayerProcess;

namespace {

std::filesystem::path ScratchFolder()
{
    return std::filesystem::temp_directory_path() / ("qor-player-test-" + std::to_string(::getpid()));
}

std::filesystem::path Scratch(const std::string& name)
{
    std::filesystem::create_directories(ScratchFolder());
    return ScratchFolder() / name;
}

// The screenshots and the library's logs go with the run (QOR_PLAYER_KEEP=1 keeps them).
class ScratchCleanup : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (std::getenv("QOR_PLAYER_KEEP") == nullptr) {
            std::error_code ec;
            std::filesystem::remove_all(ScratchFolder(), ec);
        }
    }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

// Magenta (the simulator's touch marker): far from the pattern's muted colours.
bool IsMarker(QRgb c) { return qRed(c) - qGreen(c) > 150 && qBlue(c) - qGreen(c) > 150; }

struct MarkerFound {
    int pixels = 0;
    double x = 0, y = 0;  // centre, fractions of the picture
};

MarkerFound FindMarker(const QImage& picture)
{
    MarkerFound m;
    double sx = 0, sy = 0;
    for (int row = 0; row < picture.height(); ++row) {
        for (int col = 0; col < picture.width(); ++col) {
            if (IsMarker(picture.pixel(col, row))) {
                ++m.pixels;
                sx += col + 0.5;
                sy += row + 0.5;
            }
        }
    }
    if (m.pixels > 0) {
        m.x = sx / m.pixels / picture.width();
        m.y = sy / m.pixels / picture.height();
    }
    return m;
}

std::vector<std::string> PlayerArgs(const devsim::DeviceSimProcess& sim, std::vector<std::string> more)
{
    std::vector<std::string> args = {"--port", std::to_string(sim.Port()), "--log-dir", Scratch("logs").string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The lock probe preloaded into one player run: the player's sound library (its connection to the
// sound server and its streams) must be taken down under the library's main loop lock, from the
// first sink to the end of the process, exit included.
class PulseLockProbe {
public:
    explicit PulseLockProbe(const std::string& name) : path_(Scratch(name + "-pulse-probe.log"))
    {
        std::filesystem::remove(path_);
    }
    std::vector<std::string> Env() const
    {
        return {std::string("LD_PRELOAD=") + QOR_PULSE_PROBE_PATH, "QOR_PULSE_PROBE_LOG=" + path_.string()};
    }
    // Checks what the probe saw once the player has ended: the player's sound stream taken down
    // (the probe watched the library at all) and nothing taken down without the lock.
    void Check() const
    {
        std::ifstream in(path_);
        int streams = 0;
        std::string unlocked;
        for (std::string line; std::getline(in, line);) {
            streams += line.rfind("pa_stream_disconnect ", 0) == 0;
            if (line.find(" unlocked ") != std::string::npos) {
                unlocked += line + "\n";
            }
        }
        EXPECT_GE(streams, 1) << "the probe saw no sound stream go";
        EXPECT_EQ(unlocked, "") << "taken down without the sound library's lock";
    }

private:
    std::filesystem::path path_;
};

class PlayerEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pulse_test::PulseServer::Shared(); }
};

struct ClickCase {
    const char* name;
    std::optional<std::pair<double, double>> click;
};

class PlayerClick : public PlayerEndToEnd, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(PlayerClick, TheMarkerShowsWhereTheClickWentInANumberedPicture)
{
    const ClickCase& c = GetParam();
    devsim::DeviceSimProcess sim({"--video", "h264", "360", "640", "30", "--media-trace", "on"});
    const std::filesystem::path shot = Scratch(std::string(c.name) + ".png");
    std::vector<std::string> more = {"--transport", "kcp", "--size", "360x640", "--view", "360x640",
                                     "--frames", "75", "--timeout", "90", "--screenshot", shot.string()};
    if (c.click) {
        more.insert(more.end(), {"--click", std::to_string(c.click->first) + "," + std::to_string(c.click->second)});
    }
    const PulseLockProbe probe(c.name);
    PlayerProcess player(PlayerArgs(sim, more), probe.Env());
    ASSERT_EQ(player.Wait(120s), std::optional<int>(0)) << ::testing::PrintToString(player.Lines());
    probe.Check();

    const auto first = player.WaitLine("event first-picture", 0ms);
    ASSERT_TRUE(first);
    const QRect video(static_cast<int>(PlayerProcess::Field(*first, "video_x")),
                      static_cast<int>(PlayerProcess::Field(*first, "video_y")),
                      static_cast<int>(PlayerProcess::Field(*first, "video_w")),
                      static_cast<int>(PlayerProcess::Field(*first, "video_h")));
    ASSERT_EQ(video.size(), QSize(360, 640));
    const QImage window(QString::fromStdString(shot.string()));
    ASSERT_FALSE(window.isNull()) << "no screenshot";
    const QImage picture = window.copy(video).convertToFormat(QImage::Format_RGB32);

    // The number of the picture on screen: 75 different pictures were painted, numbered from 0 in
    // the order sent, so it is at least 74, and the simulator sent it.
    const QImage gray = picture.convertToFormat(QImage::Format_Grayscale8);
    const int number = media_gen::VideoGenerator::ReadPatternNumber(gray.constBits(), static_cast<int>(gray.bytesPerLine()),
                                                                    gray.width(), gray.height());
    int last_sent = -1;
    for (const auto& sent : sim.TakeEvents("video")) {
        last_sent = std::max(last_sent, static_cast<int>(sent.Number("index")));
    }
    EXPECT_GE(number, 74);
    EXPECT_LE(number, last_sent);

    const MarkerFound marker = FindMarker(picture);
    if (!c.click) {
        EXPECT_EQ(marker.pixels, 0) << "a marker before any touch";
        return;
    }
    // The touch as the device decoded it (its own reading of the wire): the click's fractions.
    const auto touch = sim.WaitEvent("request", 0ms, [](const devsim::SimLine& l) { return l.Text("sub_type") == "10002"; });
    ASSERT_TRUE(touch);
    const std::string move = touch->Text("moves");  // index:x:y:timestamp:sync
    const auto colon1 = move.find(':'), colon2 = move.find(':', colon1 + 1), colon3 = move.find(':', colon2 + 1);
    EXPECT_NEAR(std::stod(move.substr(colon1 + 1, colon2 - colon1 - 1)), c.click->first, 0.002);
    EXPECT_NEAR(std::stod(move.substr(colon2 + 1, colon3 - colon2 - 1)), c.click->second, 0.002);

    const int side = media_gen::VideoGenerator::MarkerSide(360, 640);
    EXPECT_GE(marker.pixels, side * side / 2) << "no whole marker";
    EXPECT_LE(marker.pixels, side * side * 3 / 2);
    EXPECT_NEAR(marker.x, c.click->first, 0.01);
    EXPECT_NEAR(marker.y, c.click->second, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Clicks, PlayerClick,
                         ::testing::Values(ClickCase{"left_low", std::make_pair(0.3, 0.7)},
                                           ClickCase{"right_high", std::make_pair(0.85, 0.2)},
                                           ClickCase{"none", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// A real pointer click through the X server (xdotool) rather than an injected one: the window's
// touch view gets it from Qt's xcb input like a user's, and the marker lands where it was.
TEST_F(PlayerEndToEnd, AClickOfTheXPointerComesBackAsTheMarker)
{
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no xdotool (scripts/install-deps installs it)";
    }
    devsim::DeviceSimProcess sim({"--video", "h264", "360", "640", "30"});
    const std::filesystem::path shot = Scratch("pointer.png");
    PlayerProcess player(PlayerArgs(sim, {"--transport", "ws", "--size", "360x640", "--view", "360x640", "--seconds",
                                          "120", "--stats", "--screenshot", shot.string()}));
    ASSERT_TRUE(player.WaitLine("event first-picture", 60s)) << ::testing::PrintToString(player.Lines());
    // The window is named after the device's address; the video lies at its top-left corner.
    const std::string click = "xdotool search --sync --onlyvisible --name 'qor-player 127.0.0.1:" +
                              std::to_string(sim.Port()) + "$' mousemove --window %1 90 512 click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    const auto touch = sim.WaitEvent("request", 20s, [](const devsim::SimLine& l) { return l.Text("sub_type") == "10002"; });
    ASSERT_TRUE(touch) << "no touch reached the device";
    // A second's worth of new pictures (drawn after the touch), then the window's picture on SIGTERM.
    double painted_at_touch = -1;
    for (const auto& line : player.Lines()) {
        if (line.rfind("stats ", 0) == 0) {
            painted_at_touch = PlayerProcess::Field(line, "painted");
        }
    }
    bool painted_after = false;
    while (auto stats = player.WaitLine("stats ", 30s)) {
        if (PlayerProcess::Field(*stats, "painted") >= painted_at_touch + 60) {
            painted_after = true;
            break;
        }
    }
    ASSERT_TRUE(painted_after) << "no pictures after the touch";
    ::kill(player.Pid(), SIGTERM);
    ASSERT_EQ(player.Wait(60s), std::optional<int>(0));
    const QImage window(QString::fromStdString(shot.string()));
    ASSERT_FALSE(window.isNull());
    const MarkerFound marker = FindMarker(window.copy(0, 0, 360, 640).convertToFormat(QImage::Format_RGB32));
    ASSERT_GT(marker.pixels, 0) << "no marker";
    EXPECT_NEAR(marker.x, 90.0 / 360, 0.01);
    EXPECT_NEAR(marker.y, 512.0 / 640, 0.01);
}

// The microphone switch is the user's consent: the device's request waits (nothing is sent)
// until a real click turns the switch on, and a second click stops the capture again.
TEST_F(PlayerEndToEnd, TheMicrophoneSwitchGivesAndTakesBackConsent)
{
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no xdotool (scripts/install-deps installs it)";
    }
    REQUIRE_PULSE();  // its default source is the microphone
    devsim::DeviceSimProcess sim({"--video", "h264", "320", "240", "30"});
    const PulseLockProbe probe("microphone");
    PlayerProcess player(PlayerArgs(sim, {"--size", "320x240", "--view", "320x240", "--seconds", "120"}), probe.Env());
    const auto first = player.WaitLine("event first-picture", 60s);
    ASSERT_TRUE(first) << ::testing::PrintToString(player.Lines());
    auto frames = [&] { return sim.Command("uplink mic").Number("frames"); };
    // RecordStart {info {channels 2, sample_rate 48000, samples 960, bits_per_sample 16}}, written
    // by hand from the device's message definitions (sint32 fields are zigzag varints).
    sim.Command("notify bs 4009 0a0b08041080ee0518800f2820");
    ASSERT_TRUE(player.WaitLine("event capture kind=microphone state=requested", 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sim.Command("uplink mic").Number("heads"), 0u) << "recorded without consent";

    const std::string click = "xdotool search --sync --onlyvisible --name 'qor-player 127.0.0.1:" +
                              std::to_string(sim.Port()) + "$' mousemove --window %1 " +
                              std::to_string(static_cast<int>(PlayerProcess::Field(*first, "microphone_x"))) + " " +
                              std::to_string(static_cast<int>(PlayerProcess::Field(*first, "microphone_y"))) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    ASSERT_TRUE(player.WaitLine("event consent kind=microphone allowed=1", 10s));
    ASSERT_TRUE(player.WaitLine("event capture kind=microphone state=capturing", 10s));
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (frames() < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(frames(), 5u) << "no microphone packets reached the device";

    ASSERT_EQ(std::system(click.c_str()), 0);
    ASSERT_TRUE(player.WaitLine("event consent kind=microphone allowed=0", 10s));
    ASSERT_TRUE(player.WaitLine("event capture kind=microphone state=requested", 10s));
    std::this_thread::sleep_for(300ms);
    const uint64_t stopped_at = frames();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(frames(), stopped_at) << "still recording after consent was taken back";
    ::kill(player.Pid(), SIGTERM);
    EXPECT_EQ(player.Wait(60s), std::optional<int>(0));
    probe.Check();
}

// Bad options end the program before it opens anything, with 2 and a message naming the option;
// --help answers 0; a device that never answers ends a run with --timeout with 1.
TEST(PlayerExitCodes, BadOptionsAndAnUnreachableDevice)
{
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{}, kExitUsage, "--port is required"},
        {{"--port", "0"}, kExitUsage, "bad value for --port"},
        {{"--port", "65536"}, kExitUsage, "bad value for --port"},
        {{"--port", "9", "--transport", "udp"}, kExitUsage, "bad value for --transport"},
        {{"--port", "9", "--size", "640"}, kExitUsage, "bad value for --size"},
        {{"--port", "9", "--size", "641x480"}, kExitUsage, "bad value for --size"},
        {{"--port", "9", "--click", "1.01,0.5"}, kExitUsage, "bad value for --click"},
        {{"--port", "9", "--frames"}, kExitUsage, "--frames needs a value"},
        {{"--port", "9", "--timeout", "5"}, kExitUsage, "--timeout needs --frames"},
        {{"--port", "9", "--fast"}, kExitUsage, "unknown option --fast"},
        {{"--help"}, kExitOk, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::string error;
        const auto parsed = ParsePlayerOptions(c.args, error);
        EXPECT_EQ(parsed.has_value(), c.exit == kExitOk);
        if (c.message) {
            EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
        }
        PlayerProcess player(c.args);
        EXPECT_EQ(player.Wait(30s), std::optional<int>(c.exit));
    }
    std::string error;
    const auto parsed = ParsePlayerOptions({"--port", "4000", "--transport", "ws", "--codec", "hevc", "--size",
                                            "1080x1920", "--click", "0,1", "--frames", "3"},
                                           error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->port, 4000);
    EXPECT_EQ(parsed->transport, 1);
    EXPECT_EQ(parsed->videoType, 1);
    EXPECT_EQ(parsed->width, 1080);
    EXPECT_EQ(parsed->height, 1920);
    EXPECT_EQ(parsed->click, std::make_pair(0.0, 1.0));

    // A simulator that stays silent: the device never answers, no picture comes.
    devsim::DeviceSimProcess sim({"--silence", "on"});
    // Read before the player exists, so its 3 s cannot have begun earlier: the quit comes no sooner
    // than 3 s after it however late the machine runs either process. The 30 s wait only ends a
    // player that never gives up.
    const auto launched = std::chrono::steady_clock::now();
    PlayerProcess player(PlayerArgs(sim, {"--frames", "5", "--timeout", "3"}));
    ASSERT_TRUE(player.WaitLine("event started", 30s));
    ASSERT_TRUE(player.WaitLine("event quit", 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - launched, 3s) << "gave up before its time-out";
    EXPECT_EQ(player.Wait(30s), std::optional<int>(kExitFailed));
    const std::vector<std::string> lines = player.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "event quit code=1 painted=0"), lines.end())
        << ::testing::PrintToString(lines);
}

// 1080x1920 at 60 fps over KCP with 5 % loss each way, and the media link dropped once: the stream
// reports the loss (9001) and its return (9002); after the return the decoder makes a picture of
// every sample it is handed and every newer picture reaches the screen, judged by the player's
// own figures; and the player's resident memory levels off. QOR_PLAYER_SOAK_SECONDS sets the
// length in stats lines (scripts/soak: 60).
TEST_F(PlayerEndToEnd, SoakWithLossAndALinkRestart)
{
    const char* env = std::getenv("QOR_PLAYER_SOAK_SECONDS");
    const int seconds = std::max(20, env ? std::atoi(env) : 20);
    devsim::DeviceSimProcess sim({"--video", "h264", "1080", "1920", "60", "--loss", "5", "5"});
    // The test ends the run once the painting of `seconds` stats lines can be judged, and of
    // enough lines after the stream's return, however late a loaded machine brings the return;
    // the player's own limit only ends a run whose stream never comes back.
    constexpr size_t kPaintLines = 4;  // see the painting rule below
    constexpr size_t kLinesAfterReturn = kPaintLines + 3;
    PlayerProcess player(PlayerArgs(sim, {"--transport", "kcp", "--size", "1080x1920", "--fps", "60", "--bitrate",
                                          "4000", "--view", "270x480", "--seconds", std::to_string(seconds + 60),
                                          "--stats"}));
    ASSERT_TRUE(player.WaitLine("event first-picture", 60s)) << ::testing::PrintToString(player.Lines());
    const auto start = std::chrono::steady_clock::now();

    // The player's own figures at each of its once-a-second lines; `at` (the test's clock) only
    // says when to drop the link, and goes to the log.
    struct Sample {
        double at;  // seconds since the first picture
        double painted;
        double received;     // samples handed to the decoder
        double decoded;      // pictures out of the decoder
        double decodedPts;   // the newest decoded picture's stream time, -1 before one
        double paintedPts;   // the stream time of the picture on the screen, -1 before one
        uint64_t rss_kib;
    };
    std::vector<Sample> samples;
    const std::string kLost = "event exception source=play status=9001";
    const std::string kReturned = "event exception source=play status=9002";
    auto first_with = [](const std::vector<std::string>& lines, const std::string& part) {
        return std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
    };
    auto stats_lines = [](auto from, auto to) {
        return static_cast<size_t>(std::count_if(from, to, [](const auto& l) { return l.rfind("stats ", 0) == 0; }));
    };
    bool dropped = false;
    bool ending = false;
    for (;;) {
        const auto stats = player.WaitLine("stats ", 30s);
        if (!stats) {
            break;  // the player ended
        }
        const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        samples.push_back({at, PlayerProcess::Field(*stats, "painted"), PlayerProcess::Field(*stats, "received"),
                           PlayerProcess::Field(*stats, "decoded"), PlayerProcess::Field(*stats, "decoded_pts"),
                           PlayerProcess::Field(*stats, "painted_pts"), player.ResidentKiB()});
        if (!dropped && at >= 3) {
            sim.Command("drop media");  // the link is forgotten: the player notices by its silence
            dropped = true;
        }
        if (!ending && samples.size() >= static_cast<size_t>(seconds) + kPaintLines) {
            const std::vector<std::string> sofar = player.Lines();
            const auto comeback = first_with(sofar, kReturned);
            if (comeback != sofar.end() && stats_lines(comeback, sofar.end()) >= kLinesAfterReturn) {
                ::kill(player.Pid(), SIGTERM);  // the player ends the ordinary way, with code 0
                ending = true;
            }
        }
    }
    ASSERT_EQ(player.Wait(30s), std::optional<int>(0));
    ASSERT_TRUE(dropped);
    const std::vector<std::string> lines = player.Lines();
    for (const Sample& s : samples) {
        std::printf("soak t=%.1f s painted=%.0f received=%.0f decoded=%.0f decoded_pts=%.0f painted_pts=%.0f rss=%llu KiB\n",
                    s.at, s.painted, s.received, s.decoded, s.decodedPts, s.paintedPts,
                    static_cast<unsigned long long>(s.rss_kib));
    }
    for (const auto& line : lines) {
        if (line.rfind("event ", 0) == 0) {
            std::printf("player: %s\n", line.c_str());
        }
    }
    const auto lost = first_with(lines, kLost);
    const auto back = first_with(lines, kReturned);
    ASSERT_NE(lost, lines.end()) << ::testing::PrintToString(lines);
    ASSERT_NE(back, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_LT(lost, back);

    // After the return everything is judged by the player's own counts and the stream's own
    // times, line by line, never by how long a line took to come: a loaded machine slows the
    // decoder and the painting alike but cannot make either drop what it was given.
    const size_t base = stats_lines(lines.begin(), back);
    ASSERT_LT(base, samples.size()) << "no stats line after the stream came back";
    const Sample& returned = samples[base];
    // Low delay and slice threads: one picture out for each sample in; H.264's reordering may
    // hold up to 16, and a sample may be mid-decode when the line is written.
    constexpr double kDecoderHold = 16 + 1;
    EXPECT_GT(samples.back().received - returned.received, kDecoderHold) << "the stream did not come back";
    for (size_t k = base; k < samples.size(); ++k) {
        const double handed = samples[k].received - returned.received;
        const double decoded = samples[k].decoded - returned.decoded;
        if (decoded < handed - kDecoderHold) {
            ADD_FAILURE() << "line " << k << ": the decoder was handed " << handed << " samples since the return and made "
                          << decoded << " pictures";
            break;
        }
    }
    // A picture newer than the one on the screen, out of the decoder by one line, is on the screen
    // (or a newer one is) four lines later: four turns of the player's event loop and at least
    // three seconds of its clock, where the way from the decoder to the screen is a few posted
    // events and a timer of a millisecond or so.
    ASSERT_GE(samples.size(), base + kLinesAfterReturn) << "too few lines after the stream came back to judge the painting";
    for (size_t k = base; k + kPaintLines < samples.size(); ++k) {
        const Sample& at = samples[k];
        const double later = samples[k + kPaintLines].paintedPts;
        if (at.decodedPts > at.paintedPts && later < at.decodedPts) {
            ADD_FAILURE() << "line " << k << ": the picture at " << at.paintedPts << " ms stayed on the screen while the decoder had made "
                          << "the one at " << at.decodedPts << " ms; " << kPaintLines << " lines later the screen showed " << later << " ms";
            break;
        }
    }

    // Memory: the growth over the second half stays small against what one picture costs
    // (a 1080x1920 frame of the decoder is about 3 MiB).
#if defined(QOR_PLAYER_SANITIZED)
    GTEST_SKIP() << "the sanitizers' allocators hold freed memory: resident size is not the player's own";
#else
    const size_t half = samples.size() / 2;
    uint64_t early = 0, late = 0;
    for (size_t i = half; i < samples.size(); ++i) {
        (i < half + (samples.size() - half) / 2 ? early : late) =
            std::max(i < half + (samples.size() - half) / 2 ? early : late, samples[i].rss_kib);
    }
    ASSERT_GT(early, 0u);
    EXPECT_LE(late, early + 16 * 1024) << "resident memory still growing: " << early << " KiB then " << late << " KiB";
#endif
}

}  // namespace
