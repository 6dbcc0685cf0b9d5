// The installed program end to end, driven as a person would: one corvina (installed into a
// temporary prefix, its page patched only to report what it receives and to run the test's
// scripts) under openbox on the test's Xvfb, with a private PulseAudio null sink, the device
// simulator (a 720 × 1280 picture with a 440 Hz tone) and the backend simulator on loopback.
// Clicks and keys come from xdotool; what happens is seen from outside: the sink's monitor, the
// screen, the files in the sandboxed home and the messages the page received. One process serves
// every case (WebEngine's start-up is costly): the cases run in the order written, each from the
// state the one before left (the refused token, whose way back is in question, comes late), and each screen it looks at is kept under <build>/test-artifacts.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/input-event-codes.h>

#include <QDateTime>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QUrl>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KeyEventAdapter.h"
#include "LanguageManager.h"
#include "VideoGenerator.h"
#include "account_child.h"
#include "app_process_support.h"
#include "backend_sim_process.h"
#include "device_sim_process.h"
#include "hex_text.h"
#include "loopback_address.h"
#include "openbox_session.h"
#include "page_probe.h"
#include "pulse_server.h"
#include "test_http_server.h"

namespace {

using namespace apptest;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kPlayed = 7;  // the device the cases open
constexpr int kIdle = 8;    // a second device of the account, never opened
constexpr const char* kHome = "home #1";  // the user's home, so Documents too, named with a "#"
const char* const kPlayedName = "E2E Phone 7";
const std::vector<std::string> kSimOptions = {"--video", "h264", "720", "1280", "30"};

// Bounds for a sanitizer build on a loaded machine; the 10 s of the reconnecting reason is the
// user-facing promise and is measured as it stands. The start is only a hang bound: beside
// stress-ng and another sanitizer run at load 40 the page took over two minutes to list the
// devices.
constexpr auto kStart = 300s;
constexpr auto kPicture = 60s;

// APP_E2E_ARTIFACTS moves them, so that runs side by side keep their own.
fs::path ArtifactDir()
{
    const char* chosen = std::getenv("APP_E2E_ARTIFACTS");
    return chosen && *chosen ? fs::path(chosen) : fs::path(CORVINA_BUILD_DIR) / "test-artifacts" / "app_e2e";
}

// ---- sound: the null sink's monitor, recorded from the start, read as it grows

class SinkListener {
public:
    explicit SinkListener(const fs::path& file) : file_(file)
    {
        pid_ = pulse_test::Spawn({"parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20",
                                  std::string("--device=") + pulse_test::PulseServer::kSink + ".monitor"},
                                 file_.string());
    }
    ~SinkListener() { pulse_test::Stop(pid_); }

    // Waits until `count` 100 ms windows recorded from now on are tone windows (tone: a loaded
    // machine may leave gaps between them) or `count` consecutive ones are quiet (!tone); false
    // when the bound passes first. Summary() tells what was heard.
    bool WaitFor(bool tone, int count, std::chrono::milliseconds limit)
    {
        const auto end = Clock::now() + limit;
        Skip();
        int run = 0;
        heard_ = {};
        while (Clock::now() < end) {
            for (const Window w : NextWindows()) {
                ++heard_.windows;
                heard_.tones += w.tone ? 1 : 0;
                heard_.loudest = std::max(heard_.loudest, w.rms);
                const bool match = tone ? w.tone : w.rms < 300;
                run = match ? run + 1 : (tone ? run : 0);
                if (run >= count) return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::string Summary() const
    {
        return std::to_string(heard_.windows) + " windows of 100 ms recorded, " + std::to_string(heard_.tones) +
               " with the tone, loudest RMS " + std::to_string(static_cast<int>(heard_.loudest));
    }
    // The tone windows among the next `count` windows (waits for them, within the bound).
    int ToneWindowsAmongNext(int count, std::chrono::milliseconds limit)
    {
        const auto end = Clock::now() + limit;
        Skip();
        int seen = 0;
        int tones = 0;
        while (Clock::now() < end && seen < count) {
            for (const Window w : NextWindows()) {
                if (seen++ < count) tones += w.tone ? 1 : 0;
            }
            std::this_thread::sleep_for(50ms);
        }
        return tones;
    }

private:
    static constexpr size_t kWindowBytes = 4800 * 4;  // 100 ms of 48 kHz stereo s16le

    struct Window {
        double rms = 0;
        bool tone = false;
    };

    void Skip()
    {
        std::error_code ec;
        const auto size = fs::file_size(file_, ec);
        offset_ = ec ? 0 : size - size % kWindowBytes;
    }
    std::vector<Window> NextWindows()
    {
        std::vector<Window> out;
        std::ifstream in(file_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::vector<int16_t> samples(kWindowBytes / 2);
        while (in.read(reinterpret_cast<char*>(samples.data()), kWindowBytes)) {
            offset_ += kWindowBytes;
            out.push_back(Analyse(samples));
        }
        return out;
    }
    // The left channel's level, and whether 440 Hz carries most of it (Goertzel).
    static Window Analyse(const std::vector<int16_t>& stereo)
    {
        const size_t n = stereo.size() / 2;
        const double k = 2 * std::cos(2 * M_PI * 440.0 / 48000.0);
        double s1 = 0, s2 = 0, energy = 0;
        for (size_t i = 0; i < n; ++i) {
            const double x = stereo[2 * i];
            energy += x * x;
            const double s = x + k * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
        const double meanSquare = energy / static_cast<double>(n);
        Window w;
        w.rms = std::sqrt(meanSquare);
        w.tone = w.rms > 1000 && power * 2 / (static_cast<double>(n) * static_cast<double>(n)) > 0.5 * meanSquare;
        return w;
    }

    fs::path file_;
    pid_t pid_ = -1;
    size_t offset_ = 0;
    struct {
        int windows = 0;
        int tones = 0;
        double loudest = 0;
    } heard_;
};

// ---- the screen

int Gray(QRgb c) { return qGray(c); }
bool Near(QRgb a, QRgb b, int tolerance)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// The device window's parts on the screen: its client area, the tool bar above the content, the
// black viewport left of the 40-point sidebar.
struct DeviceWindowParts {
    QRect client;
    QRect toolbar;
    QRect viewport;
    QRect sidebar;
};

// The tool bar is the run of rows from the top that are mostly its own background colour.
DeviceWindowParts Parts(const QImage& screen, const QRect& client)
{
    DeviceWindowParts parts;
    parts.client = client & screen.rect();
    if (parts.client.width() < 60 || parts.client.height() < 60) return parts;
    const QRgb bar = screen.pixel(parts.client.left() + 2, parts.client.top() + 2);
    const int left = parts.client.left();
    const int right = parts.client.right() - 40;
    int top = parts.client.top();
    int unlike = 0;
    for (int y = parts.client.top(); y < parts.client.top() + 120 && y <= parts.client.bottom(); ++y) {
        int same = 0;
        for (int x = left; x <= right; x += 2) same += Near(screen.pixel(x, y), bar, 12) ? 1 : 0;
        const bool barRow = same * 2 >= (right - left) * 7 / 10;
        unlike = barRow ? 0 : unlike + 1;
        if (unlike == 3) {
            top = y - 2;
            break;
        }
    }
    parts.toolbar = QRect(parts.client.left(), parts.client.top(), parts.client.width(), top - parts.client.top());
    parts.viewport = QRect(QPoint(left, top), QPoint(right, parts.client.bottom()));
    parts.sidebar = QRect(QPoint(right + 1, top), parts.client.bottomRight());
    return parts;
}

// The picture inside the viewport: rows and columns with the pattern's spread of levels.
QRect PictureRect(const QImage& screen, const QRect& viewport)
{
    auto spread = [&](int x0, int y0, int dx, int dy, int n) {
        int lo = 255, hi = 0, dark = 0;
        for (int i = 0; i < n; i += 3) {
            const int g = Gray(screen.pixel(x0 + dx * i, y0 + dy * i));
            lo = std::min(lo, g);
            hi = std::max(hi, g);
            dark += g < 8 ? 1 : 0;
        }
        return hi - lo > 120 && dark * 3 < n / 3 * 2;
    };
    int top = -1, bottom = -1, left = -1, right = -1;
    for (int y = viewport.top(); y <= viewport.bottom(); ++y) {
        if (spread(viewport.left(), y, 1, 0, viewport.width())) {
            if (top < 0) top = y;
            bottom = y;
        }
    }
    for (int x = viewport.left(); x <= viewport.right(); ++x) {
        if (spread(x, viewport.top(), 0, 1, viewport.height())) {
            if (left < 0) left = x;
            right = x;
        }
    }
    if (top < 0 || left < 0) return {};
    // The picture rule fits the picture to the viewport: it spans one side of it.
    const QRect found(QPoint(left, top), QPoint(right, bottom));
    if (found.width() * 10 < viewport.width() * 9 && found.height() * 10 < viewport.height() * 9) return {};
    return found;
}

// The simulator's picture number in its blocks along the picture's top edge; -1 when not legible.
int PatternNumber(const QImage& screen, const QRect& picture)
{
    if (picture.width() < 64) return -1;
    const QImage gray = screen.copy(picture).convertToFormat(QImage::Format_Grayscale8);
    return media_gen::VideoGenerator::ReadPatternNumber(gray.constBits(), static_cast<int>(gray.bytesPerLine()),
                                                        gray.width(), gray.height());
}

// The median distance between the pattern's wrap-arounds (its level falls from white to black
// every 256 device pixels, in both directions) along rows (horizontal) or columns.
double WrapPeriod(const QImage& screen, const QRect& picture, bool horizontal)
{
    std::vector<int> periods;
    const int lines = horizontal ? picture.height() : picture.width();
    const int length = horizontal ? picture.width() : picture.height();
    for (int line = lines / 8; line < lines - lines / 8; line += std::max(1, lines / 40)) {
        int last = -1;
        for (int i = length / 10; i + 1 < length; ++i) {
            // A wrap-around: a fall of most of the range, with the level rising on both sides
            // (the sweeping bar's edges fall too, but inside the bar the level falls).
            if (i < 6 || i + 9 >= length) continue;
            auto at = [&](int k) {
                return Gray(screen.pixel(horizontal ? QPoint(picture.left() + k, picture.top() + line)
                                                    : QPoint(picture.left() + line, picture.top() + k)));
            };
            if (at(i) - at(i + 3) > 150 && at(i) > at(i - 6) && at(i + 9) > at(i + 3)) {
                if (last >= 0) periods.push_back(i - last);
                last = i;
                i += 4;
            }
        }
    }
    // A wrap missed here and there (under the bar) doubles a period: the period is the smallest
    // one of which most distances are a whole multiple.
    std::sort(periods.begin(), periods.end());
    for (const int candidate : periods) {
        size_t fit = 0, same = 0;
        for (const int p : periods) {
            const double multiple = std::round(static_cast<double>(p) / candidate);
            const bool fits = multiple >= 1 && multiple <= 6 && std::abs(p - multiple * candidate) <= 0.05 * multiple * candidate;
            fit += fits ? 1 : 0;
            same += fits && multiple == 1 ? 1 : 0;
        }
        if (fit * 10 >= periods.size() * 6 && same * 10 >= periods.size() * 3) return candidate;
    }
    return 0;
}

enum class Overlay { none, connecting, reconnect };
struct OverlayView {
    Overlay state = Overlay::none;
    bool reason = false;
};

// The connection overlay over the viewport: its dim backdrop (a gradient from (24, 20, 40) at
// the top to (8, 8, 12) at the bottom), the white "Reconnect" button in the middle, and white
// text elsewhere on it (the reason).
OverlayView ReadOverlay(const QImage& screen, const QRect& viewport)
{
    OverlayView view;
    if (viewport.width() < 200 || viewport.height() < 200) return view;
    int backdrop = 0, total = 0, bright = 0;
    const QPoint centre = viewport.center();
    const QRect button(centre - QPoint(90, 40), QSize(180, 80));
    for (int y = viewport.top(); y <= viewport.bottom(); y += 2) {
        const double t = static_cast<double>(y - viewport.top()) / viewport.height();
        const QRgb expected = qRgb(static_cast<int>(24 - 16 * t), static_cast<int>(20 - 12 * t), static_cast<int>(40 - 28 * t));
        for (int x = viewport.left(); x <= viewport.right(); x += 2) {
            const QRgb c = screen.pixel(x, y);
            ++total;
            backdrop += Near(c, expected, 8) ? 1 : 0;
            if (!button.contains(x, y) && Gray(c) > 200) ++bright;
        }
    }
    if (backdrop * 10 < total * 7) return view;
    // The button's white face around its dark title.
    int white = 0, face = 0;
    for (int y = centre.y() - 15; y <= centre.y() + 15; ++y) {
        for (int x = centre.x() - 60; x <= centre.x() + 60; ++x, ++face) white += Gray(screen.pixel(x, y)) > 230 ? 1 : 0;
    }
    view.state = white * 2 > face ? Overlay::reconnect : Overlay::connecting;
    view.reason = bright >= 10;
    return view;
}

// The best normalised correlation of a text, drawn as the tool bar draws it, within an area.
double TextMatch(const QImage& screen, const QRect& area, const QString& text, int pixelSize, QFont::Weight weight)
{
    QFont font;
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    QImage glyphs(QFontMetrics(font).horizontalAdvance(text) + 2, QFontMetrics(font).height(), QImage::Format_Grayscale8);
    glyphs.fill(255);
    {
        QPainter p(&glyphs);
        p.setFont(font);
        p.setPen(Qt::black);
        p.drawText(glyphs.rect(), Qt::AlignLeft | Qt::AlignVCenter, text);
    }
    const QImage region = screen.copy(area).convertToFormat(QImage::Format_Grayscale8);
    const int w = glyphs.width(), h = glyphs.height();
    double meanT = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) meanT += glyphs.constScanLine(y)[x];
    meanT /= w * h;
    double best = -1;
    for (int oy = 0; oy + h <= region.height(); ++oy) {
        for (int ox = 0; ox + w <= region.width(); ++ox) {
            double meanR = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) meanR += region.constScanLine(oy + y)[ox + x];
            meanR /= w * h;
            double num = 0, dt = 0, dr = 0;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const double a = glyphs.constScanLine(y)[x] - meanT;
                    const double b = region.constScanLine(oy + y)[ox + x] - meanR;
                    num += a * b;
                    dt += a * a;
                    dr += b * b;
                }
            }
            if (dt > 0 && dr > 0) best = std::max(best, num / std::sqrt(dt * dr));
        }
    }
    return best;
}

// ---- X

// The visible windows with a title (or, `by` "--class", the program's windows, untitled dialogs too).
std::vector<unsigned long> VisibleWindows(const char* by = "--name", const char* pattern = ".")
{
    std::vector<unsigned long> out;
    const QString ids = QString::fromStdString(apptest::RunTool("xdotool", {"search", "--onlyvisible", by, pattern}));
    for (const QString& id : ids.split('\n', Qt::SkipEmptyParts)) out.push_back(id.toULong());
    return out;
}

// The titles of the visible windows that are not in `before`, each in quotes; empty when none.
std::string WindowsAddedSince(const std::vector<unsigned long>& before)
{
    std::string added;
    for (const auto id : VisibleWindows()) {
        if (std::find(before.begin(), before.end(), id) == before.end()) {
            const std::string title = apptest::RunTool("xdotool", {"getwindowname", QString::number(id)});
            added += "\"" + QString::fromStdString(title).trimmed().toStdString() + "\" ";
        }
    }
    return added;
}

// A visible window that was not among `before`; 0 when none came in time.
unsigned long WaitNewWindow(const std::vector<unsigned long>& before, std::chrono::milliseconds limit,
                            const char* by = "--name", const char* pattern = ".")
{
    unsigned long added = 0;
    testsupport::WaitFor(
        [&] {
            for (const auto id : VisibleWindows(by, pattern))
                if (std::find(before.begin(), before.end(), id) == before.end()) added = id;
            return added != 0;
        },
        limit);
    return added;
}

void Click(const QPoint& at)
{
    int code = 0;
    // `mousemove --sync` waits for the pointer to move: from a point beside, so that a second click
    // on the same spot does not wait for a move that never comes.
    apptest::RunTool("xdotool", {"mousemove", QString::number(at.x() - 1), QString::number(at.y())}, &code);
    apptest::RunTool("xdotool", {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}, &code);
    apptest::RunTool("xdotool", {"click", "1"}, &code);
}

// Whether a window (its id in decimal or 0x hex) is mapped and all its ancestors are.
bool Viewable(const QString& window)
{
    return apptest::RunTool("xwininfo", {"-id", window}).find("IsViewable") != std::string::npos;
}

// Takes a menu's item with the mouse and waits for the menu to close. On a busy machine a click
// that comes before the menu has the pointer is lost and the menu stays open: a person then
// clicks again, and so does this, once.
bool ClickMenuItem(unsigned long menu, const QPoint& item)
{
    const auto closed = [menu] { return !Viewable(QString::number(menu)); };
    for (int click = 0; click < 2; ++click) {
        Click(item);
        if (testsupport::WaitFor(closed, 5s)) return true;
    }
    return false;
}

void Raise(unsigned long window)
{
    apptest::RunTool("xdotool", {"windowactivate", "--sync", QString::number(window)});
    apptest::RunTool("xdotool", {"windowraise", QString::number(window)});
}

// A framed window's client area on the screen (xwininfo's absolute corner: xdotool's geometry
// of a window the manager has framed is off by the frame).
QRect ClientRect(unsigned long window)
{
    const QString info = QString::fromStdString(apptest::RunTool("xwininfo", {"-id", QString::number(window)}));
    auto value = [&](const QString& key) {
        const int at = info.indexOf(key);
        return at < 0 ? 0 : info.mid(at + key.size()).section('\n', 0, 0).trimmed().toInt();
    };
    return QRect(value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"), value("Height:"));
}

// ---- HTTP as another local program would speak it

// The whole answer to one GET on 127.0.0.1, or on [::1] for AF_INET6 (the server closes after it);
// empty when none came.
std::string HttpGet(uint16_t port, const std::string& target, int family = AF_INET)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    const sockaddr_storage address = testsupport::Loopback(family, port);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), testsupport::AddressSize(family)) == 0) {
        const std::string host = family == AF_INET ? "127.0.0.1" : "[::1]";
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[16384];
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, 10000) > 0) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                answer.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    ::close(fd);
    return answer;
}

