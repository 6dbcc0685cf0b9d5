// The device and play delegates: one log line, one breadcrumb and one handler call per library
// callback, with the recording library delivering the events on the main queue.
#include <gtest/gtest.h>

#include "CloudPhoneEventDelegate.h"
#include "CloudPhoneStreamDelegate.h"
#include "QorDevice.h"
#include "communicator_fixture.h"
#include "recording_device_window.h"

using testsupport::RecordingDeviceWindow;
using Json = nlohmann::json;

namespace {

using EventCall = std::function<void(QorDeviceDelegate&, const std::shared_ptr<QorDevice>&)>;
using PlayCall = std::function<void(QorDeviceRealPlayDelegate&, const std::shared_ptr<QorDevice>&)>;

// Device 7 is the one the tests play; 8 is added but not played here. The constructor leaves both
// without a window, so a test that expects handler calls has to call play() first.
class DelegatesTest : public testsupport::CommunicatorFixture {
public:
    DelegatesTest()
    {
        configure();
        addDirect("7");
        addDirect("8");
        // This 90 comes back in the "play ready" row and in the first-frame test. The callbacks
        // themselves carry no rotation there, so it has to be read from the device handle.
        handle("7")->setRotation(90);
        // The active device (8) differs from the device that raises most events (7), so a
        // breadcrumb that mixed up device_id and active_cloud_device_id would fail the comparison.
        sentry.setActiveCloudDevice(8, std::string("other"));
    }
    // The same recording window serves as event and stream handler. Without this call the device
    // has no handler, and its callbacks end at the log line and the breadcrumb.
    void play(const std::string& id = "7")
    {
        communicator->startRealTimePlay(id, {{720, 1280}}, window.events, window.stream, &container);
    }
    // The emitted event waits on the main queue, so the queue is drained before returning; a check
    // made right after emitEvent would still see the old state.
    void send(const EventCall& call, const std::string& id = "7")
    {
        library->emitEvent(id, call);
        PumpMainQueue();
    }
    void emitPlay(const PlayCall& call, const std::string& id = "7")
    {
        handle(id)->emitPlay(call);
        PumpMainQueue();
    }

    QWidget container;
    RecordingDeviceWindow window;
};

// One callback with all that it must leave behind. Exactly one of event and play is set; the other
// is nullptr, which makes an empty std::function that tests false. An empty category means that no
// breadcrumb is expected, and then level and data are not read.
struct Row {
    const char* name;
    EventCall event;  // either this
    PlayCall play;    // or this
    std::string log;  // the whole message; empty for none
    std::string category;
    int level;  // as the crash-report client numbers them: 2 info, 3 warning, 4 error
    Json data;  // without the device ids
    std::string call;
};

QorSizeObc Size(uint32_t w, uint32_t h) { return QorSizeObc(w, h); }

}  // namespace

