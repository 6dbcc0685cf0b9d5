// Two device windows end to end: openbox manages them on the test's own Xvfb, each plays a device
// simulator of its own through the real communicator, QorCloudPhoneLibrary, QorClient and
// libvelmo.so on loopback, and xdotool clicks and types through the X server as a user would. What
// the windows did is read where it lands: the touches and texts as each simulator decodes them,
// the pictures on a screenshot of the root window, and the camera frames the device receives.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QImage>
#include <QPushButton>
#include <QTimer>
#include <QTimerEvent>
#include <QTransform>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "AspectRatioWindowController.h"
#include "CloudPhoneCommunicator.h"
#include "CloudPhoneConnectionOverlay.h"
#include "CloudPhoneMediaController.h"
#include "CloudPhonePlayerView.h"
#include "CloudPhoneTouchView.h"
#include "CommunicatorMediaConsent.h"
#include "KeyMappingConfigManager.h"
#include "KeyMappingHooks.h"
#include "MediaConsentPrompt.h"
#include "NotificationCenter.h"
#include "QorCamera.h"
#include "QorCloudPhoneLibrary.h"
#include "QorDevice.h"
#include "UserIdentityProviding.h"
#include "VideoGenerator.h"
#include "WindowActiveManager.h"
#include "device_sim_process.h"
#include "hex_text.h"
#include "keymapping_test_support.h"
#include "openbox_fixture.h"
#include "pattern_picture.h"
#include "x_auto_repeat.h"

using namespace std::chrono_literals;
using testsupport::Hex;
using testsupport::RunTool;
using testsupport::WaitFor;

namespace {

// CameraStart {info {size {320, 240}, fps 15, codec "avc1"}} of the front camera, written by hand
// from the device's message definitions (sint32 fields are zigzag varints).
constexpr const char* kCameraStartFront = "0a100a0608800510e003181e220461766331";
constexpr int kStartCamera = 40002;
constexpr const char* kTouch = "10001";
constexpr const char* kMove = "10002";
constexpr const char* kText = "10004";
constexpr const char* kMediaDisconnect = "20007";

// The simulator's picture size, 9:16 like the window's picture.
constexpr int kVideoWidth = 288, kVideoHeight = 512;

// The picture number the simulator's video carries in its top row of blocks, read from the picture
// as shown (scaled back to the video's size, so that the blocks fall where the reader looks); -1
// when the picture does not show it (no picture, or something over it).
int PatternNumber(const QImage& picture)
{
    if (picture.isNull()) return -1;
    const QImage gray = picture.scaled(kVideoWidth, kVideoHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_Grayscale8);
    return media_gen::VideoGenerator::ReadPatternNumber(gray.constBits(), static_cast<int>(gray.bytesPerLine()),
                                                        gray.width(), gray.height());
}

class User : public UserIdentityProviding {
public:
    std::string userID() const override { return "user-42"; }
    std::string userToken() const override { return "tok0123456789abcdef"; }
};

// One device: its simulator (streaming a 9:16 picture), its window and what reached it.
struct Device {
    explicit Device(int id) : id(id)
    {
        sim.Command("video h264 " + std::to_string(kVideoWidth) + " " + std::to_string(kVideoHeight) + " 30");
    }
    std::string name() const { return std::to_string(id); }

