// Input sync: the main device first, the group after the "sync-time" delay in ascending id
// order, with pause, stop and restart dropping what has not fired yet. Time is a manual clock.
#include <gtest/gtest.h>

#include <thread>

#include "CloudPhoneDeviceHandle.h"
#include "CloudPhoneTouchEventForwarder.h"
#include "communicator_fixture.h"
#include "recording_device_window.h"

using namespace std::chrono_literals;

namespace {

// Device 5 is the main device in most tests, with 9 and 10 as its group. Ids are ordered as text,
// so "10" comes before "9" when both are replayed.
class InputSyncTest : public testsupport::CommunicatorFixture {
public:
    InputSyncTest()
    {
        configure();
        for (const char* id : {"5", "9", "10"}) {
            addDirect(id);
        }
        for (auto& window : registered) {
            window = std::make_shared<testsupport::RecordingWindow>();
            windows.append(window);
        }
    }
    // An action that notes which device it ran on, tagged.
    CloudPhoneCommunicator::DeviceAction note(const std::string& tag)
    {
        // The tag is captured by value because the action may run long after note() has returned,
        // when the clock reaches the delay.
        return [this, tag](CloudPhoneDeviceHandle& device) { ran.push_back(tag + "@" + *device.config().deviceID); };
    }
    // No value means that the setting is absent. Tests change it between two actions of one sync,
    // since the delay is read anew for each action.
    void syncTime(std::optional<std::string> value) { settings.setValue(value, SettingsKey::syncTime); }

    std::vector<std::string> ran;
    std::shared_ptr<testsupport::RecordingWindow> registered[2];
};

}  // namespace

TEST_F(InputSyncTest, MainFirstThenTheGroupInAscendingTextOrderAtOnceForDelayZero)
{
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("0"), std::optional<std::string>("-3"),
          std::optional<std::string>("abc")}) {
        SCOPED_TRACE(value.value_or("absent"));
        syncTime(value);
        ran.clear();
        // The group names the main device itself and an id that was not added. In text order it is
        // 10, 5, 77, 9; 5 has already run and is not repeated, 77 is skipped, which leaves a@10
        // and a@9.
        communicator->startInputSync("5", {"9", "10", "5", "77"});
        communicator->performInputSyncAction("5", note("a"));
        // "77" is not added: skipped.
        EXPECT_EQ(ran, (std::vector<std::string>{"a@5", "a@10", "a@9"}));
        EXPECT_FALSE(clock->armed());
    }
    EXPECT_EQ(communicator->inputSyncDeviceIDs(), (std::set<std::string>{"10", "5", "77", "9"}));
}

TEST_F(InputSyncTest, DelayIsReadInSecondsAndCappedAtOneThousand)
{
    // 2000 is cut to the limit, 1000 is the limit itself and 0.5 shows that fractions count.
    for (const auto& [value, seconds] : {std::pair{"2000", 1000.0}, std::pair{"0.5", 0.5}, std::pair{"1000", 1000.0}}) {
        SCOPED_TRACE(value);
        syncTime(std::string(value));
        ran.clear();
        communicator->startInputSync("5", {"9", "10"});
        communicator->performInputSyncAction("5", note("a"));
        EXPECT_EQ(ran, (std::vector<std::string>{"a@5"})) << "the main device does not wait";
        ASSERT_TRUE(clock->armed());
        // For 0.5 the clock first goes to 499 ms, where the group must still wait, and then to the
        // due time of 500 ms.
        clock->advance(std::chrono::duration<double>(seconds) - 1ms);
        EXPECT_EQ(ran.size(), 1u) << "not a millisecond early";
        clock->advance(1ms);
        EXPECT_EQ(ran, (std::vector<std::string>{"a@5", "a@10", "a@9"}));
    }
}