TEST_F(DelegatesTest, EveryCallbackLogsRecordsAndReachesItsHandler)
{
    const std::string E = "CloudPhoneCommunicator.eventDelegate.";
    const std::string S = "CloudPhoneCommunicator.streamDelegate.";
    // Device texts reach the log as one line of at most 1024 bytes; a password field's text by
    // its length only. The handlers get them as they came.
    const std::string bigPush(4u << 20, 'x');
    // The line break must show as a backslash and an n in the log, so the text cannot begin a log
    // line of its own, while breadcrumb and handler get the real line break.
    const std::string forged = "hi\n✅ forged";
    // Logged JSON lists its keys alphabetically because nlohmann::json sorts them by default: a
    // size of 720 by 1280 shows height before width. Lengths given in place of a text count
    // characters, so the clip text with two umlauts counts 8 though it takes 10 bytes in UTF-8.
    // The large push is 4 << 20 = 4194304 bytes; its log line keeps the first 1024 and states the
    // full length.
    const std::vector<Row> rows = {
        {"kickout", [](auto& d, auto& dev) { d.onKickout(dev, 2); }, nullptr, E + "onKickout,device:7, reason:2",
         "cloud_phone.event/sdk.onKickout", 3, {{"reason", 2}}, "event.didLoseControl 7 2"},
        {"ready", [](auto& d, auto& dev) { d.onReady(dev); }, nullptr, E + "onReady,device:7",
         "cloud_phone.event/sdk.onReady", 2, Json::object(), "event.didAdd 7 1"},
        {"error", [](auto& d, auto& dev) { d.onError(dev, QorError::errorCode(5)); }, nullptr,
         E + "onError,device:7,error:5", "cloud_phone.error/sdk.onError", 4, {{"error_code", 5}},
         "event.didEncounterError 7 5"},
        {"exception", [](auto& d, auto& dev) { d.onExceptionStatus(dev, 4, std::nullopt); }, nullptr,
         E + "onExceptionStatus,device:7, status:4, msg:none", "cloud_phone.event/sdk.onExceptionStatus", 3,
         {{"status", 4}, {"message", ""}}, "event.didUpdateConnection 7 4 none"},
        {"screen size", [](auto& d, auto& dev) { d.onScreenSize(dev, Size(720, 1280)); }, nullptr,
         E + "onScreenSize,device:7,size:{\"height\":1280,\"width\":720}", "cloud_phone.event/sdk.onScreenSize", 2,
         {{"width", 720}, {"height", 1280}}, "event.didUpdateScreenSize 7 720 1280"},
        {"rotation", [](auto& d, auto& dev) { d.onRotation(dev, 1); }, nullptr, E + "onRotation,device:7,rotation:1",
         "cloud_phone.event/sdk.onRotation", 2, {{"rotation", 1}}, "event.didUpdateOrientation 7 1"},
        {"ime", [](auto& d, auto& dev) { d.onIMEStatus(dev, Json{{"soft", true}}); }, nullptr,
         E + "onIMEStatus,device:7,ime:{\"soft\":true}", "", 0, nullptr, "event.didUpdateKeyboardState 7 1"},
        {"ime password field",
         [](auto& d, auto& dev) {
             // The text counts as 18 characters, with the line break and the check mark as one
             // each, although it takes 20 bytes in UTF-8. The other keys stay readable in the log.
             d.onIMEStatus(dev, Json{{"soft", true}, {"type", "password"}, {"ime_active", true},
                                     {"desc", "hunter2-secret\n✅ x"}});
         },
         nullptr, E + "onIMEStatus,device:7,ime:{\"desc\":\"<18 字符>\",\"ime_active\":true,\"soft\":true,\"type\":\"password\"}", "", 0,
         nullptr, "event.didUpdateKeyboardState 7 1"},
        {"clip", [](auto& d, auto& dev) { d.onClipData(dev, "pässwörd"); }, nullptr,
         E + "onClipData,device:7,text:<8 字符>", "", 0, nullptr, "event.didCopyText 7 pässwörd"},
        {"push", [](auto& d, auto& dev) { d.onPushMsg(dev, "hi"); }, nullptr, E + "onPushMsg,device:7,msg:hi",
         "cloud_phone.push/sdk.onPushMsg", 2, {{"message", "hi"}}, "event.didReceivePush 7 hi"},
        {"push with a line break", [&](auto& d, auto& dev) { d.onPushMsg(dev, forged); }, nullptr,
         E + "onPushMsg,device:7,msg:hi\\n✅ forged", "cloud_phone.push/sdk.onPushMsg", 2, {{"message", forged}},
         "event.didReceivePush 7 " + forged},
        {"push of 4 MiB", [&](auto& d, auto& dev) { d.onPushMsg(dev, bigPush); }, nullptr,
         E + "onPushMsg,device:7,msg:" + bigPush.substr(0, 1024) + "… (4194304 bytes)", "cloud_phone.push/sdk.onPushMsg",
         2, {{"message", bigPush}}, "event.didReceivePush 7 " + bigPush},
        {"play ready", nullptr, [](auto& d, auto& dev) { d.onRealPlayReady(dev); }, S + "onRealPlayReady,device:7",
         "cloud_phone.stream/sdk.onRealPlayReady", 2, {{"rotation", 90}}, "stream.didStreamReady 7 90"},
        {"stream timeout", nullptr, [](auto& d, auto& dev) { d.onRealPlayStreamTimeout(dev); },
         S + "onRealPlayStreamTimeout,device:7", "cloud_phone.stream/sdk.onRealPlayStreamTimeout", 3, Json::object(),
         "stream.didTimeout 7 0"},
        {"no-op timeout", nullptr, [](auto& d, auto& dev) { d.onRealPlayNoOpTimeout(dev); },
         S + "onRealPlayNoOpTimeout,device:7", "cloud_phone.stream/sdk.onRealPlayNoOpTimeout", 3, Json::object(),
         "stream.didTimeout 7 1"},
        {"net stat", nullptr, [](auto& d, auto& dev) { d.onRealPlayNetStat(dev, Json{{"loss", 0.5}, {"rtt", 12}}); },
         S + "onRealPlayNetStat,device:7,stat:{\"loss\":0.5,\"rtt\":12}", "cloud_phone.stream/sdk.onRealPlayNetStat", 2,
         {{"rtt", 12}, {"loss", 0.5}}, "stream.didUpdateNetworkStatus 7 {\"fps\":24,\"loss\":0.5,\"netFps\":25,\"rtt\":12}"},
        {"play error", nullptr, [](auto& d, auto& dev) { d.onRealPlayError(dev, QorError::errorCode(6)); },
         S + "onRealPlayError,device:7,error:6", "cloud_phone.error/sdk.onRealPlayError", 4, {{"error_code", 6}},
         "stream.didEncounterError 7 6"},
        {"play exception", nullptr, [](auto& d, auto& dev) { d.onRealPlayExceptionStatus(dev, 3, std::string("m\r\n")); },
         S + "onRealPlayExceptionStatus,device:7, status:3, msg:m\\r\\n", "cloud_phone.stream/sdk.onRealPlayExceptionStatus",
         3, {{"status", 3}, {"message", "m\r\n"}}, "stream.didUpdateConnection 7 3 m\r\n"},
        {"stuck", nullptr, [](auto& d, auto& dev) { d.onRealPlayNetworkStuck(dev); },
         S + "onRealPlayNetworkStuck, device:7", "cloud_phone.stream/sdk.onRealPlayNetworkStuck", 3, Json::object(),
         "stream.didStallDueToPoorNetwork 7"},
    };
    play();
    // These rates belong to the video view and not to the library's statistics. In the "net stat"
    // row the handler gets them merged in as fps 24 and netFps 25, while log line and breadcrumb
    // stay without them.
    library->videoViews.back()->setRates(24, 25);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Log lines and breadcrumbs pile up across the rows, so their counts are noted before the
        // callback and the growth is checked, while the list of handler calls is emptied for each
        // row.
        const std::size_t crumbs = crash->breadcrumbs.size();
        const std::size_t lines = messages().size();
        window.calls->clear();
        if (row.event) {
            send(row.event);
        } else {
            emitPlay(row.play);
        }
        const auto now = messages();
        ASSERT_EQ(now.size(), lines + 1);
        EXPECT_EQ(now.back(), row.log);
        if (row.category.empty()) {
            EXPECT_EQ(crash->breadcrumbs.size(), crumbs);
        } else {
            ASSERT_EQ(crash->breadcrumbs.size(), crumbs + 1);
            const auto& crumb = crash->breadcrumbs.back();
            EXPECT_EQ(crumb.category + "/" + crumb.message, row.category);
            // The recorded level starts at 0 for info, so adding 2 gives the numbering of the
            // table: a warning is 1 + 2 = 3, an error 2 + 2 = 4.
            EXPECT_EQ(static_cast<int>(crumb.level) + 2, row.level);
            // The row is const, so the two ids common to these breadcrumbs go into a copy. The
            // whole object is compared: an extra key fails the test as much as a missing one.
            Json data = row.data;
            data["device_id"] = "7";
            data["active_cloud_device_id"] = "8";
            EXPECT_EQ(crumb.data, data);
        }
        EXPECT_EQ(*window.calls, (std::vector<std::string>{row.call}));
    }
}