    int id;
    devsim::DeviceSimProcess sim;
    std::unique_ptr<AspectRatioWindowController> window;
    int touchesDown = 0;
    int touchesUp = 0;
};

class DeviceWindowsOnDeviceSims : public testsupport::OpenboxSession, public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // This machine has no camera: the shared capture takes numbered pictures instead.
        QorDevice::setCameraSourceFactory([] { return std::make_unique<PatternCameraSource>(); });
    }

    DeviceWindowsOnDeviceSims()
    {
        ::setenv("CORVINA_CONFIG", (dir.path() / "absent.json").c_str(), 1);
        library->sdkInit((dir.path() / "logs").string());
        communicator = CloudPhoneCommunicator::make(CloudPhoneCommunicator::Services{
            library, nullptr, nullptr, nullptr, CloudPhoneReplayClock::makeMainThreadClock(),
            [this] { return activeWindows.activeDeviceID(); }});
        // Without an application key a device is added by its address, here its simulator's.
        communicator->configClient({std::nullopt, CloudPhoneCommunicatorTypes::Area::international},
                                   std::make_shared<User>());
    }
    ~DeviceWindowsOnDeviceSims() override
    {
        for (auto* d : {&a, &b}) {
            if (d->window) d->window->close();
            d->window.reset();
        }
        communicator->destroy();
        communicator.reset();
        PumpMainQueue();
        library->sdkCleanup();
    }

    // Adds the device, opens its window at `x` and waits until its picture plays (the connection
    // overlay gone). `keyMapping`: the window runs key mapping, with no plan applied.
    bool open(Device& d, int x, bool keyMapping = false) { return create(d, x, keyMapping) && playing(d); }

    // Adds the device and opens its window at `x`, shown and exposed, its play on the way.
    bool create(Device& d, int x, bool keyMapping = false)
    {
        bool added = false;
        communicator->add(d.name(),
                          CloudPhoneCommunicatorTypes::DeviceOptions{"127.0.0.1", static_cast<int64_t>(d.sim.Port()),
                                                                     CloudPhoneCommunicatorTypes::DeviceConnectType::udp},
                          std::nullopt, std::nullopt, [&](bool ok) { added = ok; });
        if (!added) return false;
        AspectRatioWindowController::Services services;
        services.center = &center;
        services.activeWindows = &activeWindows;
        services.clock = makeSteadyDeviceWindowClock();
        services.systemLog = [](const std::string&) {};
        services.mediaConsent = std::make_shared<CommunicatorMediaConsent>(communicator);
        if (keyMapping) {
            keyMappingManager = testsupport::MakeKeyMappingManager(dir.path());
            services.makeKeyMapping = AspectRatioWindowController::runtimeKeyMapping(keyMappingManager.get());
        }
        d.window = std::make_unique<AspectRatioWindowController>(
            d.id, "Phone " + d.name(), std::make_shared<CloudPhoneMediaController>(communicator), services);
        auto* w = d.window.get();
        w->move(x, 20);
        w->show();
        return WaitFor([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }, 15000);
    }

    // Waits until the window's picture plays (the connection overlay gone).
    bool playing(Device& d)
    {
        auto* w = d.window.get();
        return WaitFor([&] { return communicator->playerView(d.name()) && !w->cloudPhoneConnectionOverlay()->isVisible(); },
                       20000);
    }

    // Gives the window the keyboard through the window manager.
    static bool activate(Device& d)
    {
        auto* w = d.window.get();
        if (!RunTool("xdotool", {"windowactivate", "--sync", QString::number(w->winId())})) return false;
        return WaitFor([&] { return w->isActiveWindow() && QApplication::focusWidget() == w; });
    }

    // A left click at a point of the picture given as fractions of its width and height from its
    // top-left corner.
    static bool clickPicture(const Device& d, double fx, double fy)
    {
        const QWidget* picture = &pictureOf(d);
        const QPoint p = picture->mapToGlobal(
            QPoint(static_cast<int>(picture->width() * fx), static_cast<int>(picture->height() * fy)));
        return RunTool("xdotool", {"mousemove", "--sync", QString::number(p.x()), QString::number(p.y())}) &&
               RunTool("xdotool", {"click", "1"});
    }
    // Where the device's picture takes the mouse: the player's touch view.
    static const QWidget& pictureOf(const Device& d)
    {
        return d.window->communicator().playerView(d.name())->touchView();
    }

    // The simulator's next event named `name` (and accepted by `match`), while the main loop runs:
    // the window's input reaches the device only from the loop.
    static std::optional<devsim::SimLine> WaitSimEvent(devsim::DeviceSimProcess& sim, const std::string& name,
                                                       std::chrono::milliseconds limit,
                                                       const std::function<bool(const devsim::SimLine&)>& match)
    {
        std::optional<devsim::SimLine> line;
        PumpUntil([&] { return (line = sim.WaitEvent(name, 5ms, match)).has_value(); }, limit);
        return line;
    }

    // The next input request the device decoded: "touch <operation>", "move <index:x:y>" or
    // "text <hex>"; "none" when none came in time. Touches are counted as they pass.
    static std::string NextInput(Device& d, std::chrono::milliseconds limit = 5s)
    {
        const auto line = WaitSimEvent(d.sim, "request", limit, [](const devsim::SimLine& l) {
            const std::string& type = l.Text("sub_type");
            return type == kTouch || type == kMove || type == kText;
        });
        if (!line) return "none";
        const std::string& type = line->Text("sub_type");
        if (type == kTouch) {
            (line->Text("operation") == "1" ? d.touchesDown : d.touchesUp)++;
            return "touch " + line->Text("operation");
        }
        if (type == kText) return "text " + line->Text("content");
        // index:x:y:timestamp:sync of the first move; the time varies.
        const std::string& moves = line->Text("moves");
        const std::size_t third = moves.find(':', moves.find(':', moves.find(':') + 1) + 1);
        return "move " + moves.substr(0, third);
    }

    // The window's picture as the screen shows it.
    QImage pictureOnScreen(const Device& d)
    {
        const QImage root = screenshot();
        const QWidget& picture = pictureOf(d);
        return root.copy(QRect(picture.mapToGlobal(QPoint(0, 0)), picture.size()));
    }

    // Every input request the device decoded until none has come for `quiet`.
    static std::vector<devsim::SimLine> InputsUntilQuiet(Device& d, std::chrono::milliseconds quiet = 300ms)
    {
        std::vector<devsim::SimLine> out;
        while (auto line = WaitSimEvent(d.sim, "request", quiet, [](const devsim::SimLine& l) {
                   return l.Text("sub_type") == kTouch || l.Text("sub_type") == kMove;
               })) {
            out.push_back(*line);
        }
        return out;
    }
    static int CountTouches(const std::vector<devsim::SimLine>& lines, const char* operation)
    {
        int n = 0;
        for (const auto& l : lines) n += l.Text("sub_type") == kTouch && l.Text("operation") == operation;
        return n;
    }
    // The touches and moves until the device has had `lifts` lifts (however long a busy machine
    // takes to deliver them), then any that follow within the quiet time: too many show up.
    static std::vector<devsim::SimLine> InputsUntilLifted(Device& d, int lifts)
    {
        std::vector<devsim::SimLine> out;
        const auto take = [&](std::chrono::milliseconds quiet) {
            const auto more = InputsUntilQuiet(d, quiet);
            out.insert(out.end(), more.begin(), more.end());
        };
        WaitFor([&] {
            take(50ms);
            return CountTouches(out, "0") >= lifts;
        }, 30000);
        take(300ms);
        return out;
    }

    testsupport::ScopedLocalizer localizer;
    std::unique_ptr<KeyMappingConfigManager> keyMappingManager;
    std::shared_ptr<QorCloudPhoneLibrary> library = std::make_shared<QorCloudPhoneLibrary>();
    WindowActiveManager activeWindows;
    NotificationCenter center;
    std::shared_ptr<CloudPhoneCommunicator> communicator;
    Device a{42};
    Device b{43};
};

