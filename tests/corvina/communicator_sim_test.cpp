// The communicator over the real device library (QorClient on libvelmo.so) against the device
// simulator on loopback: a device added by its direct address, play into an offscreen container
// up to the first frame, a drag on the player's touch view, a named key, and text replayed on the
// second device of an input-sync group. Each device has a simulator of its own, so what a
// simulator reports was sent to that device.
#include <QApplication>
#include <QMouseEvent>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CloudPhoneCommunicator.h"
#include "CloudPhoneDeviceHandle.h"
#include "CloudPhoneReplayClock.h"
#include "CloudPhonePlayerView.h"
#include "CloudPhoneTouchView.h"
#include "CloudPhoneVideoView.h"
#include "QorCloudPhoneLibrary.h"
#include "corvina_fakes.h"
#include "device_sim_process.h"
#include "hex_text.h"
#include "fixed_identity.h"
#include "main_pump.h"
#include "recording_device_window.h"
#include "test_files.h"

using namespace std::chrono_literals;
using testsupport::Hex;
using Types = CloudPhoneCommunicatorTypes;

namespace {

const std::string kUser = "user-42";
const std::string kToken = "tok0123456789abcdef";

// Fires the view's mouse handlers as the platform does (Qt's points: origin at the top left).
void Mouse(QWidget& view, QEvent::Type type, double x, double y)
{
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, QPointF(x, y), view.mapToGlobal(QPointF(x, y)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(&view, &e);
}

bool IsInput(const devsim::SimLine& line)
{
    const std::string& type = line.Text("sub_type");
    return type == "10001" || type == "10002" || type == "10003" || type == "10004";
}

// The next input request the simulator decoded, as "touch <operation>", "move <moves>",
// "key <operation> <code> <sys_code>" or "text <hex>"; "none" when nothing came in time.
std::string NextInput(devsim::DeviceSimProcess& sim, std::chrono::milliseconds limit = 5s)
{
    const auto line = sim.WaitEvent("request", limit, IsInput);
    if (!line) {
        return "none";
    }
    const std::string& type = line->Text("sub_type");
    if (type == "10001") {
        return "touch " + line->Text("operation");
    }
    if (type == "10002") {
        // index:x:y:timestamp:sync; the client's timestamp varies, the rest must not.
        std::string moves;
        std::string all = line->Text("moves");
        for (std::size_t at = 0; at < all.size();) {
            const std::size_t end = std::min(all.find(',', at), all.size());
            const std::string move = all.substr(at, end - at);
            const std::size_t third = move.find(':', move.find(':', move.find(':') + 1) + 1);
            const std::size_t fourth = move.find(':', third + 1);
            moves += (moves.empty() ? "" : ",") + move.substr(0, third) + move.substr(fourth);
            at = end + 1;
        }
        return "move " + moves;
    }
    if (type == "10003") {
        return "key " + line->Text("operation") + " " + line->Text("code") + " " + line->Text("sys_code");
    }
    return "text " + line->Text("content");
}

class CommunicatorSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        communicator = CloudPhoneCommunicator::make(CloudPhoneCommunicator::Services{
            library, nullptr, nullptr, nullptr, CloudPhoneReplayClock::makeMainThreadClock(),
            [] { return std::optional<int>(); }});
        communicator->setupWithLogPath(logs.path().string());
        communicator->configClient({std::nullopt, Types::Area::international},
                                   std::make_shared<testsupport::FixedIdentity>(kUser, kToken));
    }
    void TearDown() override
    {
        communicator->destroy();
        communicator.reset();
        PumpMainQueue();
    }