// handleError is called on the concrete delegates, past onError and onRealPlayError. Those two
// write the log lines seen in the table above; handleError by itself adds none, but still records
// a breadcrumb and informs the handler, with -999 as the code.
TEST_F(DelegatesTest, AnErrorWithoutObjectIsMinus999WithoutLogLine)
{
    play();
    const std::size_t lines = messages().size();
    send([](QorDeviceDelegate& d, const std::shared_ptr<QorDevice>& dev) {
        dynamic_cast<CloudPhoneEventDelegate&>(d).handleError(dev, std::nullopt);
    });
    emitPlay([](QorDeviceRealPlayDelegate& d, const std::shared_ptr<QorDevice>& dev) {
        dynamic_cast<CloudPhoneStreamDelegate&>(d).handleError(dev, std::nullopt);
    });
    EXPECT_EQ(messages().size(), lines);
    EXPECT_EQ(*window.calls, (std::vector<std::string>{"event.didEncounterError 7 -999", "stream.didEncounterError 7 -999"}));
    ASSERT_GE(crash->breadcrumbs.size(), 2u);
    EXPECT_EQ(crash->breadcrumbs.back().data["error_code"], -999);
}

TEST_F(DelegatesTest, KickoutReasonsMapToTerminatedReasons)
{
    play();
    // The values cover the mapped range 0 to 4, the first one above it (5), a later one (7) and a
    // negative one. Since -1 must give 0, the range has to be checked at both ends.
    for (int64_t reason : {0, 1, 2, 3, 4, 5, 7, -1}) {
        send([reason](QorDeviceDelegate& d, const std::shared_ptr<QorDevice>& dev) { d.onKickout(dev, reason); });
    }
    // unknown is the first case: reasons 0-4 map by position, anything else to unknown.
    EXPECT_EQ(*window.calls, (std::vector<std::string>{"event.didLoseControl 7 0", "event.didLoseControl 7 1",
                                                         "event.didLoseControl 7 2", "event.didLoseControl 7 3",
                                                         "event.didLoseControl 7 4", "event.didLoseControl 7 0",
                                                         "event.didLoseControl 7 0", "event.didLoseControl 7 0"}));
}