TEST_F(DeviceWindowsOnDeviceSims, ClicksAndTextReachTheirOwnDeviceAndClosingOneStopsOnlyItsPlay)
{
    ASSERT_TRUE(wmReady) << "openbox did not start";
    ASSERT_TRUE(open(a, 20));
    ASSERT_TRUE(open(b, 900));
    ASSERT_FALSE(a.window->frameGeometry().intersects(b.window->frameGeometry()));

    // Each picture shows its simulator's numbered pattern, nothing over it.
    for (Device* d : {&a, &b}) {
        const QImage shown = pictureOnScreen(*d);
        EXPECT_GE(PatternNumber(shown), 0) << d->name() << ": no pattern on screen";
        EXPECT_FALSE(d->window->cloudPhoneConnectionOverlay()->isVisible()) << d->name();
    }

    // A click on each picture: touch 0 down, at the point measured from the device screen's top
    // left, and up, at that device only.
    struct Click {
        Device* d;
        double x, y;
    } clicks[] = {{&a, 0.25, 0.1}, {&b, 0.75, 0.6}, {&a, 0.5, 0.9}};
    for (const auto& c : clicks) {
        ASSERT_TRUE(clickPicture(*c.d, c.x, c.y)) << c.d->name();
        EXPECT_EQ(NextInput(*c.d), "touch 1") << c.d->name();
        const std::string move = NextInput(*c.d);
        float x = -1, y = -1;
        ASSERT_EQ(std::sscanf(move.c_str(), "move 0:%f:%f", &x, &y), 2) << move;
        // A pixel of a picture about 550 points wide and 980 high is below 0.002 of it.
        EXPECT_NEAR(x, c.x, 0.005) << c.d->name();
        EXPECT_NEAR(y, c.y, 0.005) << c.d->name();
        std::string next;
        while ((next = NextInput(*c.d)).rfind("move", 0) == 0) {
        }
        EXPECT_EQ(next, "touch 0") << c.d->name();
        Device* other = c.d == &a ? &b : &a;
        EXPECT_EQ(NextInput(*other, 200ms), "none") << other->name();
    }

    // Typed text goes to the window that has the keyboard, one text per key, to its device only.
    for (Device* d : {&b, &a}) {
        ASSERT_TRUE(activate(*d)) << d->name();
        const std::string typed = d == &a ? "hi" : "ok";
        ASSERT_TRUE(RunTool("xdotool", {"type", "--delay", "50", QString::fromStdString(typed)}));
        for (const char c : typed) EXPECT_EQ(NextInput(*d), "text " + Hex(std::string(1, c))) << d->name();
        Device* other = d == &a ? &b : &a;
        EXPECT_EQ(NextInput(*other, 200ms), "none") << other->name();
    }

    // Closing A: its device is told the stream ends; B's picture goes on moving.
    a.window->close();
    const auto stop = [](const devsim::SimLine& l) { return l.Text("sub_type") == kMediaDisconnect; };
    EXPECT_TRUE(WaitSimEvent(a.sim, "msg", 10s, stop)) << "A's play did not stop at its device";
    EXPECT_FALSE(WaitSimEvent(b.sim, "msg", 300ms, stop));
    EXPECT_TRUE(communicator->isNotPlaying("42"));
    EXPECT_FALSE(communicator->isNotPlaying("43"));
    const int before = PatternNumber(pictureOnScreen(b));
    ASSERT_GE(before, 0);
    std::vector<int> seen;
    EXPECT_TRUE(WaitFor(
        [&] {
            seen.push_back(PatternNumber(pictureOnScreen(b)));
            return seen.back() >= 0 && seen.back() != before;
        },
        60000))  // each look is a screen grab, which took seconds at load 40
        << "B's picture stood still at " << before << ": " << ::testing::PrintToString(seen);

    // No finger stays down at either device.
    for (Device* d : {&a, &b}) {
        while (NextInput(*d, 200ms) != "none") {
        }
        EXPECT_EQ(d->touchesDown, d->touchesUp) << d->name();
        EXPECT_GT(d->touchesDown, 0) << d->name();
    }
}