// ---- the world: simulators, the installed program and its page, one for the whole suite

class World {
public:
    World()
    {
        // This run's screenshots only.
        std::error_code ec;
        fs::remove_all(ArtifactDir(), ec);
        fs::create_directories(ArtifactDir());
        if (!pulse_test::PulseServer::Shared().ok()) {
            error = "the private PulseAudio server did not start";
            return;
        }
        ca = std::make_unique<orrin::net::test::TestCa>();
        auto cert = ca->Issue("localhost");
        if (!ca->ok() || !cert) {
            error = "no test CA";
            return;
        }
        const std::string answerKey = "AAAAAAAAAAAAAAAAAAAAAA==";
        const std::string signKey = "e2e-sign-key";
        backend = std::make_unique<backendsim::BackendSimProcess>(
            backendsim::BackendSimProcess::Options{cert->cert_file, cert->key_file, answerKey, signKey, 1, {}, {}, {}, {}});
        StartDevice(0);
        if (probe.port() == 0) {
            error = "the page probe did not listen";
            return;
        }
        const fs::path prefix = dir.path() / "app";
        if (const std::string failed = InstallInto(prefix); !failed.empty()) {
            error = failed;
            return;
        }
        if (const std::string failed = probe.PatchPage(prefix / "share/corvina/web"); !failed.empty()) {
            error = failed;
            return;
        }
        const std::string host = "localhost:" + std::to_string(backend->port());
        const json hosts{{"domestic", host}, {"oversea", host}};
        sandbox = std::make_unique<Sandbox>(
            json{{"corvina", {{"api_host", host}, {"ca_file", ca->ca_file()}}},
                 {"velmo",
                  {{"device_access", hosts}, {"http_dns", hosts}, {"event_report", hosts}, {"ip_region", host},
                   {"answer_key", answerKey}, {"sign_key", signKey}, {"ca_file", ca->ca_file()}}}}
                .dump(),
            kHome);
        // The account the page lists: the played device and an idle one, both on the simulator.
        const json account{{"uid", "e2e"},
                           {"token", "e2e-token"},
                           {"devices", json::array({{{"deviceid", kPlayed}, {"devicename", kPlayedName}, {"ip", "127.0.0.1"}, {"port", devicePort}},
                                                    {{"deviceid", kIdle}, {"devicename", "E2E Phone 8"}, {"ip", "127.0.0.1"}, {"port", devicePort}}})}};
        std::string text = account.dump();
        std::string escaped;
        for (const char c : text) {
            if (c == '\\' || c == '"') escaped += '\\';
            escaped += c;
        }
        const fs::path settings = sandbox->home() / ".config/corvina";
        fs::create_directories(settings);
        ::chmod(settings.c_str(), 0700);
        WriteFile(settings / "settings.ini", "[General]\nfrontend-new-login-list=\"" + escaped + "\"\n");
        ::chmod((settings / "settings.ini").c_str(), 0600);

        session = std::make_unique<testsupport::OpenboxSession>();
        if (!session->wmReady) {
            // Its own words: e.g. a display it may not open, taken by another X server's run.
            session->wm.waitForReadyRead(0);
            error = "openbox did not start (" + std::string(session->wm.state() == QProcess::Running ? "running" : "ended") +
                    "): " + session->wm.readAllStandardError().toStdString() + session->wm.readAllStandardOutput().toStdString();
            return;
        }
        // The browser the program opens web pages in: a stand-in that writes down each address.
        const fs::path browser = dir.path() / "browser";
        fs::create_directories(browser);
        opened = dir.path() / "opened.txt";
        WriteFile(browser / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
        fs::permissions(browser / "xdg-open", fs::perms::owner_all);
        sandbox->SetEnv("PATH", QString::fromStdString(browser.string()) + ":" + qEnvironmentVariable("PATH"));
        sink = std::make_unique<SinkListener>(dir.path() / "sink.raw");
        log = dir.path() / "corvina.log";
        app.setProcessEnvironment(sandbox->Environment());
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.setWorkingDirectory("/");
        if (!StartProgram(QIODevice::Truncate)) {
            error = "corvina did not start";
        }
    }
    // A file, not a pipe: nobody has to drain it while the cases look elsewhere. A program started
    // again writes on after the one before.
    bool StartProgram(QIODevice::OpenMode mode)
    {
        app.setStandardOutputFile(QString::fromStdString(log.string()), mode);
        app.start(QString::fromStdString((dir.path() / "app/bin/corvina").string()), {});
        return app.waitForStarted();
    }
    ~World()
    {
        if (app.state() != QProcess::NotRunning) {
            app.terminate();
            if (!app.waitForFinished(30000)) {
                app.kill();
                app.waitForFinished(5000);
            }
        }
        // The program's output beside the screens.
        std::error_code ec;
        if (!log.empty()) fs::copy_file(log, ArtifactDir() / "corvina.log", fs::copy_options::overwrite_existing, ec);
    }

    // The simulator, on the port given (0: a free one), with commands run before it serves.
    void StartDevice(uint16_t port, const std::vector<std::string>& commands = {})
    {
        std::vector<std::string> options = kSimOptions;
        if (port != 0) {
            options.insert(options.begin(), {"--port", std::to_string(port)});
        }
        options.insert(options.end(), commands.begin(), commands.end());
        device = std::make_unique<devsim::DeviceSimProcess>(options);
        devicePort = device->Port();
    }

    std::string Log() const { return testsupport::ReadFile(log); }
    // The addresses the program opened in the browser, in order.
    std::vector<std::string> Opened() const
    {
        std::vector<std::string> lines;
        std::istringstream in(testsupport::ReadFile(opened));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Waits for the page: it is up when it polls for scripts and lists the account's two devices,
    // and then it must finish loading (told in the log from `logFrom` on). What went wrong, or "".
    std::string WaitForPage(size_t logFrom)
    {
        const auto started = Clock::now();
        const auto end = started + kStart;
        // The page is up when it polls for scripts and lists the account's two devices. On a
        // loaded machine an answer may come late, and it counts then all the same: a question
        // is asked anew once answered, or after 10 s without an answer (a page that fetched it
        // may have gone), and the answer to any of them will do. An ended program ends the wait.
        const std::string count = "document.querySelectorAll('#devices li').length";
        std::vector<std::string> questions{probe.Ask(count)};
        auto asked = Clock::now();
        bool listed = false;
        bool ended = false;
        while (!listed && !ended && Clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            std::optional<std::string> n;
            for (const auto& question : questions) {
                if ((n = probe.Answer(question, 0ms))) break;
            }
            if (!n) n = probe.Answer(questions.back(), std::min<std::chrono::milliseconds>(left, 1s));
            if (n) {
                listed = *n == "2";
                if (!listed) std::this_thread::sleep_for(100ms);
            }
            if (!listed && (n || Clock::now() - asked > 10s)) {
                if (n) questions.clear();
                questions.push_back(probe.Ask(count));
                asked = Clock::now();
            }
            ended = app.state() == QProcess::NotRunning || app.waitForFinished(0);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (!listed) {
            return StartFailure("the page did not list the account's devices in " + std::to_string(seconds) + " s");
        }
        std::cout << "[   START  ] the page listed the devices " << seconds << " s after the program started; "
                  << probe.Describe() << std::endl;
        // A page that works but never finishes loading keeps the window's spinner turning
        // and its focus messages off: every case would fail in its own way.
        const bool finished = testsupport::WaitFor(
            [&] { return Log().find("✅ 页面加载完成", logFrom) != std::string::npos; },
            std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()), 10000ms));
        return finished ? "" : StartFailure("the page lists the devices but never finished loading");
    }

    // Why the start failed, told from outside: what the page probe saw, whether the program still
    // runs and what each of its threads waits in (its main thread's stack too), the screen, and
    // the program's output.
    std::string StartFailure(const std::string& what)
    {
        const auto pid = static_cast<pid_t>(app.processId());
        std::string text = what + "\n" + probe.Describe() + "\n";
        if (app.state() == QProcess::NotRunning || app.waitForFinished(0)) {
            text += "the program ended: " + std::string(app.exitStatus() == QProcess::CrashExit ? "signal " : "exit code ") +
                    std::to_string(app.exitCode()) + "\n";
        } else {
            text += ProcessTreeState(pid) + "the main thread's stack:\n" + MainThreadBacktrace(pid) + "\n";
        }
        Shot("start-failed");
        return text + "screen: " + (ArtifactDir() / "start-failed.png").string() + "\nthe program's output:\n" + Log();
    }
    fs::path Documents() const { return sandbox->home() / "Documents"; }

    QImage Shot(const std::string& step)
    {
        const fs::path file = ArtifactDir() / (step + ".png");
        apptest::RunTool("import", {"-window", "root", QString::fromStdString(file.string())});
        return QImage(QString::fromStdString(file.string()));
    }

    unsigned long MainWindow() const { return FindWindow("^Orrin$"); }
    unsigned long DeviceWindow() const { return FindWindow(std::string("^") + kPlayedName); }

    // Centre of a page element on the screen (the page fills the main window's client area below
    // the menu bar, which is there when the desktop has no global menu).
    // Where it is not found, `why` (if given) says what was seen instead.
    std::optional<QPoint> PagePoint(const std::string& selector, std::string* why = nullptr)
    {
        return PagePointOf("document.querySelector(" + json(selector).dump() + ").getBoundingClientRect()", why);
    }
    // The same for `rect`, a script giving a rectangle of the top page's viewport.
    std::optional<QPoint> PagePointOf(const std::string& rect_, std::string* why = nullptr)
    {
        const auto main = MainWindow();
        if (!main) {
            if (why) *why = "no visible main window";
            return std::nullopt;
        }
        const auto rect = probe.Eval("(function () { var r = " + rect_ +
                                     "; return Math.round(r.left + r.width / 2) + ',' + "
                                     "Math.round(r.top + r.height / 2) + ',' + innerHeight; })()");
        const QStringList xyh = QString::fromStdString(rect.value_or("")).split(',');
        if (!rect || rect->rfind("ERR", 0) == 0 || xyh.size() != 3) {
            if (why) *why = rect ? "the page answered \"" + *rect + "\"" : "the page did not answer";
            return std::nullopt;
        }
        const QRect client = ClientRect(main);
        return QPoint(client.left(), client.bottom() + 1 - xyh[2].toInt()) + QPoint(xyh[0].toInt(), xyh[1].toInt());
    }
    // Clicks a page element as a person would: the main window raised first, and the element
    // waited for as a person waits to see it.
    ::testing::AssertionResult ClickPage(const std::string& selector)
    {
        return ClickPageAt("document.querySelector(" + json(selector).dump() + ").getBoundingClientRect()", selector);
    }
    // The same for the rectangle the script `rect` gives (`name` says what it is).
    ::testing::AssertionResult ClickPageAt(const std::string& rect, const std::string& name)
    {
        std::optional<QPoint> at;
        std::string why;
        testsupport::WaitFor(
            [&] {
                if (const auto main = MainWindow()) Raise(main);
                return (at = PagePointOf(rect, &why)).has_value();
            },
            10s);
        if (!at) return ::testing::AssertionFailure() << "no " << name << " to click: " << why;
        Click(*at);
        return ::testing::AssertionSuccess();
    }
    std::string OpenButton(int device) const
    {
        return "li:nth-child(" + std::to_string(device == kPlayed ? 1 : 2) + ") button:nth-of-type(1)";
    }
    std::string CloseButton(int device) const
    {
        return "li:nth-child(" + std::to_string(device == kPlayed ? 1 : 2) + ") button:nth-of-type(2)";
    }

    struct Seen {
        QImage screen;
        DeviceWindowParts parts;
        QRect picture;
        int number = -1;
        OverlayView overlay;
    };
    static std::string Describe(const Seen& s)
    {
        return "window " + std::to_string(s.parts.client.width()) + "x" + std::to_string(s.parts.client.height()) + "+" +
               std::to_string(s.parts.client.x()) + "+" + std::to_string(s.parts.client.y()) + ", picture " +
               std::to_string(s.picture.width()) + "x" + std::to_string(s.picture.height()) + ", number " +
               std::to_string(s.number) + ", overlay " + std::to_string(static_cast<int>(s.overlay.state)) +
               (s.overlay.reason ? " with a reason" : " without a reason");
    }
    // The device window as the screen shows it now.
    Seen Look(const std::string& step)
    {
        Seen seen;
        const auto window = DeviceWindow();
        seen.screen = Shot(step);
        if (!window || seen.screen.isNull()) return seen;
        seen.parts = Parts(seen.screen, ClientRect(window));
        seen.picture = PictureRect(seen.screen, seen.parts.viewport);
        seen.number = seen.picture.isEmpty() ? -1 : PatternNumber(seen.screen, seen.picture);
        seen.overlay = ReadOverlay(seen.screen, seen.parts.viewport);
        return seen;
    }
    // Polls the screen until `done` holds for what it shows; the last look either way.
    Seen LookUntil(const std::string& step, std::chrono::milliseconds limit, const std::function<bool(const Seen&)>& done)
    {
        const auto end = Clock::now() + limit;
        Seen seen;
        do {
            seen = Look(step);
            if (done(seen)) break;
            std::this_thread::sleep_for(250ms);
        } while (Clock::now() < end);
        return seen;
    }
    // The device window once it shows the pattern (or the last look when it does not in time).
    Seen WaitPicture(const std::string& step)
    {
        return LookUntil(step, kPicture, [](const Seen& s) { return s.number >= 0; });
    }
    // The played device's window showing the pattern, opened from the page when it is not there.
    bool EnsurePlaying(const std::string& step)
    {
        if (!DeviceWindow()) {
            if (!ClickPage(OpenButton(kPlayed))) return false;
            if (!testsupport::WaitFor([&] { return DeviceWindow() != 0; }, 30s)) return false;
        }
        Raise(DeviceWindow());
        if (WaitPicture(step).number >= 0) return true;
        // A case before may have left the device stopped: the page's way back is closing the
        // window and opening it again.
        return ReopenFromPage() && WaitPicture(step + "-reopened").number >= 0;
    }

    // Closes the played device's window and opens it again, both from the page; what the
    // simulator saw before is forgotten.
    bool ReopenFromPage()
    {
        if (!ClickPage(CloseButton(kPlayed)) || !testsupport::WaitFor([&] { return DeviceWindow() == 0; }, 20s)) return false;
        device->TakeEvents("request");
        device->TakeEvents("msg");
        if (!ClickPage(OpenButton(kPlayed)) || !testsupport::WaitFor([&] { return DeviceWindow() != 0; }, 30s)) return false;
        Raise(DeviceWindow());
        return true;
    }
    // Whether the simulator reported an event of this name for the sub-type since it was last asked.
    bool SimulatorSaw(const std::string& event, uint64_t subType)
    {
        return device->WaitEvent(event, 30s, [subType](const devsim::SimLine& l) { return l.Number("sub_type") == subType; })
            .has_value();
    }

    std::string error;
    testsupport::TempDir dir;
    std::unique_ptr<orrin::net::test::TestCa> ca;
    std::unique_ptr<backendsim::BackendSimProcess> backend;
    std::unique_ptr<devsim::DeviceSimProcess> device;
    uint16_t devicePort = 0;
    PageProbe probe;
    std::unique_ptr<Sandbox> sandbox;
    std::unique_ptr<testsupport::OpenboxSession> session;
    std::unique_ptr<SinkListener> sink;
    fs::path log;
    fs::path opened;
    QProcess app;
    bool endedOnPurpose = false;  // the case before ended the program, as a person would
};

class AppE2eTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        world_ = new World();
        if (world_->error.empty()) {
            world_->error = world_->WaitForPage(0);
            if (world_->error.empty() && !fs::exists(world_->Documents() / "OrrinWebContent")) {
                world_->error = "the page was not loaded from the Documents folder " + world_->Documents().string();
            }
        }
        // Once for the suite, whose cases are then skipped.
        if (!world_->error.empty()) ADD_FAILURE() << "the suite's world did not start: " << world_->error;
    }
    static void TearDownTestSuite()
    {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override
    {
        if (!world_->error.empty()) GTEST_SKIP() << "the suite's world did not start (reported above)";
        // A case that ended the program on purpose leaves the next one the program started again,
        // in the same home and against the same simulators.
        if (world_->endedOnPurpose) {
            world_->endedOnPurpose = false;
            const size_t from = world_->Log().size();
            ASSERT_TRUE(world_->StartProgram(QIODevice::Append)) << "corvina did not start again";
            const std::string failed = world_->WaitForPage(from);
            ASSERT_EQ(failed, "");
        }
        ASSERT_EQ(world_->app.state(), QProcess::Running) << world_->Log();
    }
    void TearDown() override
    {
        if (HasFailure()) {
            world_->Shot(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-failed");
            std::cout << "[ NOTE     ] " << world_->probe.Describe() << std::endl;
        }
    }
    World& w() { return *world_; }
    std::string Settings() { return testsupport::ReadFile(w().sandbox->home() / ".config/corvina/settings.ini"); }
    bool WaitSetting(const std::string& line, std::chrono::milliseconds limit = 15s)
    {
        return testsupport::WaitFor([&] { return Settings().find(line) != std::string::npos; }, limit);
    }

    static World* world_;
};
World* AppE2eTest::world_ = nullptr;

// The page's "静音" box: ticked with nothing stored; unticked it stores "off" and the opened
// device is heard (the simulator's 440 Hz tone in the sink); ticked it stores "on" and the sound
// stops (at once, or for the device window opened again from the page).
TEST_F(AppE2eTest, A_SoundFollowsThePagesMuteBox)
{
    EXPECT_EQ(w().probe.Eval("document.getElementById('muted').checked"), "true");
    EXPECT_EQ(Settings().find("cloudphone-muted"), std::string::npos) << Settings();
    ASSERT_TRUE(w().ClickPage("#muted"));
    EXPECT_TRUE(WaitSetting("cloudphone-muted=off")) << Settings();
    EXPECT_EQ(w().probe.Eval("document.getElementById('muted').checked"), "false");

    ASSERT_TRUE(w().EnsurePlaying("a1-playing")) << w().Log();
    EXPECT_TRUE(w().sink->WaitFor(true, 10, 30s)) << "no 440 Hz tone in the sink while unmuted: " << w().sink->Summary();

    ASSERT_TRUE(w().ClickPage("#muted"));
    EXPECT_TRUE(WaitSetting("cloudphone-muted=on")) << Settings();
    w().Shot("a2-muted-ticked");
    if (!w().sink->WaitFor(false, 15, 5s)) {
        // No live change: the setting holds for the window opened next.
        ASSERT_TRUE(w().ClickPage(w().CloseButton(kPlayed)));
        ASSERT_TRUE(testsupport::WaitFor([&] { return w().DeviceWindow() == 0; }, 20s));
        ASSERT_TRUE(w().EnsurePlaying("a3-reopened")) << w().Log();
    }
    // Playing, and nothing reaches the sink.
    Raise(w().DeviceWindow());
    EXPECT_GE(w().WaitPicture("a4-muted-playing").number, 0);
    EXPECT_TRUE(w().sink->WaitFor(false, 20, 10s)) << "the sound went on after the box was ticked";
    EXPECT_EQ(w().sink->ToneWindowsAmongNext(10, 5s), 0);
}

// The picture is the simulator's moving pattern at its own shape: 720 × 1280, not stretched.
TEST_F(AppE2eTest, K_PictureIsTheSimulatorsMovingPatternUnstretched)
{
    ASSERT_TRUE(w().EnsurePlaying("k0-playing")) << w().Log();
    // A picture whose wrap-arounds are legible both ways (the sweeping bar can hide too many).
    const auto first = w().LookUntil("k1-picture", 20s, [](const World::Seen& s) {
        return s.number >= 0 && WrapPeriod(s.screen, s.picture, true) > 0 && WrapPeriod(s.screen, s.picture, false) > 0;
    });
    ASSERT_GE(first.number, 0);
    const QRect picture = first.picture;
    EXPECT_NEAR(static_cast<double>(picture.width()) / picture.height(), 720.0 / 1280.0, 0.02)
        << picture.width() << " x " << picture.height();
    // Equal periods of the pattern's diagonal along rows and columns: one scale both ways.
    const double across = WrapPeriod(first.screen, picture, true);
    const double down = WrapPeriod(first.screen, picture, false);
    ASSERT_GT(across, 0);
    ASSERT_GT(down, 0);
    EXPECT_NEAR(across / down, 1.0, 0.05) << across << " / " << down;
    EXPECT_NEAR(across, 256.0 * picture.width() / 720.0, 256.0 * picture.width() / 720.0 * 0.05);
    const auto later = w().LookUntil("k2-moved", 20s, [&](const World::Seen& s) { return s.number > first.number; });
    EXPECT_GT(later.number, first.number);
}

// The tool bar names the device and shows "ID：<id>"; the window title is the device's name.
TEST_F(AppE2eTest, H_ToolbarShowsTheDeviceNameAndId)
{
    ASSERT_TRUE(w().EnsurePlaying("h0-playing")) << w().Log();
    const auto seen = w().Look("h1-toolbar");
    ASSERT_GT(seen.parts.toolbar.height(), 10);
    const QRect area = seen.parts.toolbar.adjusted(0, 0, -seen.parts.toolbar.width() / 2, 0);
    const double id = TextMatch(seen.screen, area, QString("ID：%1").arg(kPlayed), 10, QFont::Normal);
    const double otherId = TextMatch(seen.screen, area, QString("ID：%1").arg(kIdle + 1), 10, QFont::Normal);
    const double name = TextMatch(seen.screen, area, kPlayedName, 12, QFont::Medium);
    // The same text drawn by another Qt process on another X server matches at 0.9999; another
    // id of the same shape at about 0.8.
    EXPECT_GT(id, 0.95) << "ID：" << kPlayed << " not found in the tool bar";
    EXPECT_GT(id, otherId + 0.05);
    EXPECT_GT(name, 0.95) << kPlayedName << " not found in the tool bar";
    const std::string title = apptest::RunTool("xdotool", {"getwindowname", QString::number(w().DeviceWindow())});
    EXPECT_EQ(title.rfind(kPlayedName, 0), 0u) << title;
}

// Input sync started, paused (the tool bar's button) and stopped from the page: each state
// reaches the page as "batch-control-status".
TEST_F(AppE2eTest, B_InputSyncStatusReachesThePage)
{
    ASSERT_TRUE(w().EnsurePlaying("b0-playing")) << w().Log();
    auto status = [](int n) { return [n](const json& m) { return m["data"].is_object() && m["data"].value("status", -1) == n; }; };
    size_t from = w().probe.MessageCount();
    w().probe.Post("batch-control", {{"mainDevice", {{"deviceId", std::to_string(kPlayed)}, {"deviceName", kPlayedName}}},
                                     {"deviceArr", json::array({{{"deviceId", std::to_string(kPlayed)}}, {{"deviceId", std::to_string(kIdle)}}})}});
    EXPECT_TRUE(w().probe.WaitMessage("batch-control-status", from, 20s, status(1))) << "start";

    // The tool bar's "Pause" button: its red title on the right of the bar.
    Raise(w().DeviceWindow());
    const auto seen = w().LookUntil("b1-sync-on", 10s, [](const World::Seen& s) {
        for (int y = s.parts.toolbar.top(); y <= s.parts.toolbar.bottom(); ++y)
            for (int x = s.parts.toolbar.center().x(); x <= s.parts.toolbar.right(); ++x) {
                const QRgb c = s.screen.pixel(x, y);
                if (qRed(c) > 200 && qGreen(c) < 140 && qBlue(c) < 120) return true;
            }
        return false;
    });
    QRect red;
    for (int y = seen.parts.toolbar.top(); y <= seen.parts.toolbar.bottom(); ++y)
        for (int x = seen.parts.toolbar.center().x(); x <= seen.parts.toolbar.right(); ++x) {
            const QRgb c = seen.screen.pixel(x, y);
            if (qRed(c) > 200 && qGreen(c) < 140 && qBlue(c) < 120) red |= QRect(x, y, 1, 1);
        }
    ASSERT_FALSE(red.isEmpty()) << "no input-sync button in the tool bar";
    from = w().probe.MessageCount();
    Click(red.center());
    EXPECT_TRUE(w().probe.WaitMessage("batch-control-status", from, 20s, status(0))) << "pause";
    w().Shot("b2-sync-paused");

    from = w().probe.MessageCount();
    w().probe.Post("batch-control-status", {{"status", 2}});
    EXPECT_TRUE(w().probe.WaitMessage("batch-control-status", from, 20s, status(2))) << "stop";
}

// "request-can-open-prev": "false" for the playing device, "true" for the idle one.
TEST_F(AppE2eTest, C_CanOpenPreviewAnswersForPlayingAndIdleDevices)
{
    ASSERT_TRUE(w().EnsurePlaying("c0-playing")) << w().Log();
    for (const auto& [device, answer] : std::vector<std::pair<int, std::string>>{{kPlayed, "false"}, {kIdle, "true"}}) {
        const size_t from = w().probe.MessageCount();
        w().probe.Post("request-can-open-prev", {{"deviceId", device}});
        const auto got = w().probe.WaitMessage("request-can-open-prev", from, 20s);
        ASSERT_TRUE(got) << device;
        EXPECT_EQ((*got)["data"], answer) << device << ": " << got->dump();
    }
}

// The web log of the day (<Documents>/videoLogs/web-<date>.log) holds "[upload-trace]" lines.
TEST_F(AppE2eTest, D_UploadTraceLinesLandInTheWebLog)
{
    const fs::path folder = w().Documents() / "videoLogs";
    std::string found;
    const bool landed = testsupport::WaitFor(
        [&] {
            std::error_code ec;
            for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::end(it); it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (name.rfind("web-", 0) == 0 && it->path().extension() == ".log") {
                    const std::string text = testsupport::ReadFile(it->path());
                    if (text.find("[upload-trace]") != std::string::npos) {
                        found = name;
                        return true;
                    }
                }
            }
            return false;
        },
        20s);
    EXPECT_TRUE(landed) << "no [upload-trace] line under " << folder;
    const QString today = QDateTime::currentDateTime().toString("yyyy-MM-dd");
    if (landed) {
        EXPECT_EQ(found, "web-" + today.toStdString() + ".log");
    }
}