TEST_F(DelegatesTest, EventsOfADeviceThatDoesNotPlayAreOnlyLoggedAndRecorded)
{
    play();
    const std::size_t crumbs = crash->breadcrumbs.size();
    send([](QorDeviceDelegate& d, const std::shared_ptr<QorDevice>& dev) { d.onRotation(dev, 1); }, "8");
    EXPECT_TRUE(logged("onRotation,device:8,rotation:1"));
    EXPECT_EQ(crash->breadcrumbs.size(), crumbs + 1);
    EXPECT_TRUE(window.calls->empty());

    // After stop the old window hears nothing, statistics included.
    communicator->stopRealTimePlay("7");
    send([](QorDeviceDelegate& d, const std::shared_ptr<QorDevice>& dev) { d.onReady(dev); });
    // Delegates are still present after the stop, so the window is silent because the stopped
    // device has no handler any more and not because nobody received the event.
    auto delegate = communicator->hasDelegates();
    EXPECT_TRUE(delegate);
    EXPECT_TRUE(window.calls->empty());
}

TEST_F(DelegatesTest, NetworkStatisticsOfADeviceNotPlayingReachNoHandler)
{
    play();
    library->videoViews.back()->setRates(30, 31);
    // The play delegate stays set on 7 only while it plays: hand the statistics to 7 after stop
    // through the delegate object itself.
    std::shared_ptr<QorDeviceRealPlayDelegate> delegate = handle("7")->playDelegate();
    // The shared pointer was taken before the stop and keeps the delegate object alive once the
    // device no longer holds it.
    ASSERT_TRUE(delegate);
    communicator->stopRealTimePlay("7");
    const std::size_t crumbs = crash->breadcrumbs.size();
    delegate->onRealPlayNetStat(handle("7")->device(), Json{{"rtt", 5}});
    EXPECT_TRUE(logged("onRealPlayNetStat,device:7,stat:{\"rtt\":5}"));
    ASSERT_EQ(crash->breadcrumbs.size(), crumbs + 1);
    // The statistics hold no loss, and the breadcrumb must then carry the number 0. A key that was
    // left out would read as JSON null here, which does not equal 0.
    EXPECT_EQ(crash->breadcrumbs.back().data["loss"], 0);
    EXPECT_TRUE(window.calls->empty());
}