// Counts the presses of one X key code that reach the application, repeats included.
class KeyPressCounter : public QObject {
public:
    explicit KeyPressCounter(quint32 nativeCode) : code_(nativeCode) { qApp->installEventFilter(this); }
    ~KeyPressCounter() override { qApp->removeEventFilter(this); }
    int presses = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress && watched->isWindowType() &&
            static_cast<QKeyEvent*>(event)->nativeScanCode() == code_)
            ++presses;
        return false;
    }

private:
    quint32 code_;
};

// Counts the fires of the runtime's tap timers (repeating Qt timers of the tap interval) as the
// application delivers them: what the program decided to run, however late a busy machine ran it.
class TapTimerFires : public QObject {
public:
    TapTimerFires() { qApp->installEventFilter(this); }
    ~TapTimerFires() override { qApp->removeEventFilter(this); }
    int fires = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Timer) return false;
        const auto* timer = qobject_cast<QTimer*>(watched);
        if (timer && !timer->isSingleShot() && timer->timerType() == Qt::PreciseTimer &&
            timer->intervalAsDuration() == std::chrono::milliseconds(120) &&
            static_cast<QTimerEvent*>(event)->timerId() == timer->timerId())
            ++fires;
        return false;
    }
};

// Keys held past the X server's repeat delay with auto-repeat on, as a player holds them: the
// server repeats them (the application sees many presses), yet the device sees one finger that
// stays down until the key is let go.
TEST_F(DeviceWindowsOnDeviceSims, HeldKeysHoldTheirFingerThroughXAutoRepeat)
{
    ASSERT_TRUE(wmReady) << "openbox did not start";
    ASSERT_TRUE(open(a, 20, true));
    ASSERT_TRUE(activate(a));
    // The server's repeat as a desktop has it: on, after 660 ms, 25 a second.
    ASSERT_TRUE(testsupport::TurnOnXAutoRepeat(660, 40));

    KeyMappingItem pad(KeyMappingType::move, {0.5, 0.75});  // W A S D
    pad.moveRadius = 0.1;
    KeyMappingItem tap(KeyMappingType::tap, {0.25, 0.1});
    tap.windowsKey = 74;  // J
    auto& viewModel = a.window->keyMapping().viewModel;
    viewModel.appliedKeyMappings = {pad, tap};
    viewModel.appliedMouseConfiguration.drag =
        ImportedMouseConfiguration::Drag{70, ImportedMouseConfiguration::DragMode::view, {0.5, 0.5}, 1.0, 1.0};  // F
    const auto& runtime = a.window->keyMappingRuntime()->runtime();
    using Clock = std::chrono::steady_clock;
    const auto hold = [](const char* key, std::chrono::milliseconds time, const std::function<void()>& during = {}) {
        const auto start = Clock::now();
        if (!RunTool("xdotool", {"keydown", key})) return Clock::duration{};
        PumpUntil([&] {
            if (during) during();
            return false;
        }, time);
        const bool up = RunTool("xdotool", {"keyup", key});
        return up ? Clock::now() - start : Clock::duration{};
    };

    // W for 2 s: the pad's finger goes down once, moves up, and is lifted once, after the key.
    {
        KeyPressCounter w(17 + 8);
        ASSERT_GT(hold("w", 2s).count(), 0);
        const auto lines = InputsUntilLifted(a, 1);
        EXPECT_GE(w.presses, 10) << "the server did not repeat W";
        EXPECT_EQ(CountTouches(lines, "1"), 1) << "W: " << w.presses << " presses";
        EXPECT_EQ(CountTouches(lines, "0"), 1);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().Text("sub_type"), kTouch);
        EXPECT_TRUE(runtime.activeMoveKeyMappingTouches.empty());
    }

    // The mouse-look key in view mode for 2 s: look stays on throughout, its finger goes down once
    // and is lifted once, after the key.
    {
        KeyPressCounter f(33 + 8);
        int lookOffSamples = 0;
        bool looked = false;
        ASSERT_GT(hold("f", 2s, [&] {
                      if (runtime.isMouseLookActive) looked = true;
                      else if (looked) ++lookOffSamples;
                  }).count(),
                  0);
        const auto lines = InputsUntilLifted(a, 1);
        EXPECT_GE(f.presses, 10) << "the server did not repeat F";
        EXPECT_TRUE(looked);
        EXPECT_EQ(lookOffSamples, 0) << "mouse look ended while F was held";
        EXPECT_EQ(CountTouches(lines, "1"), 1);
        EXPECT_EQ(CountTouches(lines, "0"), 1);
        EXPECT_FALSE(runtime.isMouseLookActive);
    }

    // The tap key for 1.5 s taps at once and then at each fire of its one timer: repeats add no
    // taps of their own. Judged by the timer's fires as delivered, not by when the taps arrived:
    // a timer run late by a busy machine catches up with a shorter gap, as Qt's timers do.
    {
        KeyPressCounter j(36 + 8);
        TapTimerFires timer;
        ASSERT_GT(hold("j", 1500ms).count(), 0);
        // The release ends the timer; then every tap decided is on its way.
        ASSERT_TRUE(PumpUntil([&] { return runtime.activeTapKeyMappingTimers.empty(); }, 30s));
        const int fires = timer.fires;
        EXPECT_GE(j.presses, 10) << "the server did not repeat J";
        EXPECT_GE(fires, 1) << "no repeating 120 ms timer ran";
        const auto lines = InputsUntilLifted(a, 1 + fires);
        const int downs = CountTouches(lines, "1");
        EXPECT_EQ(downs, 1 + fires) << j.presses << " presses";
        EXPECT_EQ(CountTouches(lines, "0"), downs);
    }
}