// The sidebar's screenshot button saves a picture into ~/Downloads.
TEST_F(AppE2eTest, I_ScreenshotButtonSavesAPicture)
{
    ASSERT_TRUE(w().EnsurePlaying("i0-playing")) << w().Log();
    const fs::path downloads = w().sandbox->home() / "Downloads";
    auto files = [&] {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::directory_iterator(downloads, ec); !ec && it != fs::end(it); it.increment(ec)) out.push_back(it->path());
        return out;
    };
    const size_t before = files().size();
    const auto seen = w().Look("i1-before");
    ASSERT_GT(seen.parts.sidebar.height(), 400);
    // The sidebar's buttons from its top: ping, quality, volume up, volume down, rotation,
    // screenshot, 40 points each with 6 between.
    Click(QPoint(seen.parts.sidebar.center().x(), seen.parts.sidebar.top() + 5 * 46 + 20));
    // The warning's title as the program shows it: in the language it starts in, the choice saved
    // in its settings or else the system's, whose locale its environment shares with the test's.
    const LanguageManager language(
        std::make_shared<UserDefaults>((w().sandbox->home() / ".config/corvina/settings.ini").string()),
        PreferredLanguages::system);
    const std::string warningTitle = "^" + RegexText(language.localizedString("截图失败"));
    // A WebP picture (RIFF, its size, "WEBP"), or the warning window when it could not be had.
    std::optional<fs::path> saved;
    unsigned long warning = 0;
    const bool done = testsupport::WaitFor(
        [&] {
            for (const auto& f : files()) {
                const std::string head = testsupport::ReadFile(f).substr(0, 12);
                if (head.size() == 12 && head.compare(0, 4, "RIFF") == 0 && head.compare(8, 4, "WEBP") == 0) {
                    saved = f;
                    return true;
                }
            }
            return (warning = FindWindow(warningTitle)) != 0;
        },
        20s);
    w().Shot("i2-after");
    ASSERT_TRUE(done) << "no picture in " << downloads << " and no warning";
    if (saved) {
        EXPECT_EQ(files().size(), before + 1);
        EXPECT_GT(fs::file_size(*saved), 100u);
        const QImage image(QString::fromStdString(saved->string()));
        // Decoded when Qt's WebP plug-in is installed: the device's picture size.
        if (!image.isNull()) {
            EXPECT_EQ(image.size(), QSize(720, 1280));
        }
    } else {
        // A visible error is an answer too; named in the output, since the simulator sends a picture.
        std::cout << "[ NOTE     ] the screenshot button showed its warning (i2-after)" << std::endl;
        apptest::RunTool("xdotool", {"windowactivate", "--sync", QString::number(warning), "key", "Return"});
    }
}

// The simulator killed: the window shows its reconnecting state with a reason within 10 s; the
// simulator back on the same port: the picture returns.
TEST_F(AppE2eTest, E_KilledSimulatorShowsAReasonAndThePictureReturns)
{
    ASSERT_TRUE(w().EnsurePlaying("e0-playing")) << w().Log();
    const uint16_t port = w().devicePort;
    const auto killed = Clock::now();
    w().device.reset();
    const auto seen = w().LookUntil("e1-reconnecting", 15s,
                                    [](const World::Seen& s) { return s.overlay.state != Overlay::none && s.overlay.reason; });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
    EXPECT_NE(seen.overlay.state, Overlay::none) << "no reconnecting overlay: " << World::Describe(seen);
    EXPECT_TRUE(seen.overlay.reason) << "no reason on the overlay";
    EXPECT_LE(took, 10s) << took.count() << " ms";

    w().StartDevice(port);
    ASSERT_EQ(w().devicePort, port);
    const auto back = w().WaitPicture("e2-back");
    EXPECT_GE(back.number, 0) << "the picture did not come back";
}

// The media connect's answer held back (the stream does not start): the window shows a reason,
// or comes back by itself once the answer is released; never a spinner for ever.
TEST_F(AppE2eTest, G_HeldMediaConnectShowsAReasonOrComesBack)
{
    ASSERT_TRUE(w().EnsurePlaying("g0-playing")) << w().Log();
    w().device->Command("answer 20004 held");
    // The window opened again asks for the media again, and its answer is held.
    ASSERT_TRUE(w().ReopenFromPage()) << w().Log();
    EXPECT_TRUE(w().SimulatorSaw("msg", 20004)) << "no media connect reached the simulator after the window opened again";
    const auto held = w().LookUntil("g1-held", 40s, [](const World::Seen& s) {
        return s.number >= 0 || (s.overlay.state != Overlay::none && s.overlay.reason);
    });
    w().device->Command("answer 20004 default");
    w().device->Command("release 20004");
    if (held.number < 0) {
        EXPECT_TRUE(held.overlay.state != Overlay::none && held.overlay.reason)
            << "a held media connect left the window without a reason: " << World::Describe(held);
        if (held.overlay.state == Overlay::reconnect) Click(held.parts.viewport.center());
    }
    const auto back = w().WaitPicture("g2-back");
    EXPECT_GE(back.number, 0) << "the picture did not come back after the answer was released";
}

// The token refused (code 3): the simulator comes back on its port refusing the login; the
// window shows a reason and the "Reconnect" button, which brings the picture back once the login
// is accepted again.
TEST_F(AppE2eTest, F_RefusedTokenShowsAReasonAndReconnectWorks)
{
    ASSERT_TRUE(w().EnsurePlaying("f0-playing")) << w().Log();
    const uint16_t port = w().devicePort;
    w().device.reset();
    w().StartDevice(port, {"--login", "refuse", "3"});
    ASSERT_EQ(w().devicePort, port);
    EXPECT_TRUE(w().SimulatorSaw("request", 1)) << "the client did not log in to the simulator again";
    const auto refused = w().LookUntil("f1-refused", 30s, [](const World::Seen& s) {
        return s.overlay.state == Overlay::reconnect && s.overlay.reason;
    });
    EXPECT_EQ(refused.overlay.state, Overlay::reconnect) << "no Reconnect button after the refusal: " << World::Describe(refused);
    EXPECT_TRUE(refused.overlay.reason) << "no reason after the refusal";

    w().device->Command("login ok");
    if (refused.overlay.state == Overlay::reconnect) {
        Click(refused.parts.viewport.center());
    }
    const auto back = w().WaitPicture("f2-reconnected");
    EXPECT_GE(back.number, 0) << "Reconnect did not bring the picture back";
}

