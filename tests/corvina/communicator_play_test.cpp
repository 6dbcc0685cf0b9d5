// Real-time play: the player in its container, its handlers and forwarder, rotation, refusal.
#include <gtest/gtest.h>

#include <algorithm>

#include "CloudPhoneTouchEventForwarder.h"
#include "CloudPhoneTouchView.h"
#include "CloudPhoneVideoView.h"
#include "communicator_fixture.h"
#include "recording_device_window.h"

using testsupport::RecordingDeviceWindow;

namespace {

// Constructs with a configured communicator and devices 7 and 8 already added by direct address,
// so each test starts with both known and neither playing. Starting play is left to the tests
// through play().
class PlayTest : public testsupport::CommunicatorFixture {
public:
    PlayTest()
    {
        configure();
        addDirect("7");
        addDirect("8");
    }
    // The player goes into the fixture's own container whichever window is passed, so
    // players(container) counts the players of every window together. The window supplies only the
    // two handler objects.
    void play(const std::string& id, RecordingDeviceWindow& window, bool muted = false)
    {
        CloudPhoneCommunicatorTypes::DeviceRealTimeOptions options;
        options.displaySize = {720, 1280};
        options.muted = muted;
        communicator->startRealTimePlay(id, options, window.events, window.stream, &container);
    }
    // Compares whole strings. A call recorded with arguments, such as one starting with
    // "startRealPlay ", has to be found by prefix instead, and "setAudioDelegate none" does not
    // count as "setAudioDelegate".
    std::size_t count(const std::string& call) const
    {
        return static_cast<std::size_t>(std::count(library->calls.begin(), library->calls.end(), call));
    }

    // Members of the derived class, so both are destroyed before the members of the base fixture.
    QWidget container;
    RecordingDeviceWindow window;
};

// Prefix of the log lines for a start that goes no further; the tests append the reason to it.
const std::string kStart =
    "CloudPhoneCommunicator.startRealTimePlay(forDevice:with:deviceEventHandler:streamEventHandler:in:)";

}  // namespace

TEST_F(PlayTest, OnePlayerPerDeviceAndASecondStartChangesNothing)
{
    play("7", window);
    EXPECT_EQ(players(container), 1);
    EXPECT_FALSE(communicator->isNotPlaying("7"));
    EXPECT_TRUE(communicator->realTimeDevice("7"));
    EXPECT_EQ(communicator->playerView("7")->uuid(), "7");
    EXPECT_TRUE(logged("CloudPhoneCommunicator.startRealTimePlay,设备:7,options:DeviceRealTimeOptions("));
    // Audio, then the play delegate, then the stream into the player's video view.
    const auto audio = std::find(library->calls.begin(), library->calls.end(), "setAudioDelegate");
    const auto delegate = std::find(library->calls.begin(), library->calls.end(), "setPlayDelegate");
    // The start call carries arguments, hence the prefix search. Only this iterator needs its own
    // check against end(): if the audio or delegate call were absent, its iterator would be end()
    // and the less-than comparisons below would fail.
    const auto start = std::find_if(library->calls.begin(), library->calls.end(),
                                    [](const std::string& s) { return s.rfind("startRealPlay ", 0) == 0; });
    ASSERT_NE(start, library->calls.end());
    EXPECT_LT(audio, delegate);
    EXPECT_LT(delegate, start);

    RecordingDeviceWindow second;
    // Same device and container but another window's handlers. The start is dropped with a log
    // line, so the player count, the single setPlayDelegate call and the stored handler all remain
    // those of the first start.
    play("7", second);
    EXPECT_TRUE(logged(kStart + "设备渲染代理已存在。"));
    EXPECT_EQ(players(container), 1);
    EXPECT_EQ(count("setPlayDelegate"), 1u);
    EXPECT_EQ(communicator->eventHandler("7"), window.events) << "the first window keeps its handlers";

    // Device 99 was not added, so the start must end without leaving handlers registered under its
    // id.
    communicator->startRealTimePlay("99", {{720, 1280}}, second.events, second.stream, &container);
    EXPECT_TRUE(logged(kStart + "设备99尚未没添加"));
    EXPECT_FALSE(communicator->hasHandlers("99"));
}

TEST_F(PlayTest, MutedStartLeavesTheAudioDelegate)
{
    play("7", window, true);
    EXPECT_EQ(count("setAudioDelegate"), 0u);
    EXPECT_FALSE(handle("7")->audioDelegate());
    // The stop is needed before the second start, because a start for a device that already has a
    // player is ignored and the muted setting would stay.
    communicator->stopRealTimePlay("7");
    play("7", window, false);
    EXPECT_EQ(count("setAudioDelegate"), 1u);
    EXPECT_TRUE(handle("7")->audioDelegate());
}