// A's device lies on its side, and its first picture comes while B is the window in front: A
// takes the landscape shape and turns its picture at once, though it is not the active window,
// and stays so when it becomes active. B keeps its own shape.
TEST_F(DeviceWindowsOnDeviceSims, AWindowBehindAnotherTakesItsDevicesTurnWithItsFirstPicture)
{
    ASSERT_TRUE(wmReady) << "openbox did not start";
    a.sim.Command("rotation 1");
    // A's pictures wait until B is in front.
    a.sim.Command("video-hold on");
    ASSERT_TRUE(create(a, 20));
    // Far enough right that A, turned, stays clear of B.
    ASSERT_TRUE(open(b, 1290));
    ASSERT_TRUE(activate(b));
    ASSERT_EQ(activeWindows.activeDeviceID(), b.id);
    ASSERT_TRUE(a.window->cloudPhoneConnectionOverlay()->isVisible()) << "A showed a picture before its turn came";
    const QSize portrait = testsupport::XGeometry(a.window->winId()).size();
    ASSERT_LT(portrait.width(), portrait.height());

    a.sim.Command("video-hold off");
    ASSERT_TRUE(playing(a));
    EXPECT_EQ(activeWindows.activeDeviceID(), b.id);
    EXPECT_TRUE(a.window->isLandscape());
    EXPECT_EQ(a.window->currentRotation(), 90);
    // Seen from outside: A's window is now wider than tall, its picture too, and the picture reads
    // upright once turned back a quarter.
    QSize landscape;
    EXPECT_TRUE(WaitFor([&] {
        landscape = testsupport::XGeometry(a.window->winId()).size();
        return landscape.width() > landscape.height();
    })) << landscape.width() << "x" << landscape.height();
    const auto* player = communicator->playerView(a.name());
    ASSERT_TRUE(player);
    EXPECT_EQ(player->currentRotationDegrees(), 90);
    int number = -1;
    EXPECT_TRUE(WaitFor([&] {
        const QImage shown = pictureOnScreen(a);
        if (shown.width() <= shown.height()) return false;
        for (const int back : {-90, 90}) {
            number = std::max(number, PatternNumber(shown.transformed(QTransform().rotate(back))));
        }
        return number >= 0;
    })) << "A's picture is not turned on screen";
    EXPECT_FALSE(b.window->isLandscape());
    const QSize bSize = testsupport::XGeometry(b.window->winId()).size();
    EXPECT_LT(bSize.width(), bSize.height());

    // In front, A keeps the device's shape.
    ASSERT_TRUE(activate(a));
    WaitFor([] { return false; }, 300);
    EXPECT_TRUE(a.window->isLandscape());
    const QSize after = testsupport::XGeometry(a.window->winId()).size();
    EXPECT_GT(after.width(), after.height());
}