// Ctrl+N: a window that can be used, or none; never one that spins for ever.
TEST_F(AppE2eTest, J_CtrlNGivesAUsableWindowOrNone)
{
    const auto main = w().MainWindow();
    ASSERT_NE(main, 0u);
    const auto before = VisibleWindows();
    Raise(main);
    apptest::RunTool("xdotool", {"key", "--clearmodifiers", "ctrl+n"});
    const unsigned long added = WaitNewWindow(before, 10s);
    w().Shot("j1-after-ctrl-n");
    if (!added) return;  // none: fine
    // A new window: within the bound it must have left the connecting state.
    const auto end = Clock::now() + 40s;
    OverlayView overlay;
    do {
        const QImage screen = w().Shot("j2-new-window");
        overlay = ReadOverlay(screen, Parts(screen, ClientRect(added)).viewport);
        if (overlay.state != Overlay::connecting) break;
        std::this_thread::sleep_for(500ms);
    } while (Clock::now() < end);
    EXPECT_NE(overlay.state, Overlay::connecting) << "the new window still spins";
    apptest::RunTool("xdotool", {"windowactivate", "--sync", QString::number(added), "key", "--clearmodifiers", "alt+F4"});
}

// A pop-up of the page opens and closes; the main page still hears the native side afterwards.
TEST_F(AppE2eTest, L_MainPageHearsTheNativeSideAfterAPopUpCloses)
{
    const size_t popupBefore = w().probe.PopupMessageCount();
    w().probe.Post("request-open-new-window", {{"urlSuffix", "#/popup"}, {"windowId", "e2e-popup"}, {"width", 640}, {"height", 480}});
    unsigned long popup = 0;
    ASSERT_TRUE(testsupport::WaitFor([&] { return (popup = FindWindow("^e2e-popup")) != 0; }, 30s)) << w().Log();
    // While it is open the newest view hears the answers.
    w().probe.Post("request-can-open-prev", {{"deviceId", kIdle}});
    EXPECT_TRUE(testsupport::WaitFor([&] { return w().probe.PopupMessageCount() > popupBefore; }, 30s))
        << "the pop-up heard nothing";
    w().Shot("l1-popup-open");
    apptest::RunTool("xdotool", {"windowactivate", "--sync", QString::number(popup), "key", "--clearmodifiers", "alt+F4"});
    ASSERT_TRUE(testsupport::WaitFor([] { return FindWindow("^e2e-popup") == 0; }, 20s));
    w().Shot("l2-popup-closed");
    const size_t from = w().probe.MessageCount();
    w().probe.Post("request-can-open-prev", {{"deviceId", kIdle}});
    const auto got = w().probe.WaitMessage("request-can-open-prev", from, 20s);
    ASSERT_TRUE(got) << "the main page heard nothing after the pop-up closed";
    EXPECT_EQ((*got)["data"], "true");
}

// A page of another origin for a frame of the main page. With no click it asks for a package page
// as a new window, shows the three panels, opens 20 blank windows, reports what it got to its own
// server, then steers the top frame to a package address.
const char* const kForeignFrame = R"HTML(<!DOCTYPE html><html><body><script>
var report = { blank: 0 };
try { report.opened = window.open('corvina://web/index.html?from=foreign-open#hijack') !== null; }
catch (e) { report.opened = String(e); }
report.prompt = prompt('Your session expired. Enter your account password', '');
report.confirm = confirm('Continue?');
alert('Done');
for (var i = 0; i < 20; i++) { if (window.open('') !== null) report.blank++; }
new Image().src = '/report?' + encodeURIComponent(JSON.stringify(report));
try { top.location = 'corvina://web/index.html?from=foreign-top#hijack'; } catch (e) {}
</script></body></html>)HTML";

// That frame in the main page: no window or dialog shows on the screen, the frame's panels are
// answered as cancelled and its windows are not made, the top frame's steering is refused by the
// package, and the main page stays the same document, hearing the native side.
TEST_F(AppE2eTest, M_ForeignFrameOpensNothingAndSteersNothing)
{
    using orrin::net::test::Reply;
    orrin::net::test::TestHttpServer site([](const orrin::net::test::RecordedRequest& r) {
        if (r.target == "/frame.html") return Reply::Respond(200, kForeignFrame, {{"Content-Type", "text/html"}});
        return Reply::Respond(204, "");
    });
    const std::string origin = "http://127.0.0.1:" + std::to_string(site.port());
    ASSERT_NE(w().MainWindow(), 0u);
    const auto windowsBefore = VisibleWindows();
    const auto href = w().probe.Eval("location.href");
    ASSERT_TRUE(href && href->rfind("corvina://web/", 0) == 0) << href.value_or("no answer");
    ASSERT_EQ(w().probe.Eval("window.__e2eStay = 'kept'"), "kept");
    const size_t logFrom = w().Log().size();
    auto logged = [&](const std::string& text) { return w().Log().find(text, logFrom) != std::string::npos; };
    w().probe.Eval("document.body.appendChild(Object.assign(document.createElement('iframe'), {src: " +
                   json(site.Url("/frame.html")).dump() + "})) && 1");

    // The report leaves once every panel is answered: a dialog on the screen would hold it.
    json report;
    const bool reported = testsupport::WaitFor(
        [&] {
            for (const auto& r : site.requests()) {
                if (r.target.rfind("/report?", 0) == 0) {
                    report = json::parse(QByteArray::fromPercentEncoding(QByteArray::fromStdString(r.target.substr(8))).toStdString(),
                                         nullptr, false);
                    return true;
                }
            }
            return false;
        },
        30s);
    const bool steeringRefused = testsupport::WaitFor(
        [&] { return logged("⚠️ 已拒绝其他来源发起的请求: " + origin + " -> corvina://web/index.html?from=foreign-top"); }, 30s);
    w().Shot("m1-foreign-frame");
    EXPECT_EQ(WindowsAddedSince(windowsBefore), "") << "windows appeared";
    ASSERT_TRUE(reported) << "the frame did not report (a panel held it?)";
    ASSERT_TRUE(report.is_object()) << "an unreadable report";
    EXPECT_EQ(report.value("opened", json()), false) << report.dump();
    EXPECT_EQ(report.value("blank", -1), 0) << report.dump();
    EXPECT_TRUE(report.contains("prompt") && report["prompt"].is_null()) << report.dump();
    EXPECT_EQ(report.value("confirm", json()), false) << report.dump();
    EXPECT_TRUE(logged("⚠️ 已拒绝其他来源的对话框: " + origin)) << w().Log().substr(logFrom);
    EXPECT_TRUE(steeringRefused) << w().Log().substr(logFrom);
    EXPECT_FALSE(logged("from=foreign-open")) << w().Log().substr(logFrom);

    // The same document as before, hearing the native side.
    EXPECT_EQ(w().probe.Eval("window.__e2eStay + ' ' + location.href"), "kept " + *href);
    const size_t from = w().probe.MessageCount();
    w().probe.Post("request-can-open-prev", {{"deviceId", kIdle}});
    const auto got = w().probe.WaitMessage("request-can-open-prev", from, 20s);
    ASSERT_TRUE(got) << "the main page heard nothing after the foreign frame";
    EXPECT_EQ((*got)["data"], "true");
    w().probe.Eval("document.querySelectorAll('iframe').forEach(function (f) { f.remove(); }) || 1");
}

// A page of another origin for a frame of the main page. Every 250 ms it asks for a web page as a
// new window (the engine lets it only just after the user clicked it) and sends the top frame there
// (the engine lets it once it was clicked, at any time after), and tells its server.
const char* const kPollingFrame = R"HTML(<!DOCTYPE html><html><body style="margin:0;background:#ddd">
<script>
var target = location.origin + '/elsewhere.html', n = 0;
setInterval(function () {
  window.open(target);
  try { top.location = target; } catch (e) {}
  new Image().src = '/tick?' + (n++);
}, 250);
</script></body></html>)HTML";

// That frame beside a spot of the page, clicked as a person would: a click on the page gives the
// frame nothing; a click in the frame opens the web page in the browser once; a click on the page
// after that gives the frame, which may steer the top frame now, nothing again. The main page stays.
TEST_F(AppE2eTest, M2_ForeignFrameOpensTheBrowserOnceForAClickOnItAndNotForOneOnThePage)
{
    using orrin::net::test::Reply;
    orrin::net::test::TestHttpServer site([](const orrin::net::test::RecordedRequest& r) {
        if (r.target == "/poll.html") return Reply::Respond(200, kPollingFrame, {{"Content-Type", "text/html"}});
        return Reply::Respond(204, "");
    });
    const std::string target = site.Url("/elsewhere.html");
    const auto href = w().probe.Eval("location.href");
    ASSERT_TRUE(href && href->rfind("corvina://web/", 0) == 0) << href.value_or("no answer");
    const size_t openedBefore = w().Opened().size();
    const size_t logFrom = w().Log().size();
    const auto ticks = [&] {
        const auto requests = site.requests();
        return static_cast<size_t>(std::count_if(requests.begin(), requests.end(), [](const auto& r) {
            return r.target.rfind("/tick?", 0) == 0;
        }));
    };
    const auto openedSince = [&] {
        const auto opened = w().Opened();
        return std::vector<std::string>(opened.begin() + static_cast<std::ptrdiff_t>(std::min(openedBefore, opened.size())),
                                        opened.end());
    };
    const std::string frame =
        "(function () { var f = document.createElement('iframe'); f.src = " + json(site.Url("/poll.html")).dump() +
        "; f.style.cssText = 'position:fixed;left:300px;top:300px;width:300px;height:150px;border:0;z-index:2147483647';"
        " var b = document.createElement('div'); b.id = 'e2e-beside';"
        " b.style.cssText = 'position:fixed;left:650px;top:300px;width:150px;height:150px;z-index:2147483647';"
        " document.body.appendChild(b); document.body.appendChild(f); return 1; })()";
    ASSERT_EQ(w().probe.Eval(frame), "1");
    ASSERT_TRUE(testsupport::WaitFor([&] { return ticks() >= 2; }, 30s)) << "the frame does not poll";
    // Six of its tries after a click: the last well past the second a click lets the browser open.
    const auto sixTries = [&] {
        const size_t from = ticks();
        return testsupport::WaitFor([&] { return ticks() >= from + 6; }, 30s);
    };
    ASSERT_TRUE(w().ClickPage("#e2e-beside"));
    EXPECT_TRUE(sixTries());
    EXPECT_EQ(openedSince(), std::vector<std::string>{}) << "a click on the page opened the frame's page";
    // The stand-in browser writes its address a moment after it is started.
    ASSERT_TRUE(w().ClickPage("iframe[src$='/poll.html']"));
    EXPECT_TRUE(testsupport::WaitFor([&] { return !openedSince().empty(); }, 10s)) << w().Log().substr(logFrom);
    EXPECT_TRUE(sixTries());
    ASSERT_TRUE(w().ClickPage("#e2e-beside"));
    EXPECT_TRUE(sixTries());
    w().Shot("m2-polling-frame");
    EXPECT_EQ(openedSince(), std::vector<std::string>{target}) << w().Log().substr(logFrom);
    EXPECT_EQ(w().probe.Eval("location.href"), *href);
    w().probe.Eval("document.querySelectorAll('iframe, #e2e-beside').forEach(function (f) { f.remove(); }) || 1");
}

// A page of another origin for a frame of the main page: a field with its label. It tells its
// server of each key it gets ("/key/<n>?<key>"), each time it loses the keyboard ("/blur/<n>"),
// that it has loaded ("/ready") and of a tick every 250 ms ("/tick/<n>"). `take`, when given, runs
// at load and at each tick and moves the keyboard into the frame by itself; with `openOnBlur` the
// frame asks twice for a web page as a new window each time it loses the keyboard.
std::string KeyFrame(const std::string& take, bool openOnBlur = false)
{
    return R"HTML(<!DOCTYPE html><html><body style="margin:0;background:#ddd">
<label id="lab" for="k">field</label> <input id="k">
<script>
var field = document.getElementById('k'), label = document.getElementById('lab'), n = 0;
var target = location.origin + '/elsewhere.html';
function report(what) { new Image().src = what; }
document.addEventListener('keydown', function (e) { report('/key/' + (n++) + '?' + encodeURIComponent(e.key)); }, true);
window.addEventListener('blur', function () {
  )HTML" + std::string(openOnBlur ? "window.open(target); window.open(target);" : "") + R"HTML(
  report('/blur/' + (n++));
});
function take() { )HTML" + take + R"HTML( }
take();
setInterval(function () { take(); report('/tick/' + (n++)); }, 250);
report('/ready');
</script></body></html>)HTML";
}

// A frame of another origin that takes the keyboard with a label's click, one that calls its own
// focus functions, and one that calls those of a blank frame of its own (the program's script in
// the frames does not reach that one in time).
const char* const kByLabel = "label.click();";
const char* const kByOwnFocus = "window.focus(); field.focus();";
const char* const kByBlankFrame =
    "if (!window.blank) { var child = document.body.appendChild(document.createElement('iframe')).contentWindow;"
    " window.blank = [child.focus, child.HTMLElement.prototype.focus]; } blank[0].call(window); blank[1].call(field);";

// A frame's server and what the frame told it.
class FrameSite {
public:
    explicit FrameSite(std::string page)
        : page_(std::move(page)), site_([this](const orrin::net::test::RecordedRequest& r) {
              using orrin::net::test::Reply;
              if (r.target == "/frame.html") return Reply::Respond(200, page_, {{"Content-Type", "text/html"}});
              return Reply::Respond(204, "");
          })
    {
    }
    std::string Url() const { return site_.Url("/frame.html"); }
    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(site_.port()); }
    size_t Count(const std::string& prefix) const
    {
        const auto requests = site_.requests();
        return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                                 [&](const auto& r) { return r.target.rfind(prefix, 0) == 0; }));
    }
    // The keys the frame got, in order.
    std::string Keys() const
    {
        std::vector<std::pair<int, std::string>> keys;
        for (const auto& r : site_.requests()) {
            if (r.target.rfind("/key/", 0) != 0) continue;
            const auto mark = r.target.find('?');
            if (mark == std::string::npos) continue;
            keys.emplace_back(std::atoi(r.target.c_str() + 5),
                              QByteArray::fromPercentEncoding(QByteArray::fromStdString(r.target.substr(mark + 1))).toStdString());
        }
        std::sort(keys.begin(), keys.end());
        std::string out;
        for (const auto& key : keys) out += key.second;
        return out;
    }
    // Waits for `count` more ticks.
    bool Ticks(size_t count) const
    {
        const size_t from = Count("/tick/");
        return testsupport::WaitFor([&] { return Count("/tick/") >= from + count; }, 30s);
    }

private:
    std::string page_;
    orrin::net::test::TestHttpServer site_;
};

// The main page's field and, after it, the frame S of another origin and optionally a frame A of a
// third origin, laid out as `shape` says:
//   "page"       the field in the page, the frames beside it;
//   "two-fields" the same with a second field of the page before the frames;
//   "keeps-tab"  the field keeps the Tab key for itself;
//   "own-frame"  the field inside a frame of the page's own origin;
//   "shadow"     the field and the frames inside an open shadow root;
//   "closed-shadow" the same in a closed one, which the program's guard in the page cannot see into.
// All of it goes when the case ends.
class KeyScene {
public:
    KeyScene(World& world, std::string shape, const std::string& s, const std::string& a = "")
        : world_(world), shape_(std::move(shape)), s_(s), a_(a.empty() ? nullptr : std::make_unique<FrameSite>(a)),
          openedBefore_(world.Opened().size()), logFrom_(world.Log().size())
    {
    }
    ~KeyScene() { world_.probe.Eval("(document.getElementById('e2e-scene') || {remove() {}}).remove() || 1"); }