TEST_F(InputSyncTest, PauseStopAndRestartDropPendingReplays)
{
    // This delay is cut to 1000 seconds, so the advance by 1001 seconds below passes the due time
    // of any replay that was left pending.
    syncTime("2000");
    const std::vector<std::pair<const char*, std::function<void()>>> interruptions = {
        {"pause", [this] { communicator->setInputSyncEnabled(false); }},
        {"pause and resume",
         [this] {
             communicator->setInputSyncEnabled(false);
             communicator->setInputSyncEnabled(true);
         }},
        {"stop", [this] { communicator->stopInputSync(); }},
        {"restart", [this] { communicator->startInputSync("5", {"9", "10"}); }},
    };
    for (const auto& [name, interrupt] : interruptions) {
        SCOPED_TRACE(name);
        communicator->startInputSync("5", {"9", "10"});
        ran.clear();
        communicator->performInputSyncAction("5", note("a"));
        interrupt();
        clock->advance(1001s);
        EXPECT_EQ(ran, (std::vector<std::string>{"a@5"}));
        EXPECT_EQ(communicator->pendingReplays(), 0u);
    }
    // After a resume, new input is replayed again.
    communicator->startInputSync("5", {"9"});
    communicator->setInputSyncEnabled(false);
    communicator->setInputSyncEnabled(true);
    ran.clear();
    communicator->performInputSyncAction("5", note("b"));
    clock->advance(1000s);
    EXPECT_EQ(ran, (std::vector<std::string>{"b@5", "b@9"}));
}

TEST_F(InputSyncTest, AGestureReachesTheGroupInOrderEvenWhenTheDelayShrinks)
{
    communicator->startInputSync("5", {"9"});
    // Taken alone, the delays would make begin due at 2 s, move at 1 s and end at once. A replay
    // does not overtake an earlier one, so all three go out at 2 s in the order of input, while
    // the main device gets each without waiting.
    syncTime("2");
    communicator->performInputSyncAction("5", note("begin"));
    syncTime("1");
    communicator->performInputSyncAction("5", note("move"));
    syncTime("0");
    communicator->performInputSyncAction("5", note("end"));
    EXPECT_EQ(ran, (std::vector<std::string>{"begin@5", "move@5", "end@5"}));
    clock->advance(1s);
    EXPECT_EQ(ran.size(), 3u) << "the move waits for the begin";
    clock->advance(1s);
    EXPECT_EQ(ran, (std::vector<std::string>{"begin@5", "move@5", "end@5", "begin@9", "move@9", "end@9"}));
    EXPECT_FALSE(clock->armed());
}

TEST_F(InputSyncTest, TouchesFromTheForwarderKeepTheirOwnListWhenReplayedLater)
{
    QWidget container;
    testsupport::RecordingDeviceWindow window;
    communicator->startRealTimePlay("5", {{720, 1280}}, window.events, window.stream, &container);
    communicator->startInputSync("5", {"9"});
    syncTime("1");
    auto forwarder = communicator->touchEventForwarder("5");
    std::vector<QorTouchObc> touches(1);
    touches[0].x = 0.25f;
    touches[0].y = 0.5f;
    const std::size_t from = library->calls.size();
    forwarder->touchBegin();
    forwarder->touchMove(touches);
    touches[0].x = 0.75f;  // the touch view reuses its list
    forwarder->touchMove(touches);
    forwarder->touchEnd();
    // The first four calls came from the main device at once, the last four are the replays. Had
    // the replays kept a reference to the list, both moves would read 0.75; the first must still
    // be 0.25.
    clock->advance(1s);
    EXPECT_EQ(callsSince(from),
              (std::vector<std::string>{"touchBegin", "touchMove 0:0.25,0.5", "touchMove 0:0.75,0.5", "touchEnd",
                                        "touchBegin", "touchMove 0:0.25,0.5", "touchMove 0:0.75,0.5", "touchEnd"}));
}