    bool logged(const std::string& text) const
    {
        for (const auto& line : webLog.fake->lines()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Adds `id` at the simulator's address and waits until the device library reports it ready.
    void addAt(const std::string& id, devsim::DeviceSimProcess& sim, Types::DeviceConnectType type)
    {
        std::vector<bool> answers;
        communicator->add(id, Types::DeviceOptions{"127.0.0.1", sim.Port(), type}, std::nullopt, std::nullopt,
                          [&](bool ok) { answers.push_back(ok); });
        ASSERT_EQ(answers, std::vector<bool>{true}) << id;
        ASSERT_TRUE(communicator->device(id));
        ASSERT_TRUE(PumpUntil([&] { return logged("CloudPhoneCommunicator.eventDelegate.onReady,device:" + id); }, 10s))
            << id;
    }

    // Starts play of `id` into `container` (400 x 800, shown offscreen) and waits for its first
    // frame. Muted: the test has no sound server.
    void playInto(const std::string& id, QWidget& container, const testsupport::RecordingDeviceWindow& window)
    {
        container.resize(400, 800);
        container.show();
        Types::DeviceRealTimeOptions options{{320, 240}};
        options.muted = true;
        communicator->startRealTimePlay(id, options, window.events, window.stream, &container);
        ASSERT_FALSE(communicator->isNotPlaying(id));
        ASSERT_TRUE(PumpUntil(
            [&] {
                return std::count(window.calls->begin(), window.calls->end(),
                                  "stream.didReceiveFirstVideoFrame " + id + " " +
                                      std::to_string(communicator->device(id)->rotation())) == 1;
            },
            20s))
            << ::testing::PrintToString(*window.calls);
        ASSERT_TRUE(PumpUntil([&] { return communicator->playerView(id)->touchView().height() == 800; }));
    }

    testsupport::ScopedService<LogMessageHandler, testsupport::RecordingLogMessageHandler> webLog;
    testsupport::TempDir logs;
    std::shared_ptr<QorCloudPhoneLibrary> library = std::make_shared<QorCloudPhoneLibrary>();
    std::shared_ptr<CloudPhoneCommunicator> communicator;
};

}  // namespace

TEST_F(CommunicatorSim, ADirectAddressReachesTheDeviceWithTheUsersTokenOverBothTransports)
{
    for (const auto type : {Types::DeviceConnectType::udp, Types::DeviceConnectType::tcp}) {
        const std::string id = type == Types::DeviceConnectType::udp ? "7" : "8";
        SCOPED_TRACE(id);
        devsim::DeviceSimProcess sim;
        addAt(id, sim, type);
        // The login the device saw: the user's own token (no app key, so not the combined one).
        const auto login = sim.WaitEvent("request", 5s, [](const auto& l) { return l.Text("sub_type") == "1"; });
        ASSERT_TRUE(login);
        EXPECT_EQ(login->Text("user_id"), Hex(kUser));
        EXPECT_EQ(login->Text("token"), Hex(kToken));
        EXPECT_EQ(communicator->device(id)->config().port, sim.Port());
        communicator->remove(id);
        EXPECT_FALSE(communicator->device(id));
    }
}

TEST_F(CommunicatorSim, PlayStartedRightAfterTheAddReachesTheWindowFromReadyToTheFirstFrame)
{
    devsim::DeviceSimProcess sim;
    std::vector<bool> answers;
    communicator->add("7", Types::DeviceOptions{"127.0.0.1", sim.Port(), Types::DeviceConnectType::udp},
                      std::nullopt, std::nullopt, [&](bool ok) { answers.push_back(ok); });
    ASSERT_EQ(answers, std::vector<bool>{true});
    // The window starts play before the device is ready, so it hears of the device's readiness.
    QWidget container;
    testsupport::RecordingDeviceWindow window;
    playInto("7", container, window);
    EXPECT_EQ(std::count(window.calls->begin(), window.calls->end(), "event.didAdd 7 1"), 1)
        << ::testing::PrintToString(*window.calls);
    EXPECT_EQ(std::count_if(window.calls->begin(), window.calls->end(),
                            [](const std::string& c) { return c.find("Error") != std::string::npos; }),
              0)
        << ::testing::PrintToString(*window.calls);
    // One player, filling the container, with the library's picture in it.
    auto* player = communicator->playerView("7");
    ASSERT_TRUE(player);
    EXPECT_EQ(player->parentWidget(), &container);
    EXPECT_EQ(communicator->playerViewBounds("7"), QRectF(0, 0, 400, 800));
    EXPECT_TRUE(logged("CloudPhoneCommunicator.streamDelegate.onFirstVideoFrameReceived,device:7)"));
    // The simulator streams at 30 frames per second: the picture keeps coming after the first.
    EXPECT_TRUE(PumpUntil([&] { return player->renderView().fps() > 0; }, 5s));

    communicator->stopRealTimePlay("7");
    EXPECT_TRUE(communicator->isNotPlaying("7"));
    EXPECT_TRUE(communicator->device("7"));
    PumpMainQueue();
    const std::size_t calls = window.calls->size();
    PumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(window.calls->size(), calls) << "nothing reaches the window after stop";
}

TEST_F(CommunicatorSim, ADragOnTheTouchViewArrivesAsOrderedTouchesAtItsPoints)
{
    devsim::DeviceSimProcess sim;
    addAt("7", sim, Types::DeviceConnectType::udp);
    QWidget container;
    testsupport::RecordingDeviceWindow window;
    playInto("7", container, window);
    CloudPhoneTouchView& view = communicator->playerView("7")->touchView();

    Mouse(view, QEvent::MouseButtonPress, 100, 600);
    Mouse(view, QEvent::MouseMove, 200, 400);
    Mouse(view, QEvent::MouseMove, 300, 200);
    Mouse(view, QEvent::MouseMove, 399, 1);
    Mouse(view, QEvent::MouseButtonRelease, 399, 1);
    // Fractions of the device screen from its top edge; down is operation 1, up 0, and every
    // move list ends with its sync flag.
    std::vector<std::string> seen;
    for (int i = 0; i < 7; ++i) {
        seen.push_back(NextInput(sim));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "touch 1", "move 0:0.250000:0.750000:1", "move 0:0.500000:0.500000:1",
                        "move 0:0.750000:0.250000:1", "move 0:0.997500:0.001250:1", "move 0:0.997500:0.001250:1",
                        "touch 0"}));
    EXPECT_EQ(NextInput(sim, 300ms), "none");
}