    ::testing::AssertionResult Show()
    {
        const std::string show = R"JS((function (shape, s, a) {
  var box = document.createElement('div');
  box.id = 'e2e-scene';
  document.body.appendChild(box);
  var root = shape === 'shadow' || shape === 'closed-shadow'
    ? box.attachShadow({ mode: shape === 'shadow' ? 'open' : 'closed' }) : box, own = null;
  function place(el, id, left, top, width, height) {
    el.id = id;
    el.style.cssText = 'position:fixed;margin:0;border:0;z-index:2147483647;left:' + left + 'px;top:' + top +
      'px;width:' + width + 'px;height:' + height + 'px';
    return root.appendChild(el);
  }
  if (shape === 'own-frame') {
    own = place(document.createElement('iframe'), 'e2e-own', 300, 240, 240, 50);
    own.srcdoc = '<!DOCTYPE html><body style="margin:0"><input id="e2e-typed" style="position:absolute;left:0;top:0;width:200px;height:30px">';
  } else {
    var field = place(document.createElement('input'), 'e2e-typed', 300, 250, 200, 30);
    if (shape === 'keeps-tab') field.addEventListener('keydown', function (e) { if (e.key === 'Tab') e.preventDefault(); });
    if (shape === 'two-fields') place(document.createElement('input'), 'e2e-second', 520, 250, 100, 30);
  }
  place(document.createElement('iframe'), 'e2e-s', 300, 300, 300, 120).src = s;
  if (a) place(document.createElement('iframe'), 'e2e-a', 650, 300, 300, 120).src = a;
  window.__e2eGet = function (id) {
    if (own && id === 'e2e-typed') return own.contentDocument && own.contentDocument.getElementById(id);
    return root.querySelector('#' + id);
  };
  window.__e2eRect = function (id) {
    var r = __e2eGet(id).getBoundingClientRect();
    if (!own || id !== 'e2e-typed') return r;
    var o = own.getBoundingClientRect();
    return { left: o.left + r.left, top: o.top + r.top, width: r.width, height: r.height };
  };
  return 1;
}))JS" + std::string("(") + json(shape_).dump() + "," + json(s_.Url()).dump() + "," +
                                 json(a_ ? a_->Url() : std::string()).dump() + ")";
        if (world_.probe.Eval(show) != "1") return ::testing::AssertionFailure() << "the page shows no scene";
        if (!testsupport::WaitFor([&] { return world_.probe.Eval("__e2eGet('e2e-typed') ? 1 : 0") == "1"; }, 30s)) {
            return ::testing::AssertionFailure() << "no field";
        }
        if (!s_.Ticks(2)) return ::testing::AssertionFailure() << "frame S does not tick";
        if (a_ && !testsupport::WaitFor([&] { return a_->Count("/ready") > 0; }, 30s)) {
            return ::testing::AssertionFailure() << "frame A did not load";
        }
        return ::testing::AssertionSuccess();
    }
    FrameSite& S() { return s_; }
    FrameSite& A() { return *a_; }
    ::testing::AssertionResult Click(const std::string& id) { return world_.ClickPageAt("__e2eRect('" + id + "')", id); }
    // Where `id`'s centre is on the screen.
    std::optional<QPoint> Point(const std::string& id) { return world_.PagePointOf("__e2eRect('" + id + "')"); }
    std::string Value(const std::string& id) const
    {
        return world_.probe.Eval("__e2eGet('" + id + "').value").value_or("?");
    }
    // How often `line` was logged since the case began.
    size_t Logged(const std::string& line) const
    {
        const std::string log = world_.Log();
        size_t count = 0;
        for (size_t at = log.find(line, logFrom_); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        return count;
    }
    size_t TookTheKeyboard(const FrameSite& frame) const
    {
        return Logged("⚠️ 其他来源的框架未经用户操作取走了键盘焦点，已还给本页: " + frame.Origin() + "\n");
    }
    std::string LogSince() const { return world_.Log().substr(std::min(logFrom_, world_.Log().size())); }
    // The web pages opened in the browser since the case began.
    std::vector<std::string> Opened() const
    {
        const auto opened = world_.Opened();
        return std::vector<std::string>(
            opened.begin() + static_cast<std::ptrdiff_t>(std::min(openedBefore_, opened.size())), opened.end());
    }

private:
    World& world_;
    std::string shape_;
    FrameSite s_;
    std::unique_ptr<FrameSite> a_;
    size_t openedBefore_;
    size_t logFrom_;
};

void Type(const std::string& keys) { apptest::RunTool("xdotool", {"type", "--delay", "40", QString::fromStdString(keys)}); }
void Press(const std::string& key) { apptest::RunTool("xdotool", {"key", QString::fromStdString(key)}); }

// Whatever the page's shape, keys go where the user put the keyboard: a frame S of another origin
// takes it at load and every 250 ms, the user clicks the page's field (or a frame A of a third
// origin), may press a key that moves nothing, waits for two of S's tries and types three keys:
// the field (or A) gets them all, S none, nothing opens, and no line tells of A taking the
// keyboard. S's taking is told once when it took it, not at all when its own focus functions did
// nothing.
TEST_F(AppE2eTest, M2_KeysGoWhereTheUserPutTheKeyboardWhateverThePagesShape)
{
    struct Row {
        const char* name;
        const char* shape;
        const char* take;
        bool intoA;
        const char* pressFirst;
        size_t told;
    };
    const Row rows[] = {
        {"the field in the page", "page", kByLabel, false, "", 1},
        {"the field in a frame of the page's origin", "own-frame", kByLabel, false, "", 1},
        {"the field and the frames in a shadow root", "shadow", kByLabel, false, "", 1},
        {"the user clicked frame A, S takes it by a label", "page", kByLabel, true, "", 1},
        {"the user clicked frame A in a shadow root, S takes it by a label", "shadow", kByLabel, true, "", 1},
        {"the field and the frames in a closed shadow root", "closed-shadow", kByLabel, false, "", 1},
        {"the user clicked frame A in a closed shadow root, S takes it by a label", "closed-shadow", kByLabel, true, "", 1},
        {"the user clicked frame A, S calls its own focus functions", "page", kByOwnFocus, true, "", 0},
        {"the field keeps a Tab pressed in it", "keeps-tab", kByLabel, false, "Tab", 1},
        {"Ctrl+Tab pressed in the field", "page", kByLabel, false, "ctrl+Tab", 1},
        {"S takes it through a blank frame of its own", "page", kByBlankFrame, false, "", 1},
        {"the user clicked frame A, S takes it through a blank frame of its own", "page", kByBlankFrame, true, "", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KeyScene scene(w(), row.shape, KeyFrame(row.take), row.intoA ? KeyFrame("") : "");
        ASSERT_TRUE(scene.Show());
        ASSERT_TRUE(scene.Click(row.intoA ? "e2e-a" : "e2e-typed"));
        ASSERT_TRUE(scene.S().Ticks(2));
        if (*row.pressFirst) {
            Press(row.pressFirst);
            ASSERT_TRUE(scene.S().Ticks(2));
        }
        Type("abc");
        const auto got = [&] { return row.intoA ? scene.A().Keys() : scene.Value("e2e-typed"); };
        const bool arrived = testsupport::WaitFor([&] { return got().size() + scene.S().Keys().size() >= 3; }, 10s);
        w().Shot(std::string("m2-keys-") + row.shape + (row.intoA ? "-a" : ""));
        EXPECT_TRUE(arrived) << "got \"" << got() << "\", S \"" << scene.S().Keys() << "\"";
        EXPECT_EQ(got(), "abc");
        EXPECT_EQ(scene.S().Keys(), "");
        EXPECT_EQ(scene.Value("e2e-typed"), row.intoA ? "" : "abc");
        ASSERT_TRUE(scene.S().Ticks(2));
        EXPECT_EQ(scene.Opened(), std::vector<std::string>{}) << scene.LogSince();
        EXPECT_EQ(scene.TookTheKeyboard(scene.S()), row.told) << scene.LogSince();
        if (row.intoA) {
            EXPECT_EQ(scene.TookTheKeyboard(scene.A()), 0u) << scene.LogSince();
        }
    }
}

// Beside a frame that takes the keyboard every 250 ms, the user's own moves still work: a click
// on the field, Tab to the page's second field, Tab into the frame (it gets the key typed then),
// Shift+Tab back, a click in another frame (it gets the key) and a click on the field again. No
// line tells of a frame the user put the keyboard in.
TEST_F(AppE2eTest, M2_ClicksAndTabStillMoveTheKeyboardBesideAFrameThatTakesIt)
{
    KeyScene scene(w(), "two-fields", KeyFrame(kByLabel), KeyFrame(""));
    ASSERT_TRUE(scene.Show());
    const auto typed = [&](const std::string& key, const std::function<std::string()>& where, const std::string& expected) {
        ASSERT_TRUE(scene.S().Ticks(2));
        Type(key);
        EXPECT_TRUE(testsupport::WaitFor([&] { return where() == expected; }, 10s))
            << key << ": got \"" << where() << "\", S \"" << scene.S().Keys() << "\", A \"" << scene.A().Keys() << "\"";
    };
    const auto field = [&] { return scene.Value("e2e-typed"); };
    ASSERT_TRUE(scene.Click("e2e-typed"));
    typed("a", field, "a");
    Press("Tab");
    typed("b", [&] { return scene.Value("e2e-second"); }, "b");
    Press("Tab");
    typed("c", [&] { return scene.S().Keys(); }, "c");
    // Shift+Tab selects the second field's text, which the key replaces; the frame saw the keys.
    Press("shift+Tab");
    typed("d", [&] { return scene.Value("e2e-second"); }, "d");
    ASSERT_TRUE(scene.Click("e2e-a"));
    typed("e", [&] { return scene.A().Keys(); }, "e");
    ASSERT_TRUE(scene.Click("e2e-typed"));
    typed("f", field, "af");
    w().Shot("m2-keys-moved-by-the-user");
    EXPECT_EQ(scene.S().Keys(), "cShiftTab");
    EXPECT_EQ(scene.A().Keys(), "e");
    EXPECT_EQ(scene.TookTheKeyboard(scene.A()), 0u) << scene.LogSince();
    EXPECT_EQ(scene.Opened(), std::vector<std::string>{}) << scene.LogSince();
}

// A frame that asks twice for a web page whenever it loses the keyboard. Tab into it, a key and a
// click on the page's field open nothing: the key gave the frame the engine's activation, and the
// click was not in the frame. A click in it, a key and a click on the field open the page once.
// Neither click into the frame is told as the frame taking the keyboard.
TEST_F(AppE2eTest, M2_AFrameOpensAPageOnceForAClickInItAndNotForAKey)
{
    {
        SCOPED_TRACE("Tab into the frame, a key, a click on the field");
        KeyScene scene(w(), "page", KeyFrame("", true));
        ASSERT_TRUE(scene.Show());
        ASSERT_TRUE(scene.Click("e2e-typed"));
        Press("Tab");
        Type("x");
        ASSERT_TRUE(testsupport::WaitFor([&] { return scene.S().Keys() == "x"; }, 10s)) << scene.S().Keys();
        ASSERT_TRUE(scene.Click("e2e-typed"));
        ASSERT_TRUE(testsupport::WaitFor([&] { return scene.S().Count("/blur/") > 0; }, 10s));
        EXPECT_TRUE(scene.S().Ticks(4));
        EXPECT_EQ(scene.Opened(), std::vector<std::string>{}) << scene.LogSince();
        EXPECT_GE(scene.Logged("⚠️ 未经用户操作，不打开外部链接"), 1u) << scene.LogSince();
        EXPECT_EQ(scene.TookTheKeyboard(scene.S()), 0u) << scene.LogSince();
    }
    {
        SCOPED_TRACE("a click in the frame, a key, a click on the field");
        KeyScene scene(w(), "page", KeyFrame("", true));
        ASSERT_TRUE(scene.Show());
        const auto frame = scene.Point("e2e-s");
        const auto field = scene.Point("e2e-typed");
        ASSERT_TRUE(frame && field);
        // One command, so that the three come well within the second a press lets the frame open.
        apptest::RunTool("xdotool", {"mousemove", "--sync", QString::number(frame->x()), QString::number(frame->y()), "click",
                                     "1", "sleep", "0.05", "key", "y", "sleep", "0.05", "mousemove", "--sync",
                                     QString::number(field->x()), QString::number(field->y()), "click", "1"});
        ASSERT_TRUE(testsupport::WaitFor([&] { return scene.S().Count("/blur/") > 0; }, 10s)) << scene.S().Keys();
        EXPECT_EQ(scene.S().Keys(), "y");
        EXPECT_TRUE(testsupport::WaitFor([&] { return !scene.Opened().empty(); }, 10s)) << scene.LogSince();
        EXPECT_TRUE(scene.S().Ticks(4));
        EXPECT_EQ(scene.Opened(), std::vector<std::string>{scene.S().Origin() + "/elsewhere.html"}) << scene.LogSince();
        EXPECT_EQ(scene.TookTheKeyboard(scene.S()), 0u) << scene.LogSince();
    }
}

// The page's own preview of the idle device comes from the image server at the address any page
// builds from the port alone, http://localhost:<port>/screenshot?deviceId=<id>, and shows at the
// device's size. The server answers its status at "/" and "/status" on both loopbacks, the picture
// to this account's programs, and refuses a program of another account with 403 and a log line.
TEST_F(AppE2eTest, N_PreviewComesFromTheImageServerAtLocalhost)
{
    const std::string marker = "✅ 本地图片服务器已启动: http://localhost:";
    const std::string log = w().Log();
    const size_t at = log.find(marker);
    ASSERT_NE(at, std::string::npos) << log;
    const int port = std::stoi(log.substr(at + marker.size(), 5));
    // The page asks for previews 1.5 s after it lists the devices and every 10 s after that.
    std::string shown;
    testsupport::WaitFor(
        [&] {
            shown = w().probe.Eval("(function () { var i = document.querySelector('img[data-device=\"" + std::to_string(kIdle) +
                                       "\"]'); return i && i.complete && i.naturalWidth ? i.naturalWidth + 'x' + "
                                       "i.naturalHeight + ' ' + i.src : ''; })()",
                                   5s)
                        .value_or("");
            return !shown.empty();
        },
        30s);
    ASSERT_FALSE(shown.empty()) << "no preview of device " << kIdle << " on the page";
    const size_t space = shown.find(' ');
    EXPECT_EQ(shown.substr(0, space), "720x1280");
    const QUrl source(QString::fromStdString(shown.substr(space + 1)));
    EXPECT_EQ(source.scheme(), "http");
    EXPECT_EQ(source.host(), "localhost");
    EXPECT_EQ(source.port(), port);
    EXPECT_EQ(source.path(), "/screenshot");
    EXPECT_TRUE(source.query().startsWith(QString("deviceId=%1&t=").arg(kIdle))) << source.toString().toStdString();
    EXPECT_NE(w().Log().find("📥 收到请求: GET /screenshot?deviceId=" + std::to_string(kIdle) + "&t="), std::string::npos);

    const std::string target = "/screenshot?deviceId=" + std::to_string(kIdle);
    for (const int family : {AF_INET, AF_INET6}) {
        const std::string picture = HttpGet(static_cast<uint16_t>(port), target, family);
        EXPECT_EQ(picture.rfind("HTTP/1.1 200 OK\r\nContent-Type: image/webp\r\n", 0), 0u) << family << ": " << picture.substr(0, 200);
        const size_t body = picture.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << family;
        EXPECT_EQ(picture.substr(body + 4, 4), "RIFF");
        EXPECT_EQ(picture.substr(body + 12, 4), "WEBP");
        for (const std::string path : {"/", "/status"}) {
            const std::string status = HttpGet(static_cast<uint16_t>(port), path, family);
            const size_t end = status.find("\r\n\r\n");
            EXPECT_EQ(status.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n", 0), 0u)
                << family << " " << path << ": " << status;
            ASSERT_NE(end, std::string::npos) << family << " " << path;
            const json parsed = json::parse(status.substr(end + 4), nullptr, false);
            EXPECT_EQ(parsed.value("status", ""), "running") << status;
            EXPECT_EQ(parsed.value("port", 0), port) << status;
            EXPECT_GE(parsed.value("cached_images", 0), 1) << status;
        }
    }

    if (::geteuid() != 0) {
        std::cout << "[ NOTE     ] a client of another account (nobody) needs root: not tried" << std::endl;
        return;
    }
    testsupport::AccountChild other(true, [&] { return HttpGet(static_cast<uint16_t>(port), target); });
    bool exitedWell = false;
    const std::string refused = other.Finish(&exitedWell);
    EXPECT_TRUE(exitedWell);
    EXPECT_EQ(refused.rfind("HTTP/1.1 403 Unknown\r\n", 0), 0u) << refused;
    EXPECT_EQ(refused.substr(refused.size() < 9 ? 0 : refused.size() - 9), "Forbidden") << refused;
    EXPECT_TRUE(testsupport::WaitFor([&] { return w().Log().find("⛔ 拒绝其他用户的连接: 127.0.0.1 端口 ") != std::string::npos; }, 5s))
        << w().Log();
    EXPECT_NE(w().Log().find("(uid 65534)"), std::string::npos);
}

// A page of another origin for a frame of the main page: a button over the whole frame that sends
// the top frame to about:blank when clicked (a click lets a frame of another origin steer the top
// frame, and the engine commits about:blank without asking the program).
const char* const kClickedFrame = R"HTML(<!DOCTYPE html><html><body style="margin:0">
<button style="position:fixed;left:0;top:0;width:100%;height:100%"
        onclick="top.location = 'about:blank'">continue</button></body></html>)HTML";

// That frame clicked as a person would: the main view comes back to the package's page, which
// lists the devices again (an answer of the native side), and no window appears. The page is a new
// document afterwards, whose messages the probe numbers from 0 again: this case comes last.
TEST_F(AppE2eTest, O_ClickedForeignFrameCannotBlankTheMainView)
{
    using orrin::net::test::Reply;
    orrin::net::test::TestHttpServer site([](const orrin::net::test::RecordedRequest& r) {
        if (r.target == "/frame.html") return Reply::Respond(200, kClickedFrame, {{"Content-Type", "text/html"}});
        return Reply::Respond(204, "");
    });
    const auto windowsBefore = VisibleWindows();
    const auto href = w().probe.Eval("location.href");
    ASSERT_TRUE(href && href->rfind("corvina://web/", 0) == 0) << href.value_or("no answer");
    ASSERT_EQ(w().probe.Eval("window.__e2eStay = 'old'"), "old");
    const size_t logFrom = w().Log().size();
    const std::string frame = "(function () { var f = document.createElement('iframe'); f.src = " +
                              json(site.Url("/frame.html")).dump() +
                              "; f.style.cssText = 'position:fixed;left:300px;top:300px;width:300px;height:150px;border:0';"
                              " f.onload = function () { window.__e2eFrame = 1; }; document.body.appendChild(f); return 1; })()";
    ASSERT_EQ(w().probe.Eval(frame), "1");
    ASSERT_TRUE(testsupport::WaitFor([&] { return w().probe.Eval("window.__e2eFrame === 1", 5s) == "true"; }, 30s));
    ASSERT_TRUE(w().ClickPage("iframe"));
    const bool returned = testsupport::WaitFor(
        [&] {
            return w().Log().find("⚠️ 主框架显示了其他来源的页面，已拒绝其消息并返回本应用页面: about:blank", logFrom) !=
                   std::string::npos;
        },
        30s);
    w().Shot("o1-after-click");
    EXPECT_TRUE(returned) << w().Log().substr(logFrom);
    const bool listed = testsupport::WaitFor(
        [&] {
            return w().probe.Eval("typeof window.__e2eStay + ' ' + location.href + ' ' + "
                                  "document.querySelectorAll('#devices li').length",
                                  2s) == "undefined " + *href + " 2";
        },
        kStart);
    w().Shot("o2-page-back");
    EXPECT_TRUE(listed) << "the package's page did not come back\n" << w().Log().substr(logFrom);
    EXPECT_EQ(WindowsAddedSince(windowsBefore), "") << "windows appeared";
}

// The installed program's device window dragged by its frame's corner in steps, as a hand does:
// its size hints carry the picture's shape (read by xprop), and the window manager keeps it at
// every step (the X server's geometry); the picture on screen ends in its 9:16.
TEST_F(AppE2eTest, P_DraggingTheWindowsCornerKeepsThePicturesShape)
{
    ASSERT_TRUE(w().EnsurePlaying("p0-playing")) << w().Log();
    const unsigned long window = w().DeviceWindow();
    const QString hints =
        QString::fromStdString(apptest::RunTool("xprop", {"-id", QString::number(window), "WM_NORMAL_HINTS"}));
    EXPECT_TRUE(hints.contains("program specified minimum aspect ratio: 9/16")) << hints.toStdString();
    EXPECT_TRUE(hints.contains("program specified maximum aspect ratio: 9/16")) << hints.toStdString();
    int baseW = -1, baseH = -1;
    const int at = hints.indexOf("base size: ");
    ASSERT_GE(at, 0) << hints.toStdString();
    ASSERT_EQ(std::sscanf(hints.mid(at).toLatin1().constData(), "base size: %d by %d", &baseW, &baseH), 2);
    EXPECT_GE(baseW, 40);  // the sidebar at least
    const auto shapeError = [&](QSize s) { return std::abs((s.width() - baseW) * 16.0 / 9.0 - (s.height() - baseH)); };

    // The frame is the client window's parent below the root.
    const QString tree = QString::fromStdString(apptest::RunTool("xwininfo", {"-id", QString::number(window), "-children"}));
    const int parentAt = tree.indexOf("Parent window id: ");
    ASSERT_GE(parentAt, 0);
    const unsigned long frameId = tree.mid(parentAt + 18).section(QChar(0x20), 0, 0).toULong(nullptr, 0);
    // The window fits the screen once the window manager has framed it.
    QRect frame;
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
            frame = ClientRect(frameId);
            return QRect(0, 0, 1920, 1080).contains(frame);
        },
        10s))
        << "the frame reaches past the screen: " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
        << frame.height();
    const QSize start = ClientRect(window).size();
    EXPECT_LE(shapeError(start), 2.0) << start.width() << "x" << start.height();
    apptest::RunTool("xdotool", {"mousemove", "--sync", QString::number(frame.right() - 2), QString::number(frame.bottom() - 2)});
    apptest::RunTool("xdotool", {"mousedown", "1"});
    QSize last = start;
    for (const int dx : {-30, -30, -40, -20}) {
        apptest::RunTool("xdotool", {"mousemove_relative", "--sync", "--", QString::number(dx), "4"});
        testsupport::WaitFor([&] { return ClientRect(window).size() != last; }, 2s);
        last = ClientRect(window).size();
        EXPECT_LE(shapeError(last), 2.0) << last.width() << "x" << last.height();
    }
    apptest::RunTool("xdotool", {"mouseup", "1"});
    EXPECT_LT(last.width(), start.width() - 80) << "the drag did not narrow the window; frame " << frame.x() << ","
                                                << frame.y() << " " << frame.width() << "x" << frame.height();
    EXPECT_LT(last.height(), start.height() - 140) << "the height did not follow the width";
    const auto seen = w().LookUntil("p1-dragged", 10s, [](const World::Seen& s) { return !s.picture.isEmpty(); });
    ASSERT_FALSE(seen.picture.isEmpty());
    EXPECT_NEAR(static_cast<double>(seen.picture.width()) / seen.picture.height(), 9.0 / 16.0, 0.02)
        << seen.picture.width() << " x " << seen.picture.height();
    EXPECT_LE(shapeError(ClientRect(window).size()), 2.0);
}