TEST_F(InputSyncTest, OnlyTheMainDeviceIsReplayedAndOnlyAnAddedOne)
{
    communicator->startInputSync("5", {"9", "10"});
    // Device 9 belongs to the group but is not the main device, so its input stays with it.
    communicator->performInputSyncAction("9", note("a"));
    EXPECT_EQ(ran, (std::vector<std::string>{"a@9"}));
    communicator->remove("5");  // the main device: input sync ends
    EXPECT_FALSE(communicator->inputSyncMainDeviceID());
    communicator->startInputSync("77", {"9"});
    ran.clear();
    // The main device 77 was not added, so the action runs nowhere, not even on 9, yet sync still
    // counts as on. The state has three values: true, false while paused, and none for a device
    // that is not the main one.
    communicator->performInputSyncAction("77", note("b"));
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(communicator->inputSyncState("77"), true);
    EXPECT_EQ(communicator->inputSyncState("9"), std::nullopt);
}

TEST_F(InputSyncTest, StateChangesReachEveryWindowAndThePage)
{
    communicator->stopInputSync();
    communicator->setInputSyncEnabled(true);
    EXPECT_TRUE(page.fake->states.empty()) << "nothing while off";
    EXPECT_EQ(registered[0]->refreshes, 0);

    communicator->startInputSync("5", {"9"});
    const auto generation = communicator->inputSyncGeneration();
    communicator->setInputSyncEnabled(true);
    EXPECT_EQ(communicator->inputSyncGeneration(), generation) << "resuming while enabled raises nothing";
    const std::size_t from = library->calls.size();
    communicator->setInputSyncEnabled(false);
    // Pausing lifts the group's touches first.
    EXPECT_EQ(callsSince(from), (std::vector<std::string>{"touchEnd", "touchEnd"}));
    EXPECT_EQ(communicator->inputSyncState("5"), false);
    communicator->setInputSyncEnabled(true);
    communicator->stopInputSync();
    // One entry for each call since the start: start 1, the repeated enable 1, pause 0, resume 1,
    // stop 2. The repeated enable is announced although it leaves the generation unchanged.
    EXPECT_EQ(page.fake->states, (std::vector<int>{1, 1, 0, 1, 2}));
    for (const auto& window : registered) {
        EXPECT_EQ(window->refreshes, 5);
    }
    windows.remove(registered[0].get());
    communicator->startInputSync("5", {});
    EXPECT_EQ(registered[0]->refreshes, 5);
    EXPECT_EQ(registered[1]->refreshes, 6);
}

TEST_F(InputSyncTest, ANotificationFromAnotherThreadIsDeliveredOnTheMainThread)
{
    // After join() the notification has been made, yet nothing is delivered until this thread
    // drains its queue; the receivers do not run on the calling thread.
    std::thread([this] { communicator->notifyInputSyncStateChanged(0); }).join();
    EXPECT_TRUE(page.fake->states.empty());
    PumpMainQueue();
    EXPECT_EQ(page.fake->states, (std::vector<int>{0}));
    EXPECT_EQ(registered[1]->refreshes, 1);
}

TEST(CloudPhoneReplayClockTest, TheApplicationClockFiresOnceNeverEarlyAndArmingReplaces)
{
    auto clock = CloudPhoneReplayClock::makeMainThreadClock();
    std::vector<std::string> fired;
    const auto start = clock->now();
    // Two independent timers would fire at 10 ms and at 40 ms. Since arming replaces, "replaced"
    // must not appear even though its time comes first.
    clock->arm(start + 10ms, [&] { fired.push_back("replaced"); });
    clock->arm(start + 40ms, [&] {
        fired.push_back("due");
        EXPECT_GE(clock->now() - start, 40ms);
    });
    ASSERT_TRUE(PumpUntil([&] { return !fired.empty(); }));
    EXPECT_EQ(fired, (std::vector<std::string>{"due"}));

    clock->arm(clock->now() + 5ms, [&] { fired.push_back("disarmed"); });
    clock->disarm();
    const auto until = clock->now() + 30ms;
    // The result is ignored: this just keeps the queue running for 30 ms, well past the 5 ms of
    // the disarmed timer.
    PumpUntil([&] { return clock->now() > until; });
    EXPECT_EQ(fired, (std::vector<std::string>{"due"}));
}