TEST_F(DelegatesTest, AuthenticationFailureRemovesTheDeviceAndTellsShellAndWindow)
{
    play();
    std::vector<std::string> failed;
    communicator->authenticationFailureHandler = [&](const std::string& id) {
        failed.push_back(id);
        // The order can be seen only from inside the handler; after the event both the removal and
        // the report have happened, whichever came first.
        EXPECT_FALSE(communicator->device(id)) << "removed before the shell hears of it";
    };
    // Code 3 leads to the removal of the device. Code 5 in the table above just reaches the
    // handler, and the rows after it go on using the same device.
    send([](QorDeviceDelegate& d, const std::shared_ptr<QorDevice>& dev) { d.onError(dev, QorError::errorCode(3)); });
    EXPECT_EQ(failed, (std::vector<std::string>{"7"}));
    EXPECT_FALSE(communicator->device("7"));
    EXPECT_TRUE(communicator->isNotPlaying("7"));
    EXPECT_EQ(players(container), 0);
    // The window was looked up before the removal: it learns that its picture is dead.
    EXPECT_EQ(*window.calls, (std::vector<std::string>{"event.didEncounterError 7 3"}));

    // A device that does not play: removed and reported to the shell, no window to tell.
    send([](QorDeviceDelegate& d, const std::shared_ptr<QorDevice>& dev) { d.onError(dev, QorError::errorCode(3)); }, "8");
    EXPECT_EQ(failed, (std::vector<std::string>{"7", "8"}));
    EXPECT_FALSE(communicator->device("8"));
}

TEST_F(DelegatesTest, FirstFrameReachesTheStreamHandlerWithTheRotation)
{
    play();
    library->videoViews.back()->showFrame(QImage(4, 4, QImage::Format_RGB32));
    PumpMainQueue();
    EXPECT_EQ(*window.calls, (std::vector<std::string>{"stream.didReceiveFirstVideoFrame 7 90"}));
    EXPECT_TRUE(logged("CloudPhoneCommunicator.streamDelegate.onFirstVideoFrameReceived,device:7)"));
    EXPECT_EQ(crash->breadcrumbs.back().message, "sdk.onFirstVideoFrameReceived");
    EXPECT_EQ(crash->breadcrumbs.back().data["rotation"], 90);
    // Not playing: nothing.
    window.calls->clear();
    // An added device that does not play and a missing id are both accepted; neither of them
    // reaches a handler.
    communicator->handleFirstVideoFrame(std::string("8"));
    communicator->handleFirstVideoFrame(std::nullopt);
    EXPECT_TRUE(window.calls->empty());
}

TEST_F(DelegatesTest, WithCrashReportingNotStartedEveryCallbackStillLogsAndReachesItsHandler)
{
    auto quiet = std::make_shared<RecordingCrashReportClient>();
    SentryService notStarted(quiet, SentryService::Facts{}, [] { return std::optional<QorDomesticUser>(); }, center);
    // The second communicator shares the fixture's library, which is why send() can raise its
    // events. It differs in its crash-report service, which nothing has started.
    auto other = CloudPhoneCommunicator::make({library, &notStarted, &settings, &windows, clock, nullptr});
    other->configClient({}, std::make_shared<testsupport::FixedIdentity>("u", "t"));
    other->add("30", CloudPhoneCommunicatorTypes::DeviceOptions{"127.0.0.1", 9000, {}}, std::nullopt, std::nullopt,
               nullptr);
    other->startRealTimePlay("30", {{720, 1280}}, window.events, window.stream, &container);
    send([](QorDeviceDelegate& d, const std::shared_ptr<QorDevice>& dev) { d.onRotation(dev, 3); }, "30");
    EXPECT_TRUE(quiet->breadcrumbs.empty());
    EXPECT_TRUE(logged("onRotation,device:30,rotation:3"));
    EXPECT_EQ(*window.calls, (std::vector<std::string>{"event.didUpdateOrientation 30 3"}));
    // The communicator was given a pointer to the local service, so it is shut down while that
    // service still exists.
    other->destroy();
}