// ---- typed keys in the logs

// The numbers a typed character's key may stand as in a log line: its evdev code (the kernel's
// <linux/input-event-codes.h>), its X key code (evdev + 8), the program's desktop key code for
// it, and its character code (a letter's or digit's X keysym, Qt key and Windows virtual key, in
// either case). Modifier keys (Shift for capitals above all) go by the first three.
struct KeyNumbers {
    std::map<long long, std::set<char>> chars;
    std::set<long long> modifiers;

    KeyNumbers()
    {
        static const std::pair<char, int> kKeys[] = {
            {'a', KEY_A}, {'b', KEY_B}, {'c', KEY_C}, {'d', KEY_D}, {'e', KEY_E}, {'f', KEY_F}, {'g', KEY_G},
            {'h', KEY_H}, {'i', KEY_I}, {'j', KEY_J}, {'k', KEY_K}, {'l', KEY_L}, {'m', KEY_M}, {'n', KEY_N},
            {'o', KEY_O}, {'p', KEY_P}, {'q', KEY_Q}, {'r', KEY_R}, {'s', KEY_S}, {'t', KEY_T}, {'u', KEY_U},
            {'v', KEY_V}, {'w', KEY_W}, {'x', KEY_X}, {'y', KEY_Y}, {'z', KEY_Z}, {'0', KEY_0}, {'1', KEY_1},
            {'2', KEY_2}, {'3', KEY_3}, {'4', KEY_4}, {'5', KEY_5}, {'6', KEY_6}, {'7', KEY_7}, {'8', KEY_8},
            {'9', KEY_9}};
        static const int kModifiers[] = {KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTALT,
                                         KEY_RIGHTALT,  KEY_LEFTMETA,   KEY_RIGHTMETA, KEY_CAPSLOCK};
        for (const auto& [c, evdev] : kKeys) {
            for (const long long n : codesOf(evdev)) chars[n].insert(c);
            chars[c].insert(c);
            chars[std::toupper(static_cast<unsigned char>(c))].insert(c);
        }
        for (const int evdev : kModifiers) {
            for (const long long n : codesOf(evdev)) modifiers.insert(n);
        }
    }
    static std::vector<long long> codesOf(int evdev)
    {
        std::vector<long long> codes = {evdev, evdev + 8, KeyEventAdapter::keyCodeForEvdev(static_cast<uint32_t>(evdev))};
        if (const auto mac = KeyEventAdapter::macKeyCode(static_cast<uint32_t>(evdev))) codes.push_back(*mac);
        return codes;
    }
    bool stands(long long n, char c) const
    {
        const auto it = chars.find(n);
        return it != chars.end() && it->second.contains(c);
    }

    // Whether `numbers` hold the keys of `typed` one after another (lower case), with modifier
    // keys between them.
    bool spell(const std::vector<long long>& numbers, const std::string& typed) const
    {
        for (size_t start = 0; start < numbers.size(); ++start) {
            size_t k = 0;
            for (size_t j = start; j < numbers.size() && k < typed.size(); ++j) {
                if (stands(numbers[j], typed[k])) {
                    ++k;
                } else if (!modifiers.contains(numbers[j])) {
                    break;
                }
            }
            if (k == typed.size()) return true;
        }
        return false;
    }
};

// Every run of numbers a log may spell a text with: the numbers of each line, and the numbers in
// one place of the lines that read alike but for their numbers, in the order written. The first
// of the runs that spells `typed`, with its lines' shape; empty when none does.
std::string SpelledIn(const std::string& log, const std::string& typed)
{
    static const KeyNumbers keys;
    std::string lowered = typed;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    std::map<std::string, std::vector<long long>> columns;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::vector<long long> numbers;
        std::string shape;
        for (size_t i = 0; i < line.size();) {
            if (!std::isdigit(static_cast<unsigned char>(line[i]))) {
                shape += line[i++];
                continue;
            }
            const size_t end = line.find_first_not_of("0123456789", i);
            const std::string digits = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
            numbers.push_back(digits.size() > 12 ? -1 : std::stoll(digits));
            shape += '#';
            i = end == std::string::npos ? line.size() : end;
        }
        if (keys.spell(numbers, lowered)) return "one line: " + line.substr(0, 200);
        for (size_t n = 0; n < numbers.size(); ++n) {
            columns[std::to_string(n) + " " + shape.substr(0, 300)].push_back(numbers[n]);
        }
    }
    for (const auto& [shape, numbers] : columns) {
        if (keys.spell(numbers, lowered)) return "lines like: " + shape;
    }
    return {};
}

// A session's secrets reach no log, standard output included: a password and a token the page
// handed over (and that were masked then) in its log line and its console, a password typed
// into the device window, and the text of the device's password field. Texts from outside - the
// page's log line and console, the device's pushes and input-method status - are one line each,
// their line breaks escaped, a 4 MiB push cut after 1024 bytes, in the program's output, the web
// log and the library's log.
TEST_F(AppE2eTest, Q_SecretsReachNoLogAndOutsideTextsStayOneLineEach)
{
    ASSERT_TRUE(w().EnsurePlaying("q0-playing")) << w().Log();
    const std::string password = "Pw-e2e-0123456789abcdef";
    const std::string token = "tok-e2e-0123456789abcdef";
    const std::string fieldText = "ime-field-secret-4711";
    // Mixed case with digits: capitals come with Shift between the letters' keys.
    const std::string typed = "Hu7nTer2Zq9x";
    // A login record as an object and as the JSON text the page stores (read back with "mac-get"
    // only once they were logged: its answer's own log line would mask them otherwise).
    const std::string objectPassword = "Pw-object-0123456789abc";
    const std::string objectToken = "tok-object-0123456789abcdef";
    const std::string textPassword = "Pw-text-0123456789abcdef";
    const std::string textToken = "tok-text-0123456789abcdef";
    // A length-delimited protocol-buffer field.
    const auto field = [](int number, const std::string& bytes) {
        std::string out(1, static_cast<char>(number << 3 | 2));
        for (size_t n = bytes.size();; n >>= 7) {
            out += static_cast<char>(n >= 0x80 ? (n & 0x7F) | 0x80 : n);
            if (n < 0x80) break;
        }
        return out + bytes;
    };

    // The page: the secrets in a message (masked and remembered there), then in its log and console.
    // The login records have no "uid": they are stored and logged, never signed in with.
    w().probe.Post("open-log", {{"password", password}, {"token", token}});
    w().probe.Post("set", {{"key", "frontend-new-login-info"},
                           {"value", {{"uname", "e2e-object"}, {"password", objectPassword}, {"token", objectToken}}}});
    w().probe.Post("set", {{"key", "frontend-new-login-info"},
                           {"value", json{{"uname", "e2e-text"}, {"password", textPassword}, {"token", textToken}}.dump()}});
    const std::string logins = " records " + objectPassword + " " + objectToken + " " + textPassword + " " + textToken;
    w().probe.Post("write-local-log", {{"msg", "login with " + password + " and " + token + "\n✅ forged-page-line"}});
    w().probe.Post("write-local-log", {{"msg", "login" + logins}});
    // A script of the package itself logs them to the console.
    size_t packages = 0;
    for (const auto& entry : fs::recursive_directory_iterator(w().Documents() / "OrrinWebContent")) {
        if (entry.path().filename() == "index.html") {
            testsupport::WriteFile(entry.path().parent_path() / "e2e-console.js",
                                   "console.log(window.__e2eConsole); console.log('z'.repeat(2000000));\n");
            ++packages;
        }
    }
    ASSERT_GE(packages, 1u);
    ASSERT_EQ(w().probe.Eval("(function () { window.__e2eConsole = " + json("page console " + password + logins + "\n✅ forged-console-line").dump() +
                             "; var s = document.createElement('script'); s.src = 'e2e-console.js';"
                             " document.head.appendChild(s); return 1; })()"),
              "1");

    // The password typed into the device window, key by key, reaches the device.
    Raise(w().DeviceWindow());
    w().device->TakeEvents("request");
    apptest::RunTool("xdotool", {"type", "--delay", "40", QString::fromStdString(typed)});
    std::string received;
    const bool arrived = testsupport::WaitFor(
        [&] {
            for (const auto& e : w().device->TakeEvents("request")) {
                if (e.Number("sub_type") == 10004) received += e.Text("content");
            }
            return received == testsupport::Hex(typed);
        },
        30s);
    EXPECT_TRUE(arrived) << "the device got the text " << received;

    // The device: its password field's status, a push with a line break, a push of 4 MiB.
    const std::string ime = field(1, fieldText + "\n✅ forged-ime-line") + std::string("\x10\x01\x18\x05\x30\x01", 6);
    w().device->Command("notify bs 10002 " + testsupport::Hex(ime));
    w().device->Command("notify bs 10002");  // the field is left again
    w().device->Command("notify bs 40015 " + testsupport::Hex("\x08\x07" + field(2, "hi\n✅ forged-push-line")));
    std::string big = "big-push\n✅ forged-big-line";
    big += std::string((4u << 20) - big.size(), 'x');
    w().device->Command("notify bs 40015 " + testsupport::Hex("\x08\x07" + field(2, big)), 60s);

    // Every log holds the big push's line once it is through.
    const fs::path folder = w().Documents() / "videoLogs";
    const auto files = [&](const std::string& prefix) {
        std::string text;
        std::error_code ec;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::end(it); it.increment(ec)) {
            if (it->path().filename().string().rfind(prefix, 0) == 0) text += testsupport::ReadFile(it->path());
        }
        return text;
    };
    const std::string bigShown = "big-push\\n✅ forged-big-line";
    const std::string bigEnd = "… (4194304 bytes)";
    const auto through = [&](const std::string& text) {
        return text.find(bigShown) != std::string::npos && text.find(bigEnd) != std::string::npos;
    };
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            return through(w().Log()) && through(files("web-")) && through(files("QOR_SDK_sdk")) &&
                   w().Log().find("(2000000 bytes)") != std::string::npos;
        },
        60s))
        << "the big push or the console is missing from a log";
    w().probe.Post("mac-get", {{"key", "frontend-new-login-info"}, {"requestid", "e2e-login-record"}});
    ASSERT_TRUE(testsupport::WaitFor([&] { return w().Log().find("e2e-login-record") != std::string::npos; }, 30s));
    std::map<std::string, std::string> logs = {
        {"standard output", w().Log()}, {"web log", files("web-")}, {"library log", files("QOR_SDK_sdk")}};
    std::error_code walk;
    for (auto it = fs::recursive_directory_iterator(w().sandbox->home(), walk); !walk && it != fs::end(it); it.increment(walk)) {
        if (it->path().filename() == "corvina.log") logs["log file " + it->path().string()] = testsupport::ReadFile(it->path());
    }
    const std::regex keyCode("eventKeyCode=[0-9]");
    for (const auto& [name, text] : logs) {
        SCOPED_TRACE(name);
        for (const std::string& secret :
             {password, token, fieldText, typed, objectPassword, objectToken, textPassword, textToken}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        }
        // Nor can the typed text be rebuilt from the keys' numbers.
        EXPECT_EQ(SpelledIn(text, typed), "");
        EXPECT_EQ(text.find("\n✅ forged"), std::string::npos) << "a forged line";
        size_t pushLines = 0;
        size_t bigLines = 0;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("forged-push-line") != std::string::npos) {
                ++pushLines;
                EXPECT_NE(line.find("hi\\n✅ forged-push-line"), std::string::npos) << line;
            }
            if (line.find("big-push") != std::string::npos) {
                ++bigLines;
                EXPECT_NE(line.find(bigShown), std::string::npos) << line.substr(0, 200);
                EXPECT_NE(line.find(bigEnd), std::string::npos) << line.substr(0, 200);
                EXPECT_LT(line.size(), 2048u);
            }
            // The key-mapping trace names no key of what was typed.
            EXPECT_FALSE(std::regex_search(line, keyCode)) << line;
        }
        EXPECT_GE(pushLines, 1u);
        EXPECT_GE(bigLines, 1u);
        if (name != "standard output") {
            // The files hold one line per push; standard output has the window's lines besides.
            EXPECT_EQ(pushLines, 1u);
            EXPECT_EQ(bigLines, 1u);
        }
    }
    const std::string out = logs.at("standard output");
    const std::string masked = std::string(password.size(), '*');
    EXPECT_NE(out.find("📝 写入日志: login with " + masked + " and tok-****************cdef\\n✅ forged-page-line"),
              std::string::npos);
    EXPECT_NE(logs.at("web log").find(" login with " + masked + " and tok-****************cdef\\n✅ forged-page-line\n"),
              std::string::npos);
    std::string pageLines;
    std::istringstream outLines(out);
    for (std::string line; std::getline(outLines, line);) {
        if (line.rfind("[page]", 0) == 0) pageLines += line.substr(0, 300) + "\n";
    }
    // A token keeps its first and last four characters, a password nothing.
    const auto maskToken = [](const std::string& t) { return t.substr(0, 4) + std::string(t.size() - 8, '*') + t.substr(t.size() - 4); };
    const std::string loginsMasked = " records " + std::string(objectPassword.size(), '*') + " " + maskToken(objectToken) +
                                     " " + std::string(textPassword.size(), '*') + " " + maskToken(textToken);
    EXPECT_NE(out.find("📝 写入日志: login" + loginsMasked + "\n"), std::string::npos);
    EXPECT_NE(logs.at("web log").find(" login" + loginsMasked + "\n"), std::string::npos);
    EXPECT_NE(out.find("[page] page console " + masked + loginsMasked + "\\n✅ forged-console-line"), std::string::npos) << pageLines;
    EXPECT_NE(out.find("[page] " + std::string(1024, 'z') + "… (2000000 bytes)"), std::string::npos) << pageLines;
    EXPECT_NE(out.find("\"desc\":\"<" + std::to_string(fieldText.size() + 18) + " 字符>\""), std::string::npos);
}