TEST_F(CommunicatorSim, BackIsKeyOneWithStateZero)
{
    devsim::DeviceSimProcess sim;
    addAt("7", sim, Types::DeviceConnectType::tcp);
    communicator->sendTouchEvent(Types::DeviceTouchName::back, Types::DeviceTouchEvent::downAndUp, "7");
    communicator->sendTouchEvent(Types::DeviceTouchName::keyboardDelete, Types::DeviceTouchEvent::up, "7");
    // FunctionKey {operation, code, sys_code}: the library's key 1, state 0 (press and release)
    // is the wire's BACK with the whole press (operation 2, where up is 0 and down 1); named keys
    // travel as code, never as system keys.
    EXPECT_EQ(NextInput(sim), "key 2 1 0");
    EXPECT_EQ(NextInput(sim), "key 0 14 0");
}

TEST_F(CommunicatorSim, TextOnTheMainDeviceIsReplayedOnTheSecondDeviceOfTheGroup)
{
    devsim::DeviceSimProcess main;
    devsim::DeviceSimProcess second;
    devsim::DeviceSimProcess outside;
    addAt("7", main, Types::DeviceConnectType::udp);
    addAt("8", second, Types::DeviceConnectType::udp);
    addAt("9", outside, Types::DeviceConnectType::udp);
    communicator->startInputSync("7", {"8"});

    const std::string text = "héllo wörld";
    communicator->sendText(text, "7");
    EXPECT_EQ(NextInput(main), "text " + Hex(text));
    EXPECT_EQ(NextInput(second), "text " + Hex(text));
    EXPECT_EQ(NextInput(outside, 300ms), "none");
    // The text itself stays out of every log: the web log's lines, and every file written under
    // the test's home folder (the application log) and the library's log folder.
    for (const auto& line : webLog.fake->lines()) {
        EXPECT_EQ(line.find(text), std::string::npos) << line;
    }
    for (const std::filesystem::path& root : {std::filesystem::path(std::getenv("HOME")), logs.path()}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(testsupport::ReadFile(entry.path()).find(text), std::string::npos) << entry.path();
            }
        }
    }

    // Typed on the second device, it stays there.
    communicator->sendText("x", "8");
    EXPECT_EQ(NextInput(second), "text " + Hex("x"));
    EXPECT_EQ(NextInput(main, 300ms), "none");
}