TEST_F(PlayTest, StopRemovesPlayerHandlersAndForwarder)
{
    // Stopping a device that has no player just writes a log line.
    communicator->stopRealTimePlay("7");
    EXPECT_TRUE(logged("CloudPhoneCommunicator.stopRealTimePlay(deviceID:)设备渲染代理不存在"));
    play("7", window);
    // Held weakly so that the test does not keep the forwarder alive itself. The lock() below
    // makes a temporary owner that is gone at the end of its statement.
    std::weak_ptr<CloudPhoneTouchEventForwarder> forwarder = communicator->touchEventForwarder("7");
    ASSERT_FALSE(forwarder.expired());
    EXPECT_EQ(communicator->playerView("7")->touchView().delegate(), forwarder.lock());
    const std::size_t from = library->calls.size();
    communicator->stopRealTimePlay("7");
    // The whole list is compared, so the order counts and an extra call fails too: audio is
    // detached before the stream stops, and the play delegate after it.
    EXPECT_EQ(callsSince(from), (std::vector<std::string>{"setAudioDelegate none", "stopRealPlay", "setPlayDelegate none",
                                                    "setBanCamera 1", "setBanRecord 1"}));
    EXPECT_TRUE(logged("CloudPhoneCommunicator.stopRealTimePlay,设备:7"));
    EXPECT_EQ(players(container), 0);
    EXPECT_TRUE(communicator->isNotPlaying("7"));
    EXPECT_FALSE(communicator->realTimeDevice("7"));
    EXPECT_FALSE(communicator->hasHandlers("7"));
    EXPECT_FALSE(communicator->hasForwarder("7"));
    EXPECT_TRUE(forwarder.expired()) << "nothing else keeps the forwarder";
    EXPECT_TRUE(communicator->device("7")) << "still added";
    // Stopping keeps the device registered, so play can begin again without another add.
    play("7", window);
    EXPECT_FALSE(communicator->isNotPlaying("7"));
}

TEST_F(PlayTest, RotationTurnsTheFirstPlayerIdentifiedOnly)
{
    // Created before the player, so it comes first among the container's children with this name.
    // The rotation takes the first match and gives up when it is not a player, rather than looking
    // further.
    auto* decoy = new QWidget(&container);
    decoy->setObjectName("101");
    play("7", window);
    communicator->setPlayerRotation(&container, 90);
    EXPECT_EQ(communicator->playerView("7")->currentRotationDegrees(), 0) << "the first \"101\" is not a player";
    delete decoy;
    // A child without the name, placed beneath the player. The landscape call still has to reach
    // the player, which shows that the search goes by name and not by position.
    auto* unnamed = new QWidget(&container);
    unnamed->lower();
    communicator->setPlayerLandscape(true, &container);
    EXPECT_EQ(communicator->playerView("7")->currentRotationDegrees(), 90);
    // The video view turns together with the player that holds it.
    EXPECT_EQ(communicator->playerView("7")->renderView().rotationDegrees(), 90);
    communicator->setPlayerRotation(&container, 0);
    EXPECT_EQ(communicator->playerView("7")->currentRotationDegrees(), 0);
}

TEST_F(PlayTest, ARefusedStartIsUndoneAndReportedToTheStreamHandler)
{
    // Makes the recording handle answer startRealPlay with error 12. By then the player, handlers,
    // forwarder and delegates may be in place, so the checks below go through each of them.
    handle("7")->failures["startRealPlay"] = QorError::errorCode(12);
    play("7", window);
    EXPECT_TRUE(communicator->isNotPlaying("7"));
    EXPECT_FALSE(communicator->realTimeDevice("7"));
    EXPECT_FALSE(communicator->hasHandlers("7"));
    EXPECT_FALSE(communicator->hasForwarder("7"));
    EXPECT_EQ(players(container), 0);
    EXPECT_FALSE(handle("7")->playDelegate());
    EXPECT_FALSE(handle("7")->audioDelegate());
    EXPECT_EQ(*window.calls, (std::vector<std::string>{"stream.didEncounterError 7 12"}));

    // Options the library cannot take at all: the same, with the parameter error.
    handle("7")->failures.clear();
    window.calls->clear();
    CloudPhoneCommunicatorTypes::DeviceRealTimeOptions options;
    options.displaySize = {-5, 1280};
    communicator->startRealTimePlay("7", options, window.events, window.stream, &container);
    EXPECT_TRUE(communicator->isNotPlaying("7"));
    EXPECT_EQ(*window.calls, (std::vector<std::string>{"stream.didEncounterError 7 2"}));
}

TEST_F(PlayTest, SimulatedDragReachesTheDeviceAsOrderedTouches)
{
    play("7", window);
    // The player follows its container.
    container.resize(400, 800);
    container.show();
    // The new size reaches the touch view through the event loop. Points are converted with the
    // view's size, so touching before the height is 800 would give other fractions.
    ASSERT_TRUE(PumpUntil([&] { return communicator->playerView("7")->touchView().height() == 800; }));
    const std::size_t from = library->calls.size();
    // View points have their origin at the bottom left; the device gets top-left fractions.
    communicator->simulateTouchDown("7", {100, 600}, 1);
    communicator->simulateTouchMove("7", {200, 400}, 1);
    communicator->simulateTouchUp("7", {300, 200}, 1);
    EXPECT_EQ(callsSince(from), (std::vector<std::string>{"touchBegin", "touchMove 1:0.25,0.25", "touchMove 1:0.5,0.5",
                                                          "touchMove 1:0.75,0.75", "touchEnd"}));
    // The two conversions are inverses: 0.5 * 400 = 200 and (1 - 0.25) * 800 = 600, then back
    // again.
    EXPECT_EQ(communicator->viewPoint("7", {0.5, 0.25}), QPointF(200, 600));
    EXPECT_EQ(communicator->normalizedPoint("7", {200, 600}), QPointF(0.5, 0.25));
    EXPECT_EQ(communicator->playerViewBounds("7"), QRectF(0, 0, 400, 800));
    // Device 8 is added but has no player, so it has no bounds.
    EXPECT_FALSE(communicator->playerViewBounds("8"));
}

TEST_F(PlayTest, SetupInitialisesTheLibraryWithTheLogFolder)
{
    communicator->setupWithLogPath("/tmp/videoLogs");
    EXPECT_TRUE(logged("setupWithLogPath,path:/tmp/videoLogs"));
    EXPECT_NE(std::find(library->calls.begin(), library->calls.end(), "sdkInit /tmp/videoLogs"), library->calls.end());
}