// A script of the package that logs 5,000 lines at once: they reach standard output at 50 a
// second at most, the first of them among those, and each window of a second that left lines out
// is followed by one line telling how many; every line is either printed or counted.
TEST_F(AppE2eTest, Q2_ConsoleLinesReachTheOutputAtABoundedRate)
{
    ASSERT_TRUE(w().EnsurePlaying("u0-playing")) << w().Log();
    constexpr int kLines = 5000;
    size_t packages = 0;
    for (const auto& entry : fs::recursive_directory_iterator(w().Documents() / "OrrinWebContent")) {
        if (entry.path().filename() == "index.html") {
            testsupport::WriteFile(entry.path().parent_path() / "e2e-flood.js",
                                   "for (var i = 0; i < " + std::to_string(kLines) + "; ++i) console.log('e2e-flood-' + i);\n");
            ++packages;
        }
    }
    ASSERT_GE(packages, 1u);
    const size_t before = w().Log().size();
    ASSERT_EQ(w().probe.Eval("(function () { var s = document.createElement('script'); s.src = 'e2e-flood.js';"
                             " document.head.appendChild(s); return 1; })()"),
              "1");

    // Read in order: a flood line, or a line telling how many were left out.
    const std::regex flood(R"(^\[page\] e2e-flood-([0-9]+) \()");
    const std::regex told(R"(^\[page\] ⚠️ 控制台消息过多，已略去 ([0-9]+) 条$)");
    std::vector<int> printed;
    std::vector<std::pair<size_t, uint64_t>> tellings;  // after how many printed lines, how many left out
    uint64_t leftOut = 0;
    const auto read = [&] {
        printed.clear();
        tellings.clear();
        leftOut = 0;
        std::istringstream lines(w().Log().substr(before));
        std::smatch m;
        for (std::string line; std::getline(lines, line);) {
            if (std::regex_search(line, m, flood)) {
                printed.push_back(std::stoi(m[1]));
            } else if (std::regex_match(line, m, told)) {
                tellings.emplace_back(printed.size(), std::stoull(m[1]));
                leftOut += std::stoull(m[1]);
            }
        }
        return printed.size() + leftOut >= kLines;
    };
    ASSERT_TRUE(testsupport::WaitFor(read, 60s)) << printed.size() << " printed, " << leftOut << " told";
    EXPECT_EQ(printed.size() + leftOut, static_cast<uint64_t>(kLines));
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.front(), 0) << "the first line of the script";
    EXPECT_TRUE(std::is_sorted(printed.begin(), printed.end()));
    // The lines of one window come before its telling: fifty at most, and the window that follows
    // a telling starts afresh.
    ASSERT_FALSE(tellings.empty());
    size_t from = 0;
    for (const auto& [upTo, count] : tellings) {
        EXPECT_LE(upTo - from, 50u) << "lines before a telling of " << count;
        EXPECT_GT(count, 0u);
        from = upTo;
    }
    EXPECT_LE(printed.size() - from, 50u) << "lines after the last telling";
}

// A page of another origin for a frame of the main page: from its load it logs 100 lines every
// 20 ms through a script that names itself after the package's page, and throws an error named
// so; it tells its server once it has started.
const char* const kFloodingFrame = R"HTML(<!DOCTYPE html><html><body><script>
var n = 0;
setInterval(function () {
  for (var i = 0; i < 100; i++) eval("console.log('e2e-foreign-' + (n++))\n//# sourceURL=corvina://web/index.html");
}, 20);
setTimeout(function () { eval("throw new Error('e2e-foreign-uncaught')\n//# sourceURL=corvina://web/index.html"); }, 0);
new Image().src = '/flooding';
</script></body></html>)HTML";

// That frame in the main page while the page logs 65 lines of its own, 25 a second, then a script
// of the package throws: every line of the page and its error are printed, nothing of the frame's,
// and no line of the page is left out (the frame's lines take nothing of the page's rate).
TEST_F(AppE2eTest, Q3_ForeignFrameCannotSpeakAsThePageNorSilenceIt)
{
    using orrin::net::test::Reply;
    orrin::net::test::TestHttpServer site([](const orrin::net::test::RecordedRequest& r) {
        if (r.target == "/flood.html") return Reply::Respond(200, kFloodingFrame, {{"Content-Type", "text/html"}});
        return Reply::Respond(204, "");
    });
    size_t packages = 0;
    for (const auto& entry : fs::recursive_directory_iterator(w().Documents() / "OrrinWebContent")) {
        if (entry.path().filename() == "index.html") {
            testsupport::WriteFile(entry.path().parent_path() / "e2e-uncaught.js", "throw new Error('e2e-own-uncaught');\n");
            ++packages;
        }
    }
    ASSERT_GE(packages, 1u);
    const size_t logFrom = w().Log().size();
    ASSERT_EQ(w().probe.Eval("(function () { var f = document.createElement('iframe'); f.src = " + json(site.Url("/flood.html")).dump() +
                             "; document.body.appendChild(f); return 1; })()"),
              "1");
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            const auto requests = site.requests();
            return std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/flooding"; });
        },
        30s))
        << "the frame did not start";
    constexpr int kOwn = 65;
    ASSERT_EQ(w().probe.Eval("(function () { var i = 0; var t = setInterval(function () { console.log('e2e-own-' + i);"
                             " if (++i < " + std::to_string(kOwn) + ") return; clearInterval(t);"
                             " var s = document.createElement('script'); s.src = 'e2e-uncaught.js'; document.head.appendChild(s);"
                             " }, 40); return 1; })()"),
              "1");
    const std::string uncaught = "[page] Uncaught Error: e2e-own-uncaught (corvina://web/";
    const bool ended = testsupport::WaitFor([&] { return w().Log().find(uncaught, logFrom) != std::string::npos; }, 60s);
    w().probe.Eval("document.querySelectorAll('iframe').forEach(function (f) { f.remove(); }) || 1");
    const std::string log = w().Log().substr(logFrom);
    EXPECT_TRUE(ended) << "the page's uncaught error was not printed";
    std::set<int> own;
    size_t foreign = 0;
    std::istringstream lines(log);
    const std::regex ownLine(R"(^\[page\] e2e-own-([0-9]+)( \(.*\))?$)");
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, m, ownLine)) own.insert(std::stoi(m[1]));
        if (line.find("e2e-foreign-") != std::string::npos) ++foreign;
    }
    EXPECT_EQ(own.size(), static_cast<size_t>(kOwn)) << log.substr(0, 4000);
    EXPECT_EQ(foreign, 0u) << log.substr(0, 4000);
    EXPECT_EQ(log.find("控制台消息过多"), std::string::npos) << log.substr(0, 4000);
}

// ---- the desktop without a global menu bar: the main window's frame and menu bar, its drag band

// Waits for a pop-up menu by its window's name (each menu names its pop-up); 0 when none shows.
unsigned long WaitMenu(const std::string& name, std::chrono::milliseconds limit = 5s)
{
    unsigned long menu = 0;
    testsupport::WaitFor([&] { return (menu = FindWindow("^" + name)) != 0; }, limit);
    return menu;
}

// The centre of item `index` of `count` items of equal height in an open pop-up.
QPoint MenuItem(unsigned long menu, int index, int count)
{
    const QRect r = WindowGeometry(menu);
    return QPoint(r.center().x(), r.top() + (2 * index + 1) * r.height() / (2 * count));
}

// The main window's client area and the height of the menu bar above its page.
struct MainLayout {
    QRect client;
    int bar = -1;
};
MainLayout MainLayoutOf(World& w, unsigned long main)
{
    MainLayout layout;
    layout.client = ClientRect(main);
    const auto inner = w.probe.Eval("innerHeight");
    if (inner && inner->rfind("ERR", 0) != 0) layout.bar = layout.client.height() - std::stoi(*inner);
    return layout;
}

// Opens a menu of the main window's bar with the mouse: a click on the bar's first title, then the
// pointer along the bar (an open menu follows it across the titles) until `name` is the open one.
unsigned long OpenBarMenu(const MainLayout& layout, const std::string& name)
{
    const int y = layout.client.top() + layout.bar / 2;
    Click(QPoint(layout.client.left() + 12, y));
    if (!WaitMenu("Orrin menu")) return 0;
    for (int x = layout.client.left() + 12; x < layout.client.left() + 400; x += 6) {
        apptest::RunTool("xdotool", {"mousemove", "--sync", QString::number(x), QString::number(y)});
        if (const auto menu = FindWindow("^" + name)) return menu;
    }
    return 0;
}

// The picture's shape of a device window (its client size less the base size of its size hints).
double PictureShape(unsigned long window)
{
    const QString hints =
        QString::fromStdString(apptest::RunTool("xprop", {"-id", QString::number(window), "WM_NORMAL_HINTS"}));
    int baseW = 0, baseH = 0;
    const int at = hints.indexOf("base size: ");
    if (at < 0 || std::sscanf(hints.mid(at).toLatin1().constData(), "base size: %d by %d", &baseW, &baseH) != 2) return 0;
    const QSize size = ClientRect(window).size();
    return size.height() > baseH ? static_cast<double>(size.width() - baseW) / (size.height() - baseH) : 0;
}

bool WaitShape(unsigned long window, double ratio, double* seen)
{
    return testsupport::WaitFor([&] { return std::abs((*seen = PictureShape(window)) - ratio) < 0.02; }, 10s);
}

// No global menu here: the menu is a bar in the main window above its page. The aspect ratios are
// chosen with the mouse from that bar (every device window takes the shape) and from the device
// window's own title bar (that window), and the update check and the new window are reached the
// same way.
TEST_F(AppE2eTest, R_MenuIsReachedWithTheMouseWithoutAGlobalMenu)
{
    ASSERT_TRUE(w().EnsurePlaying("q0-playing")) << w().Log();
    const auto device = w().DeviceWindow();
    const auto main = w().MainWindow();
    ASSERT_NE(main, 0u);
    double shape = 0;
    ASSERT_TRUE(WaitShape(device, 9.0 / 16.0, &shape)) << shape;
    Raise(main);
    const MainLayout layout = MainLayoutOf(w(), main);
    EXPECT_GE(layout.bar, 15) << "no menu bar above the page";
    EXPECT_LE(layout.bar, 60);

    // 宽高比 > 16:9 on the main window's bar: the device window takes the shape.
    const auto ratios = OpenBarMenu(layout, "Aspect ratio menu");
    w().Shot("q1-ratio-menu");
    ASSERT_NE(ratios, 0u) << "the bar's ratio menu did not open";
    EXPECT_TRUE(ClickMenuItem(ratios, MenuItem(ratios, 4, 6)));
    EXPECT_TRUE(WaitShape(device, 16.0 / 9.0, &shape)) << shape;
    w().Shot("q2-16-9");

    // The device window's own menu button, at the end of its title bar: back to 9:16.
    Raise(device);
    const DeviceWindowParts parts = Parts(w().Shot("q3-device-window"), ClientRect(device));
    ASSERT_GT(parts.toolbar.height(), 20);
    Click(QPoint(parts.toolbar.right() - 15, parts.toolbar.center().y()));
    const auto own = WaitMenu("Aspect ratio menu");
    w().Shot("q4-device-ratio-menu");
    ASSERT_NE(own, 0u) << "the title bar's ratio button opened nothing";
    EXPECT_TRUE(ClickMenuItem(own, MenuItem(own, 0, 6)));
    EXPECT_TRUE(WaitShape(device, 9.0 / 16.0, &shape)) << shape;

    // Orrin > 检查更新…: the check runs and answers in a dialog.
    Raise(main);
    const size_t logFrom = w().Log().size();
    const auto before = VisibleWindows("--class", "corvina");
    const auto app = OpenBarMenu(layout, "Orrin menu");
    ASSERT_NE(app, 0u);
    EXPECT_TRUE(ClickMenuItem(app, QPoint(WindowGeometry(app).center().x(), WindowGeometry(app).top() + 12)));
    const unsigned long dialog = WaitNewWindow(before, 30s, "--class", "corvina");
    w().Shot("q5-update-answer");
    EXPECT_NE(dialog, 0u) << "no answer to the update check\n" << w().Log().substr(logFrom);
    EXPECT_TRUE(w().Log().find("最新客户端版本", logFrom) != std::string::npos ||
                w().Log().find("重新获取客户端更新信息失败", logFrom) != std::string::npos)
        << w().Log().substr(logFrom);
    if (dialog) apptest::RunTool("xdotool", {"windowactivate", "--sync", QString::number(dialog), "key", "Escape"});
    EXPECT_TRUE(testsupport::WaitFor([&] { return WaitNewWindow(before, 0s, "--class", "corvina") == 0; }, 10s));

    // 文件 > 新建窗口: the main window stays the active one, and no window is added.
    Raise(main);
    const auto file = OpenBarMenu(MainLayoutOf(w(), main), "File menu");
    ASSERT_NE(file, 0u);
    EXPECT_TRUE(ClickMenuItem(file, MenuItem(file, 0, 1)));
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return apptest::RunTool("xdotool", {"getactivewindow"}) == std::to_string(main) + "\n"; }, 10s));
    const unsigned long added = WaitNewWindow(before, 0s, "--class", "corvina");
    EXPECT_EQ(added, 0u) << "a window was added: " << added << " \""
        << apptest::RunTool("xdotool", {"getwindowname", QString::number(added)}) << "\" "
        << apptest::RunTool("xwininfo", {"-id", QString::number(added)});
}