TEST_F(DeviceWindowsOnDeviceSims, TheCameraReachesTheDeviceOnlyAfterAllowInItsWindow)
{
    ASSERT_TRUE(wmReady) << "openbox did not start";
    ASSERT_TRUE(open(a, 20));
    ASSERT_TRUE(open(b, 900));
    const auto uplinkHeads = [](Device& d) { return d.sim.Command("uplink camera").Number("heads"); };

    // Both devices ask; each window asks its own question and nothing is captured meanwhile.
    for (Device* d : {&a, &b}) d->sim.Command(std::string("notify bs ") + std::to_string(kStartCamera) + " " + kCameraStartFront);
    for (Device* d : {&a, &b}) {
        ASSERT_TRUE(WaitFor([&] { return d->window->mediaConsentPrompt().pendingKind().has_value(); }, 10000))
            << d->name();
    }
    WaitFor([] { return false; }, 300);
    EXPECT_EQ(uplinkHeads(a), 0u);
    EXPECT_EQ(uplinkHeads(b), 0u);

    // Deny in B, Allow in A (clicked through the X server): A's device receives the camera and A
    // shows the indicator; B's stays banned.
    auto clickButton = [](QPushButton* button) {
        const QPoint p = button->mapToGlobal(button->rect().center());
        return RunTool("xdotool", {"mousemove", "--sync", QString::number(p.x()), QString::number(p.y())}) &&
               RunTool("xdotool", {"click", "1"});
    };
    ASSERT_TRUE(clickButton(b.window->mediaConsentPrompt().denyButton()));
    ASSERT_TRUE(WaitFor([&] { return !b.window->mediaConsentPrompt().isVisible(); }));
    ASSERT_TRUE(clickButton(a.window->mediaConsentPrompt().allowButton()));
    ASSERT_TRUE(WaitFor([&] { return uplinkHeads(a) >= 5; }, 15000)) << "no camera frame reached A's device";
    EXPECT_TRUE(WaitFor([&] { return a.window->mediaConsentPrompt().captureIndicator()->isVisible(); }));
    EXPECT_EQ(uplinkHeads(b), 0u);
    EXPECT_FALSE(b.window->mediaConsentPrompt().captureIndicator()->isVisible());

    // Closing A bans the camera again: the frames stop.
    a.window->close();
    QorDevice::camera().waitIdle();
    WaitFor([] { return false; }, 300);
    const uint64_t stopped = uplinkHeads(a);
    WaitFor([] { return false; }, 500);
    EXPECT_EQ(uplinkHeads(a), stopped);
}

}  // namespace