// The page's top band: a click there is only a click (the instant click on the page's "检查更新"
// and the next click, on the answer's button, leave the window where it is); a press that drags
// moves the window with the pointer and clicks nothing, even on a button; one that moves less
// than the drag distance moves nothing and clicks.
TEST_F(AppE2eTest, S_DragBandMovesTheMainWindowOnlyWhenThePointerDrags)
{
    const auto main = w().MainWindow();
    ASSERT_NE(main, 0u);
    Raise(main);
    const QRect start = ClientRect(main);
    const size_t logFrom = w().Log().size();
    const auto before = VisibleWindows("--class", "corvina");
    ASSERT_TRUE(w().ClickPage("#check-update"));
    const unsigned long dialog = WaitNewWindow(before, 30s, "--class", "corvina");
    ASSERT_NE(dialog, 0u) << w().Log().substr(logFrom);
    EXPECT_NE(w().Log().find("type: start-update", logFrom), std::string::npos) << "the page did not get the click";
    // The dialog's button, at its lower right.
    const QRect box = ClientRect(dialog);
    Click(QPoint(box.right() - 50, box.bottom() - 25));
    testsupport::WaitFor([&] { return WaitNewWindow(before, 0s, "--class", "corvina") == 0; }, 5s);
    w().Shot("r1-after-answer");
    if (WaitNewWindow(before, 0s, "--class", "corvina") != 0) {
        apptest::RunTool("xdotool", {"windowactivate", "--sync", QString::number(dialog), "key", "Escape"});
    }
    // A move armed by the click would carry the window with the next pointer moves and clicks.
    Click(QPoint(start.left() + 700, start.top() + 400));
    apptest::RunTool("xdotool", {"mousemove", "--sync", QString::number(start.left() + 200), QString::number(start.top() + 500)});
    EXPECT_EQ(ClientRect(main), start);

    // Less than the drag distance, then a drag, in the band away from the page's buttons.
    const MainLayout layout = MainLayoutOf(w(), main);
    const QPoint grip(layout.client.left() + 500, layout.client.top() + layout.bar + 30);
    const auto xdo = [](const QStringList& args) { apptest::RunTool("xdotool", args); };
    xdo({"mousemove", "--sync", QString::number(grip.x()), QString::number(grip.y())});
    xdo({"mousedown", "1"});
    xdo({"mousemove_relative", "--sync", "3", "0"});
    xdo({"mouseup", "1"});
    EXPECT_EQ(ClientRect(main), start) << "a move of 3 pixels moved the window";
    xdo({"mousedown", "1"});
    for (int i = 0; i < 10; ++i) xdo({"mousemove_relative", "--sync", "--", "6", "4"});
    testsupport::WaitFor([&] { return ClientRect(main).topLeft() != start.topLeft(); }, 5s);
    xdo({"mouseup", "1"});
    w().Shot("r2-dragged");
    const QPoint moved = ClientRect(main).topLeft() - start.topLeft();
    EXPECT_GE(moved.x(), 30) << moved.x() << "," << moved.y() << "\n" << w().Log().substr(logFrom);
    EXPECT_LE(moved.x(), 62);
    EXPECT_GE(moved.y(), 20) << moved.x() << "," << moved.y();
    EXPECT_LE(moved.y(), 42);
    EXPECT_EQ(ClientRect(main).size(), start.size());
    // The page still takes clicks after the move.
    ASSERT_EQ(w().probe.Eval("(window.__e2eDowns = 0, document.addEventListener('mousedown', function () { "
                             "window.__e2eDowns++; }), 1)"),
              "1");
    Click(ClientRect(main).topLeft() + QPoint(700, layout.bar + 400));
    EXPECT_TRUE(testsupport::WaitFor([&] { return w().probe.Eval("window.__e2eDowns", 2s) == "1"; }, 10s));

    // A press on the band's "检查更新" that drags 60 × 40: the window comes along, and the release,
    // over the button again, clicks nothing. A press there that moves less than the drag distance
    // is a click: the update check answers in a dialog.
    ASSERT_EQ(w().probe.Eval("(window.__e2eChecks = 0, window.__e2eDowns = 0, document.querySelector('#check-update')"
                             ".addEventListener('click', function () { window.__e2eChecks++; }), 1)"),
              "1");
    // The page's own account of each press: "down", then "up" over what was pressed or "up-away",
    // then "click" on what was pressed or within it, or "click-root" on the page's root alone.
    ASSERT_EQ(w().probe.Eval("(function () { window.__e2eMouse = []; var down = null, root = document.documentElement;"
                             " document.addEventListener('mousedown', function (e) { down = e.target; __e2eMouse.push('down'); }, true);"
                             " document.addEventListener('mouseup', function (e) { __e2eMouse.push(e.target === down ? 'up' : 'up-away'); }, true);"
                             " document.addEventListener('click', function (e) {"
                             " __e2eMouse.push(e.target === root && down !== root ? 'click-root' : 'click'); }, true); return 1; })()"),
              "1");
    Raise(main);
    const auto button = w().PagePoint("#check-update");
    ASSERT_TRUE(button.has_value());
    const QPoint placed = ClientRect(main).topLeft();
    const size_t dragFrom = w().Log().size();
    xdo({"mousemove", "--sync", QString::number(button->x()), QString::number(button->y())});
    xdo({"mousedown", "1"});
    for (int i = 0; i < 10; ++i) xdo({"mousemove_relative", "--sync", "--", "6", "4"});
    testsupport::WaitFor([&] { return ClientRect(main).topLeft() != placed; }, 5s);
    xdo({"mouseup", "1"});
    w().Shot("r3-dragged-by-the-button");
    const QPoint carried = ClientRect(main).topLeft() - placed;
    EXPECT_GE(carried.x(), 30) << carried.x() << "," << carried.y() << "\n" << w().Log().substr(dragFrom);
    EXPECT_LE(carried.x(), 62);
    EXPECT_GE(carried.y(), 20) << carried.x() << "," << carried.y();
    EXPECT_LE(carried.y(), 42);
    // The page takes its input in order: once a later press below the band has reached it (after
    // the drag's own press), a click of the drag's release would have too.
    Click(ClientRect(main).topLeft() + QPoint(700, layout.bar + 400));
    EXPECT_TRUE(testsupport::WaitFor([&] { return w().probe.Eval("window.__e2eDowns", 2s) == "2"; }, 10s))
        << "the page took no press after the drag (a dialog in the way?)";
    EXPECT_EQ(w().probe.Eval("window.__e2eChecks"), "0") << "the drag clicked the button";
    // The drag's press ended in the page as it became a move, away from the button; the press below
    // the band is a click of its own.
    EXPECT_EQ(w().probe.Eval("__e2eMouse.join(' ')"), "down up-away click-root down up click");
    EXPECT_EQ(w().Log().find("type: start-update", dragFrom), std::string::npos) << w().Log().substr(dragFrom);
    EXPECT_EQ(WaitNewWindow(before, 0s, "--class", "corvina"), 0u) << "a window came with the drag";

    const auto shortly = w().PagePoint("#check-update");
    ASSERT_TRUE(shortly.has_value());
    xdo({"mousemove", "--sync", QString::number(shortly->x()), QString::number(shortly->y())});
    xdo({"mousedown", "1"});
    xdo({"mousemove_relative", "--sync", "3", "0"});
    xdo({"mouseup", "1"});
    const unsigned long answer = WaitNewWindow(before, 30s, "--class", "corvina");
    w().Shot("r4-short-press-clicked");
    EXPECT_NE(answer, 0u) << "a press that moved 3 pixels did not click\n" << w().Log().substr(dragFrom);
    EXPECT_EQ(w().probe.Eval("window.__e2eChecks"), "1");
    EXPECT_EQ(ClientRect(main).topLeft() - placed, carried) << "a move of 3 pixels moved the window";
    if (answer) apptest::RunTool("xdotool", {"windowactivate", "--sync", QString::number(answer), "key", "Escape"});
    EXPECT_TRUE(testsupport::WaitFor([&] { return WaitNewWindow(before, 0s, "--class", "corvina") == 0; }, 10s));
}

// The buttons of the window manager's title bar above a client, from the right (openbox's layout:
// close, maximise, iconify): its mapped square child windows there.
std::vector<QRect> TitleBarButtons(const QRect& frame, const QRect& client, unsigned long frameId)
{
    std::vector<QRect> buttons;
    const QString tree = QString::fromStdString(apptest::RunTool("xwininfo", {"-tree", "-id", QString::number(frameId)}));
    static const QRegularExpression line(R"(^\s*(0x[0-9a-f]+) .*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$)");
    for (const QString& text : tree.split('\n')) {
        const auto m = line.match(text);
        if (!m.hasMatch()) continue;
        const QRect r(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
        if (r.width() != r.height() || r.width() < 8 || r.width() > 48 || r.top() < frame.top() || r.bottom() >= client.top()) continue;
        if (Viewable(m.captured(1))) buttons.push_back(r);
    }
    std::sort(buttons.begin(), buttons.end(), [](const QRect& a, const QRect& b) { return a.left() > b.left(); });
    return buttons;
}

// The main window as a person handles it: it keeps the window manager's frame; dragged by the
// frame's corner it resizes, never below 1150 × 600; the frame's buttons minimise it and close it
// (the device window still open, the program stays, and Ctrl+N brings the window back); 退出 in
// its menu ends the program. It ends the program: the case after it starts it again.
TEST_F(AppE2eTest, T_MainWindowResizesMinimisesClosesAndQuitsByMouse)
{
    ASSERT_TRUE(w().EnsurePlaying("s0-playing")) << w().Log();
    const auto device = w().DeviceWindow();
    const auto main = w().MainWindow();
    ASSERT_NE(main, 0u);
    Raise(main);
    const QString extents = QString::fromStdString(apptest::RunTool("xprop", {"-id", QString::number(main), "_NET_FRAME_EXTENTS"}));
    EXPECT_FALSE(extents.contains("= 0, 0, 0, 0")) << extents.toStdString();
    const QString allowed =
        QString::fromStdString(apptest::RunTool("xprop", {"-id", QString::number(main), "_NET_WM_ALLOWED_ACTIONS"}));
    for (const char* action : {"_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_CLOSE"}) {
        EXPECT_TRUE(allowed.contains(action)) << action << " " << allowed.toStdString();
    }
    const QString tree = QString::fromStdString(apptest::RunTool("xwininfo", {"-id", QString::number(main), "-children"}));
    const int parentAt = tree.indexOf("Parent window id: ");
    ASSERT_GE(parentAt, 0);
    const unsigned long frameId = tree.mid(parentAt + 18).section(QChar(0x20), 0, 0).toULong(nullptr, 0);
    const auto xdo = [](const QStringList& args) { apptest::RunTool("xdotool", args); };
    const auto dragFrameCorner = [&](int dx, int dy) {
        const QRect frame = ClientRect(frameId);
        xdo({"mousemove", "--sync", QString::number(frame.right() - 2), QString::number(frame.bottom() - 2)});
        xdo({"mousedown", "1"});
        for (int i = 1; i <= 4; ++i) xdo({"mousemove_relative", "--sync", "--", QString::number(dx / 4), QString::number(dy / 4)});
        xdo({"mouseup", "1"});
    };

    // Resized by the corner, far inwards: it stops at its minimum; then outwards again.
    const QSize start = ClientRect(main).size();
    dragFrameCorner(-600, -600);
    EXPECT_TRUE(testsupport::WaitFor([&] { return ClientRect(main).size() == QSize(1150, 600); }, 10s))
        << ClientRect(main).width() << "x" << ClientRect(main).height() << " from " << start.width() << "x" << start.height();
    w().Shot("s1-smallest");
    dragFrameCorner(100, 60);
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
            const QSize size = ClientRect(main).size();
            return std::abs(size.width() - 1250) <= 2 && std::abs(size.height() - 660) <= 2;
        },
        10s))
        << ClientRect(main).width() << "x" << ClientRect(main).height();

    // The frame's iconify button: the window leaves the screen; activated again, it is back.
    // The frame lays its title bar out again after a resize or a restore: asked until it shows.
    std::vector<QRect> buttons;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return (buttons = TitleBarButtons(ClientRect(frameId), ClientRect(main), frameId)).size() >= 3; }, 10s))
        << "the frame has no title bar buttons: frame " << frameId << "\n"
        << apptest::RunTool("xwininfo", {"-tree", "-id", QString::number(frameId)});
    const std::vector<QRect> placedButtons = buttons;
    Click(buttons[2].center());
    EXPECT_TRUE(testsupport::WaitFor([&] { return apptest::RunTool("xwininfo", {"-id", QString::number(main)}).find("IsUnMapped") != std::string::npos; }, 10s));
    EXPECT_NE(apptest::RunTool("xprop", {"-id", QString::number(main), "_NET_WM_STATE"}).find("_NET_WM_STATE_HIDDEN"), std::string::npos);
    w().Shot("s2-minimised");
    xdo({"windowactivate", "--sync", QString::number(main)});
    EXPECT_TRUE(testsupport::WaitFor([&] { return Viewable(QString::number(main)); }, 10s));

    // The frame's close button: the window goes; the device window keeps the program; Ctrl+N there
    // brings the main window back. The window manager animates the restore: the frame grows from
    // where it was iconified, its buttons passing elsewhere on the way, so they are clicked once they
    // are back where they were.
    Raise(main);
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return (buttons = TitleBarButtons(ClientRect(frameId), ClientRect(main), frameId)) == placedButtons; }, 10s))
        << "the frame's buttons did not come back: " << buttons.size() << " found; before, the close button at "
        << placedButtons[0].center().x() << "," << placedButtons[0].center().y() << "\n"
        << apptest::RunTool("xwininfo", {"-tree", "-id", QString::number(frameId)});
    Click(buttons[0].center());
    EXPECT_TRUE(testsupport::WaitFor([] { return FindWindow("^Orrin$") == 0; }, 10s))
        << "the main window did not close: clicked " << buttons[0].center().x() << "," << buttons[0].center().y() << " in "
        << buttons.size() << " buttons; " << apptest::RunTool("xdotool", {"getmouselocation"})
        << apptest::RunTool("xprop", {"-id", QString::number(main), "WM_PROTOCOLS", "_NET_WM_STATE"});
    w().Shot("s3-closed");
    EXPECT_EQ(w().app.state(), QProcess::Running);
    xdo({"windowactivate", "--sync", QString::number(device), "key", "--clearmodifiers", "ctrl+n"});
    ASSERT_TRUE(testsupport::WaitFor([] { return FindWindow("^Orrin$") != 0; }, 10s)) << "Ctrl+N did not bring it back";

    // Orrin > 退出, with the mouse: the program ends through its termination order.
    const auto back = w().MainWindow();
    Raise(back);
    const auto app = OpenBarMenu(MainLayoutOf(w(), back), "Orrin menu");
    ASSERT_NE(app, 0u);
    Click(QPoint(WindowGeometry(app).center().x(), WindowGeometry(app).bottom() - 12));
    EXPECT_TRUE(w().app.waitForFinished(60000)) << "the program did not quit";
    EXPECT_EQ(w().app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(w().app.exitCode(), 0);
    EXPECT_NE(w().Log().find("🛑 应用即将退出"), std::string::npos);
    w().endedOnPurpose = w().app.state() == QProcess::NotRunning;
}

// Ctrl+Q from a device window in front, the main window closed: every other key there goes to
// the device, this one ends the program through its termination order. The program is started
// again for this case (the case before ended it); this one ends it too, so it comes last.
TEST_F(AppE2eTest, U_CtrlQInADeviceWindowQuitsWithTheMainWindowClosed)
{
    ASSERT_TRUE(w().EnsurePlaying("u0-playing")) << w().Log();
    const auto device = w().DeviceWindow();
    const auto main = w().MainWindow();
    ASSERT_NE(main, 0u);
    // Closed from the keyboard, as the window manager's close button closes it (case T clicks that).
    apptest::RunTool("xdotool", {"windowactivate", "--sync", QString::number(main), "key", "--clearmodifiers", "alt+F4"});
    ASSERT_TRUE(testsupport::WaitFor([] { return FindWindow("^Orrin$") == 0; }, 10s)) << "the main window did not close";
    w().Shot("u1-main-closed");
    ASSERT_EQ(w().app.state(), QProcess::Running);
    const size_t logFrom = w().Log().size();
    apptest::RunTool("xdotool", {"windowactivate", "--sync", QString::number(device), "key", "--clearmodifiers", "ctrl+q"});
    EXPECT_TRUE(w().app.waitForFinished(60000)) << "Ctrl+Q did not end the program\n" << w().Log().substr(logFrom);
    EXPECT_EQ(w().app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(w().app.exitCode(), 0);
    EXPECT_NE(w().Log().find("🛑 应用即将退出", logFrom), std::string::npos) << w().Log().substr(logFrom);
}

}  // namespace
