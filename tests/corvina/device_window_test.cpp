// The device window offscreen, over a communicator with the recording device library: its views
// and sizes, the aspect-ratio command, connecting, the session's events and idle disconnect on a
// clock the test moves.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QClipboard>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <cmath>
#include <limits>
#include <thread>

#include "CloudPhoneConnectionOverlay.h"
#include "CloudPhonePlayerView.h"
#include "CloudPhoneControlButton.h"
#include "CommandProcessor.h"
#include "LanguageManager.h"
#include "NotificationNames.h"
#include "QorDevice.h"
#include "deep_json.h"
#include "device_window_fixture.h"
#include "stdout_capture.h"

using namespace std::chrono_literals;
using testsupport::StdoutCapture;
using Types = CloudPhoneCommunicatorTypes;

namespace {

class DeviceWindowTest : public testsupport::DeviceWindowFixture {
public:
    // Devices 42 and 43 are known before a test opens a window on them. Tests that need a fresh
    // device for each case add their own ids, counting up from 101 or 201.
    DeviceWindowTest()
    {
        addDevice("42");
        addDevice("43");
    }
    // The toolbar above the content is chrome: sizes here are content sizes.
    static QSize chrome(const AspectRatioWindowController& w) { return w.size() - w.contentSize(); }
    static void resizeContent(AspectRatioWindowController& w, int width, int height)
    {
        // QWidget::resize takes the size of the whole window, so the height and width of the
        // chrome are added to reach the wanted content size. The chrome is measured at each call,
        // not assumed.
        w.resize(QSize(width, height) + chrome(w));
    }
    // The sidebar's 40 is taken off the width to get the picture's. This holds only while the key
    // mapping panel is closed, since the open panel takes 280 more.
    static double pictureRatio(const AspectRatioWindowController& w)
    {
        const QSize c = w.contentSize();
        return (c.width() - 40.0) / c.height();
    }
    // isVisibleTo asks whether the overlay would show if the window did, so this also works in the
    // many tests that never show the window. The spinner must run and "Reconnect" must be hidden.
    bool overlayConnecting(AspectRatioWindowController& w)
    {
        auto* o = w.cloudPhoneConnectionOverlay();
        return o->isVisibleTo(&w) && o->loadingIndicator()->isAnimating() && !o->reconnectButton()->isVisibleTo(&w);
    }
    // The opposite of overlayConnecting: the button is offered and the spinner stands still. A
    // lost link shows both at once, so neither helper is true then.
    bool overlayReconnect(AspectRatioWindowController& w)
    {
        auto* o = w.cloudPhoneConnectionOverlay();
        return o->isVisibleTo(&w) && !o->loadingIndicator()->isAnimating() && o->reconnectButton()->isVisibleTo(&w);
    }
    // A spinner still running under a hidden overlay would fail here too.
    bool overlayHidden(AspectRatioWindowController& w)
    {
        auto* o = w.cloudPhoneConnectionOverlay();
        return !o->isVisibleTo(&w) && !o->loadingIndicator()->isAnimating();
    }
    // english_ belongs to this class and so is destroyed before the members of the base fixture,
    // windowList among them. Without the clear here, windows would outlive the LanguageManager
    // they were given.
    ~DeviceWindowTest() override
    {
        // The windows go before the language they show.
        windowList.clear();
        PumpMainQueue();
        language = nullptr;
    }
    // The windows opened from now on show English texts.
    LanguageManager& useEnglish()
    {
        // Call this before open(), because a window gets its language with the services it is
        // built from. The returned manager lets a test switch the language later under an open
        // window.
        english_ = std::make_unique<LanguageManager>(
            defaults, [] { return std::vector<std::string>{"en-GB"}; }, LanguageManager::loadResourceTable, center);
        // The language is set outright, so the texts do not rest on how "en-GB" is matched or on
        // what defaults holds.
        english_->setCurrentLanguage(LanguageManager::Language::english);
        language = english_.get();
        return *english_;
    }
    void setStandby(const std::optional<std::string>& value)
    {
        // The setting goes first because the window's standby rule reads the setting, and the
        // notification only tells it to look again. A missing value is posted as an empty text.
        settings.setValue(value, SettingsKey::standbyMode);
        center.post(NotificationNames::kStandbyMode, {{"type", "standby-mode"}, {"data", value.value_or("")}});
    }

private:
    std::unique_ptr<LanguageManager> english_;
};

// ---- construction, views and sizes

TEST_F(DeviceWindowTest, ViewTreeByObjectNameAndFirstSize)
{
    auto& w = open(42);
    EXPECT_EQ(w.windowTitle(), "Phone 42");
    EXPECT_EQ(activeWindows.activeDeviceID(), 42);
    EXPECT_EQ(w.property("deviceID").toInt(), 42);

    auto* content = w.centralWidget();
    // Searching direct children only checks the parent as well as the name: a viewport moved into
    // another container would not be found.
    auto* viewport = content->findChild<QWidget*>("cloud-phone-viewport", Qt::FindDirectChildrenOnly);
    ASSERT_NE(viewport, nullptr);
    EXPECT_EQ(viewport->findChild<QWidget*>("cloud-phone-picture", Qt::FindDirectChildrenOnly), w.mainView());
    auto* overlay = viewport->findChild<QWidget*>("cloud-phone-connection-overlay", Qt::FindDirectChildrenOnly);
    // The next two lines call through this pointer, so the test has to stop here when the overlay
    // is missing.
    ASSERT_NE(overlay, nullptr);
    EXPECT_NE(overlay->findChild<QWidget*>("cloud-phone-loading-indicator"), nullptr);
    EXPECT_NE(overlay->findChild<QPushButton*>("cloud-phone-reconnect"), nullptr);
    auto* sidebar = content->findChild<QWidget*>("cloud-phone-sidebar", Qt::FindDirectChildrenOnly);
    ASSERT_EQ(sidebar, w.rightButtonsContainer());
    auto* panel = content->findChild<QWidget*>("cloud-phone-key-mapping-panel", Qt::FindDirectChildrenOnly);
    ASSERT_EQ(panel, w.keyMappingPanel());
    EXPECT_FALSE(panel->isVisibleTo(&w));
    EXPECT_TRUE(overlayConnecting(w));

    // 755 × 1271.11 where the screen has room, else smaller with the picture's shape kept.
    const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
    const QSize c = w.contentSize();
    // The content is 1271.11 high before rounding, so a screen of 1271 is still too low and 1272
    // is the first that has room.
    if (screen.height() >= 1272 && screen.width() >= 755) {
        EXPECT_EQ(c, QSize(755, 1271));
    } else {
        EXPECT_LE(c.height(), screen.height());
        // One pixel of width changes the ratio by 1 / height, which is what rounding may cost. At
        // a height of 700 the picture is 393.75 wide and 394 gives 0.56286, well within 0.00143.
        EXPECT_NEAR(pictureRatio(w), 0.5625, 1.0 / c.height());
    }
    EXPECT_EQ(w.pos(), QPoint(100, 100));

    // The layout has to run before the children have real geometry, so the widths and rectangles
    // below are read after the window is shown and the queue is pumped.
    w.show();
    PumpMainQueue();
    EXPECT_EQ(sidebar->width(), 40);
    EXPECT_EQ(panel->width(), 0);
    const QRect picture = w.mainView()->geometry();
    EXPECT_NEAR(picture.width() / static_cast<double>(picture.height()), 0.5625, 0.005);
    EXPECT_EQ(w.cloudPhoneConnectionOverlay()->geometry(), viewport->rect());
}

TEST_F(DeviceWindowTest, MinimumSizesFollowShapeAndPanel)
{
    auto& w = open(42);
    // The minimums are rounded up to whole pixels so that the picture does not fall below them:
    // 311.11 becomes 312, and below 351.11 becomes 352.
    EXPECT_EQ(w.minimumSize() - chrome(w), QSize(215, 312));
    w.setKeyMappingPanelVisible(true);
    EXPECT_EQ(w.minimumSize() - chrome(w), QSize(495, 312));
    EXPECT_TRUE(w.keyMappingPanel()->isVisibleTo(&w));
    EXPECT_EQ(w.keyMappingPanel()->minimumWidth(), 280);
    w.setKeyMappingPanelVisible(true);  // unchanged: nothing more
    w.setKeyMappingPanelVisible(false);
    // Three calls made two changes: the repeated "show" must not reach the hook again.
    EXPECT_EQ(*hookCalls, (std::vector<std::string>{"panel shown", "panel hidden"}));
    w.applyOrientation(true, false, 90);
    EXPECT_EQ(w.minimumSize() - chrome(w), QSize(352, 175));
}

TEST_F(DeviceWindowTest, ApplyAspectRatioRaisesTinyRatiosAndIgnoresUnusableOnes)
{
    auto& w = open(42);
    // A size that does not fit the ratio, so the first applyAspectRatio has something to correct.
    // The height of 400 is kept from here to the end: 400 × 0.5625 + 40 = 265.
    resizeContent(w, 500, 400);
    w.applyAspectRatio(0.5625);
    EXPECT_EQ(w.contentSize(), QSize(265, 400));
    w.applyAspectRatio(0.3);
    EXPECT_EQ(w.contentSize(), QSize(215, 400));
    // Ratios above zero but under 0.1 are raised to 0.1, whereas zero, negative, NaN and infinite
    // ones are dropped and leave both the ratio and the size as they were.
    w.applyAspectRatio(0.05);
    EXPECT_DOUBLE_EQ(w.currentAspectRatio(), 0.1);
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        w.applyAspectRatio(bad);
        EXPECT_DOUBLE_EQ(w.currentAspectRatio(), 0.1) << bad;
        EXPECT_EQ(w.contentSize(), QSize(215, 400)) << bad;
    }
    // A usable ratio still works after the refused ones: 400 × 2 + 40 = 840.
    w.applyAspectRatio(2.0);
    EXPECT_EQ(w.contentSize(), QSize(840, 400));
}

TEST_F(DeviceWindowTest, OrientationValuesReshapeThePortraitWindow)
{
    auto& w = open(42);
    // A fixed start makes the expected sizes independent of the screen the test runs on. The
    // picture is then 715 × 1271, without the sidebar.
    resizeContent(w, 755, 1271);
    // The steps run on one window, so each starts from the size the step before left. Value 1
    // turns the picture's width of 715 into the height. Value 3 turns by half a circle from there,
    // and value 7 is unknown and brings the window back upright.
    struct Step {
        int orientation;
        bool landscape;
        double rotation;
        QSize content;
    } steps[] = {
        {1, true, 90, {1271 + 40, 715}},   // picture 1271.11 × 715
        {3, true, -90, {1271 + 40, 715}},  // still landscape, other way round: the size stays
        {7, false, 0, {755, 1271}},
        {2, false, 180, {755, 1271}},
    };
    for (const auto& s : steps) {
        w.handleDeviceOrientation(s.orientation);
        EXPECT_EQ(w.isLandscape(), s.landscape) << s.orientation;
        EXPECT_EQ(w.currentRotation(), s.rotation) << s.orientation;
        // One pixel of slack covers the fraction in 1271.11 and its rounding over several turns.
        EXPECT_NEAR(w.contentSize().width(), s.content.width(), 1) << s.orientation;
        EXPECT_NEAR(w.contentSize().height(), s.content.height(), 1) << s.orientation;
    }
    // One refresh for each of the four values, also for 3 and 2, where the size does not change:
    // the picture under the markers has turned all the same.
    EXPECT_EQ(std::count(hookCalls->begin(), hookCalls->end(), "scheduleKeyMappingMarkerRefresh"), 4);
}

TEST_F(DeviceWindowTest, OnlyTheActiveWindowTurnsItsPlayer)
{
    // Opening a window makes it the active one, so the order of these two lines decides that 42 is
    // in the background.
    auto& a = open(42);
    auto& b = open(43);  // the active one now
    // The library records its video views in the order they were made, so index 0 belongs to 42
    // and index 1 to 43.
    auto* playerA = library->videoViews.at(0).data();
    auto* playerB = library->videoViews.at(1).data();
    ASSERT_TRUE(playerA && playerB);
    // Opening may already have turned the player, so the count is compared with this value and not
    // with zero.
    const int callsA = playerA->rotationCalls();
    // The background window takes the new shape itself but leaves its player alone. The same call
    // on the active window below reaches the player.
    a.applyOrientation(true, true, 90);
    EXPECT_TRUE(a.isLandscape());
    EXPECT_EQ(playerA->rotationCalls(), callsA);
    b.applyOrientation(true, true, 90);
    EXPECT_EQ(playerB->rotationDegrees(), 90);
}

TEST_F(DeviceWindowTest, KeyMappingChangesLanguageAndPanelReachTheHooks)
{
    auto& w = open(42);
    // Opening the window may have called hooks already, and the comparisons below are of the whole
    // list.
    hookCalls->clear();
    // The view model reports the change directly, and the window queues the panel refresh instead
    // of running it inside the caller. That is why the list is still empty before the pump.
    w.keyMapping().viewModel.onChange();
    EXPECT_TRUE(hookCalls->empty());  // later, on the main queue
    PumpMainQueue();
    EXPECT_EQ(*hookCalls, std::vector<std::string>{"refreshKeyMappingPanel"});

    hookCalls->clear();
    const int pings = w.pingRefreshCount();
    // With the panel closed a language change reloads the markers, and with it open the second one
    // builds the panel again. The ping is refreshed both times, since its count does not depend on
    // the panel.
    center.post(LanguageManager::kLanguageDidChange);
    w.setKeyMappingPanelVisible(true);
    center.post(LanguageManager::kLanguageDidChange);
    EXPECT_EQ(*hookCalls, (std::vector<std::string>{"reloadKeyMappingMarkers", "panel shown", "buildKeyMappingPanel"}));
    EXPECT_EQ(w.pingRefreshCount(), pings + 2);
}

TEST_F(DeviceWindowTest, ASharedWindowIsDestroyedOnTheMainThread)
{
    auto shared = AspectRatioWindowController::make(42, "Phone 42", std::make_shared<CloudPhoneMediaController>(communicator),
                                                    services());
    // QPointer becomes null when its object is destroyed, so it can watch the window without
    // owning it.
    QPointer<AspectRatioWindowController> watch(shared.get());
    // The last reference is moved into the thread and dropped there. After join the release has
    // happened, yet the window must still exist, because a widget may only be destroyed on the GUI
    // thread. The pump then runs the queued deletion.
    std::thread([held = std::move(shared)]() mutable { held.reset(); }).join();
    EXPECT_FALSE(watch.isNull());
    PumpMainQueue();
    EXPECT_TRUE(watch.isNull());
}

// ---- aspect-ratio command

TEST_F(DeviceWindowTest, AspectRatioCommandTargetsOneWindowOrAll)
{
    auto& a = open(42);
    auto& b = open(43);
    // Both windows start at the same size and ratio, so any later difference comes from the
    // command.
    resizeContent(a, 500, 400);
    resizeContent(b, 500, 400);
    a.applyAspectRatio(0.5625);
    b.applyAspectRatio(0.5625);
    // The rows build on each other: a refused command must leave the values of the row before,
    // which is why the last five repeat 4 / 3. An id of 0 or below, as 0 and -1 show, addresses
    // both windows, and a ratio or id of the wrong JSON type is ignored.
    struct Case {
        const char* name;
        nlohmann::json info;
        double a, b;
    } cases[] = {
        {"device 42 only", {{"aspectRatio", 1.0}, {"deviceID", 42}}, 1.0, 0.5625},
        {"every window", {{"aspectRatio", 0.75}, {"deviceID", -1}}, 0.75, 0.75},
        {"zero is every window", {{"aspectRatio", 4.0 / 3}, {"deviceID", 0}}, 4.0 / 3, 4.0 / 3},
        {"another device", {{"aspectRatio", 1.0}, {"deviceID", 7}}, 4.0 / 3, 4.0 / 3},
        {"string ratio", {{"aspectRatio", "16:9"}, {"deviceID", 42}}, 4.0 / 3, 4.0 / 3},
        {"no id", {{"aspectRatio", 1.0}}, 4.0 / 3, 4.0 / 3},
        {"id as text", {{"aspectRatio", 1.0}, {"deviceID", "42"}}, 4.0 / 3, 4.0 / 3},
        {"no user info", nullptr, 4.0 / 3, 4.0 / 3},
    };
    for (const auto& c : cases) {
        center.post("aspectRatioCommand", c.info);
        EXPECT_DOUBLE_EQ(a.currentAspectRatio(), c.a) << c.name;
        EXPECT_DOUBLE_EQ(b.currentAspectRatio(), c.b) << c.name;
    }
    // 21:9 from the menu: every window 2.333 times as wide as high at its content height.
    CommandProcessor::postAspectRatioCommand(CommandProcessor::AspectRatio::landscape_21_9, 0, center);
    for (auto* w : {&a, &b}) {
        EXPECT_EQ(w->contentSize().height(), 400);
        // 400 × 7 / 3 is 933.33, rounded to 933, and the sidebar makes 973. The command sets a
        // ratio and not an orientation, so even a wide window is not in landscape.
        EXPECT_EQ(w->contentSize().width(), std::lround(400 * 7.0 / 3) + 40);
        EXPECT_FALSE(w->isLandscape());
    }
}

// ---- connecting

TEST_F(DeviceWindowTest, ConnectingSwitchesToUdpThenPlaysSetsTheKeyboardAndAsksForDisks)
{
    // Taken before the window opens, because opening alone starts the connection whose calls are
    // compared.
    const auto mark = library->calls.size();
    open(42);
    auto calls = callsSince(mark);
    // Index 4 is read next, so a shorter list must end the test here.
    ASSERT_EQ(calls.size(), 7u);
    const std::string start = calls[4];
    EXPECT_EQ(start.rfind("startRealPlay ", 0), 0u);
    // The recorded line carries the play parameters after the name. It is cut to the name so that
    // the list checks the order of the calls, and the parameters are checked on their own from the
    // saved copy.
    calls[4] = "startRealPlay";
    EXPECT_EQ(calls, (std::vector<std::string>{"close 42", "createDevice 42 transport 0",  // updateDevice udp
                                               "makeVideoView", "setPlayDelegate", "startRealPlay",  // muted: no audio
                                               "switchIme 0 <none>",  // external keyboard
                                               "queryDiskDetail"}));
    EXPECT_TRUE(communicator->hasHandlers("42"));
    const auto params = playParams(start);
    // Standby is not on here, so no operation timeout is asked for.
    EXPECT_EQ(params.at("noOpTimeout"), 0);
    EXPECT_EQ(params.at("noStreamTimeout"), 15);
    EXPECT_EQ(params.at("fps"), 30);
    EXPECT_EQ(params.at("videoType"), 1);  // H.265
    EXPECT_EQ(params.at("bitrateKbps"), Types::bitrateKbps(Types::VideoQuality::p480));
}

TEST_F(DeviceWindowTest, MutedUnlessTheSettingIsExactlyOff)
{
    // The comparison is exact: only "off" in lower case without spaces turns the sound on. A
    // missing or unknown value stays muted.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"off", false}, {"OFF", true}, {"no", true}, {" off", true}, {std::nullopt, true}, {"on", true}};
    int id = 100;
    for (const auto& [value, muted] : cases) {
        settings.setValue(value, SettingsKey::cloudphoneMuted);
        // A new device and window for each value, so that each one gets its own play to inspect.
        // The first id is 101.
        addDevice(std::to_string(++id));
        const auto mark = library->calls.size();
        auto& w = open(id);
        EXPECT_EQ(w.realTimeOptions().muted, muted) << value.value_or("(missing)");
        // The option and the parameter sent to the library are both checked, since the window
        // could hold the right value and still start the play with another.
        const auto starts = startPlayLines(mark);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(playParams(starts[0]).at("mute"), muted) << value.value_or("(missing)");
    }
}

TEST_F(DeviceWindowTest, StandbyAsksForAnOperationTimeoutOf600)
{
    for (const auto& [value, timeout] : std::vector<std::pair<std::string, int>>{{"on", 600}, {"off", 0}}) {
        // The setting is written before open(), so the play that opening starts already carries
        // the timeout. Device 42 takes the "on" case and 43 the "off" case.
        settings.setValue(value, SettingsKey::standbyMode);
        const std::string id = value == "on" ? "42" : "43";
        const auto mark = library->calls.size();
        auto& w = open(std::stoi(id));
        EXPECT_EQ(w.realTimeOptions().operationTimeout, timeout);
        const auto starts = startPlayLines(mark);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(playParams(starts[0]).at("noOpTimeout"), timeout) << value;
    }
}

TEST_F(DeviceWindowTest, NoPlayWhileClosingOrIdleDisconnected)
{
    settings.setValue(std::string("on"), SettingsKey::standbyMode);
    auto& w = open(42);
    // showConnectionLoading starts a play in an ordinary state. While the window is closing it
    // must send nothing to the device.
    w.setClosing(true);
    auto mark = library->calls.size();
    w.showConnectionLoading();
    EXPECT_TRUE(callsSince(mark).empty());
    // Closing is switched off again so that the second half tests the idle state alone.
    w.setClosing(false);

    w.disconnectForIdle();
    ASSERT_TRUE(w.isCloudPhoneDisconnectedForIdle());
    // The mark is taken after the disconnect, which sends calls of its own.
    mark = library->calls.size();
    w.showConnectionLoading();
    EXPECT_TRUE(callsSince(mark).empty());
}

// ---- session events

// The first picture shapes every window after its device, the one behind the active window too
// (which otherwise kept the wrong shape for good): the window and its picture turn, nothing more.
TEST_F(DeviceWindowTest, FirstFrameHidesTheOverlayAndTurnsEveryWindowToItsDevice)
{
    auto& a = open(42);
    auto& b = open(43);  // active
    // The devices get different rotations before their first frames, 1 for 90 degrees and 3 for
    // -90, so a window that read the wrong device would show it.
    handle("42")->setRotation(1);
    handle("43")->setRotation(3);
    EXPECT_TRUE(overlayConnecting(a));
    const auto mark = library->calls.size();
    firstFrame("42");
    EXPECT_TRUE(overlayHidden(a));  // no spinner left over a live picture in the background
    EXPECT_TRUE(a.isLandscape());
    EXPECT_EQ(a.currentRotation(), 90);
    ASSERT_TRUE(communicator->playerView("42"));
    EXPECT_EQ(communicator->playerView("42")->currentRotationDegrees(), 90);
    EXPECT_GT(a.contentSize().width(), a.contentSize().height());
    // The window and its player view may turn, but nothing may go to the library. Hiding the
    // overlay and turning the picture are local.
    EXPECT_TRUE(callsSince(mark).empty()) << "the background window sent something to its device";
    // The frame of 42 must not shape the window of 43, whose own first frame has not come yet.
    EXPECT_FALSE(b.isLandscape());
    firstFrame("43");
    EXPECT_TRUE(overlayHidden(b));
    EXPECT_TRUE(b.isLandscape());
    EXPECT_EQ(b.currentRotation(), -90);
}

TEST_F(DeviceWindowTest, FirstFrameDoesNotLogTheClipboard)
{
    open(42);
    // The clipboard is filled before the capture starts, so the text can only appear in the output
    // if the first frame prints it.
    QGuiApplication::clipboard()->setText("private-clipboard-text");
    StdoutCapture out;
    firstFrame("42");
    out.Stop();
    bool sawFrame = false;
    for (const auto& line : out.Lines()) {
        EXPECT_EQ(line.find("private-clipboard-text"), std::string::npos) << line;
        EXPECT_EQ(line.find("剪贴板内容"), std::string::npos) << line;
        // No rotation was set on this device, so the line carries -1. Finding it also proves that
        // the capture worked; without it the two checks above would pass on empty output.
        sawFrame |= line.find("corvina.AspectRatioWindowController.callback.rt.didReceiveFirstVideoFrame,device:42, "
                              "rotation: -1") != std::string::npos;
    }
    EXPECT_TRUE(sawFrame);
}

// A turn of the device behind the active window waits for its window to become active; then the
// latest turn counts.
TEST_F(DeviceWindowTest, OrientationEventsBehindTheActiveWindowWaitUntilItIsActive)
{
    auto& a = open(42);
    auto& b = open(43);
    // Both devices report value 1, and 42 then reports 3 while still in the background. Its window
    // has to keep 3 and forget 1.
    for (const char* id : {"42", "43"}) {
        library->emitEvent(id, [](QorDeviceDelegate& d, const std::shared_ptr<QorDevice>& dev) { d.onRotation(dev, 1); });
    }
    library->emitEvent("42", [](QorDeviceDelegate& d, const std::shared_ptr<QorDevice>& dev) { d.onRotation(dev, 3); });
    PumpMainQueue();
    EXPECT_FALSE(a.isLandscape());
    EXPECT_TRUE(b.isLandscape());
    // Becoming active applies the waiting turn: -90 for value 3, not the 90 of the earlier event.
    a.windowDidBecomeKey();
    EXPECT_TRUE(a.isLandscape());
    EXPECT_EQ(a.currentRotation(), -90);
    // Losing and regaining the active place finds nothing waiting, so the angle stays as it is.
    b.windowDidBecomeKey();
    a.windowDidBecomeKey();
    EXPECT_EQ(a.currentRotation(), -90) << "applied once";
}

TEST_F(DeviceWindowTest, RoundTripTimeIsClampedAndItsRefreshWaitsForTheDrag)
{
    auto& w = open(42);
    // Whole numbers are limited to 0 to 999. A missing value, a text and a fraction such as 42.5
    // count as 0 and are not converted.
    struct Case {
        nlohmann::json status;
        int rtt;
    } cases[] = {
        {{{"rtt", 1500}}, 999}, {{{"rtt", -3}}, 0},  {{{"rtt", 999}}, 999},   {{{"rtt", 0}}, 0},
        {{{"rtt", 120}}, 120},  {nlohmann::json::object(), 0}, {{{"rtt", "12"}}, 0}, {{{"rtt", 42.5}}, 0},
    };
    for (const auto& c : cases) {
        const int before = w.pingRefreshCount();
        w.streamHandler()->didUpdateNetworkStatus("42", c.status);
        EXPECT_EQ(w.currentRTT(), c.rtt) << c.status.dump();
        // The ping is refreshed once per report even when the value is the same as before, as in
        // the last three rows, which are all 0.
        EXPECT_EQ(w.pingRefreshCount(), before + 1) << c.status.dump();
    }

    w.show();
    PumpMainQueue();
    // The test's clock stands still during this resize, so the drag stays open until the test
    // moves the clock on.
    w.resize(w.width() + 30, w.height());  // a drag step
    PumpMainQueue();
    ASSERT_TRUE(w.isWindowLiveResizing());
    const int before = w.pingRefreshCount();
    w.streamHandler()->didUpdateNetworkStatus("42", {{"rtt", 80}});
    // The value is stored at once and only the drawing waits, so the refresh at the end of the
    // drag shows the latest figure.
    EXPECT_EQ(w.currentRTT(), 80);
    EXPECT_TRUE(w.pendingPingAppearanceRefresh());
    EXPECT_EQ(w.pingRefreshCount(), before);
    // After 250 ms without another step the drag ends, and the held refresh runs exactly once.
    clock_->advance(250ms);
    EXPECT_FALSE(w.isWindowLiveResizing());
    EXPECT_FALSE(w.pendingPingAppearanceRefresh());
    EXPECT_EQ(w.pingRefreshCount(), before + 1);
}

TEST_F(DeviceWindowTest, NetworkStatusLines)
{
    auto& w = open(42);
    StdoutCapture out;
    w.streamHandler()->didUpdateNetworkStatus("42", {{"fps", 30}, {"loss", 0.5}, {"rtt", 1500}, {"netFps", 28}});
    out.Stop();
    std::string all;
    // The lines are joined so that the checks do not depend on how the report is split. The round
    // trip of 1500 is printed after its limit, as 999ms.
    for (const auto& line : out.Lines()) all += line + "\n";
    EXPECT_NE(all.find("设备 42 网络状态："), std::string::npos) << all;
    EXPECT_NE(all.find("视频帧率：30fps | 丢包率：0.5% | 延迟：999ms | 传输帧率：28fps"), std::string::npos) << all;
}

TEST_F(DeviceWindowTest, InputMethodActiveTwiceReleasesKeyMappingOnce)
{
    auto& w = open(42);
    auto& model = w.keyMapping().viewModel;
    // Puts one entry in each of the three key stores. The key codes have no meaning of their own:
    // the test only looks at whether the stores are emptied.
    const auto press = [&] {
        model.currentlyPressedKeys[1] = {};
        model.deferredModifierKeys[2] = {};
        model.consumedDeferredModifierKeyCodes.insert(3);
    };
    const std::vector<std::string> release{"stopTapKeyMappingTimers", "releaseMouseKeyMappingTouches",
                                           "releaseMoveKeyMappingTouches"};
    Types::DeviceKeyboardState active;
    active.imeActive = true;
    hookCalls->clear();
    press();
    w.eventHandler()->didUpdateKeyboardState("42", active);
    // The second report changes nothing, so the hooks must not run again. Releasing depends on
    // going from inactive to active, not on each active report.
    w.eventHandler()->didUpdateKeyboardState("42", active);
    EXPECT_EQ(*hookCalls, release);
    EXPECT_TRUE(w.isIMEInputActive());
    EXPECT_TRUE(model.currentlyPressedKeys.empty());
    EXPECT_TRUE(model.deferredModifierKeys.empty());
    EXPECT_TRUE(model.consumedDeferredModifierKeyCodes.empty());

    // Keys are pressed again to show that going back to inactive leaves them held.
    press();
    w.eventHandler()->didUpdateKeyboardState("42", Types::DeviceKeyboardState{});  // inactive: nothing released
    EXPECT_EQ(*hookCalls, release);
    EXPECT_FALSE(w.isIMEInputActive());
    EXPECT_FALSE(model.currentlyPressedKeys.empty());
}

TEST_F(DeviceWindowTest, KeyboardStateFromAnotherThreadIsAppliedOnTheMainThread)
{
    auto& w = open(42);
    Types::DeviceKeyboardState active;
    active.imeActive = true;
    hookCalls->clear();
    auto handler = w.eventHandler();
    StdoutCapture out;
    // join guarantees that the handler has returned, so a state that is still unchanged on the
    // next line means the work was queued, not that the thread had yet to run.
    std::thread([&] { handler->didUpdateKeyboardState("42", active); }).join();
    EXPECT_FALSE(w.isIMEInputActive());  // not touched off the main thread
    PumpMainQueue();
    out.Stop();
    EXPECT_TRUE(w.isIMEInputActive());
    // The three release hooks, run once by the pump.
    EXPECT_EQ(hookCalls->size(), 3u);
}

TEST_F(DeviceWindowTest, PushMessagesLogTheirExactLines)
{
    auto& w = open(42);
    // A type that is not a number is read as -1, and a desc that is not a text gets the same
    // wording as a missing one. Types 6 and 11 also log a video warning. The nesting limit is 256
    // levels with the outer object counted: 255 arrays inside it are read, 256 are refused.
    struct Case {
        std::optional<std::string> message;
        std::string line;     // the system-log line, or its beginning when `prefix`
        bool prefix;
        std::string warning;  // a video warning also logged
    } cases[] = {
        {std::nullopt, "收到来自设备 42 的空通知", false, ""},
        {"", "收到来自设备 42 的空通知", false, ""},
        {R"({"type":6})", "收到设备 42 的通知 - 类型: 6, 描述: 未知通知", false, "重启中，请稍后重新连接设备"},
        {R"({"type":11,"desc":"init"})", "收到设备 42 的通知 - 类型: 11, 描述: init", false, "系统初始化中,请稍后再连"},
        {R"({"type":"6","desc":5})", "收到设备 42 的通知 - 类型: -1, 描述: 未知通知", false, ""},
        {R"([1,2])", "设备 42 的通知JSON格式不正确: [1,2]", false, ""},
        {R"("text")", "设备 42 的通知JSON格式不正确: \"text\"", false, ""},
        {"{not json", "解析设备 42 的通知失败: not JSON (byte 3)", true, ""},
        {R"({"type":6,"desc":)" + testsupport::NestedArrays(255) + "}",
         "收到设备 42 的通知 - 类型: 6, 描述: 未知通知", false, "重启中，请稍后重新连接设备"},
        {R"({"type":6,"desc":)" + testsupport::NestedArrays(256) + "}",
         "解析设备 42 的通知失败: nested deeper than 256 levels", true, ""},
    };
    for (const auto& c : cases) {
        // The list collects over the whole test, and the check below expects exactly one line per
        // message.
        systemLines.clear();
        StdoutCapture out;
        w.eventHandler()->didReceivePush("42", c.message);
        out.Stop();
        ASSERT_EQ(systemLines.size(), 1u) << c.message.value_or("(none)");
        if (c.prefix) {
            // A message that cannot be parsed is quoted after the error. Reading *c.message is
            // valid here because both rows with prefix set have a message.
            EXPECT_EQ(systemLines[0], c.line + "，原始内容: " + *c.message);
        } else {
            EXPECT_EQ(systemLines[0], c.line);
        }
        int warnings = 0;
        // The warning must come once and carry the video label. In rows without a warning nothing
        // is searched for, since an empty text would be found in every line.
        for (const auto& line : out.Lines()) {
            warnings += !c.warning.empty() && line.find(c.warning) != std::string::npos;
            if (!c.warning.empty() && line.find(c.warning) != std::string::npos) {
                EXPECT_NE(line.find("[WARN][VIDEO]"), std::string::npos) << line;
            }
        }
        EXPECT_EQ(warnings, c.warning.empty() ? 0 : 1) << c.message.value_or("(none)");
    }
}

TEST_F(DeviceWindowTest, PrintedEventLines)
{
    auto& w = open(42);
    auto events = w.eventHandler();
    auto stream = w.streamHandler();
    const std::string T = "corvina.AspectRatioWindowController";
    // The whole output is compared, so an extra line fails as well as a missing one. The stream
    // error prints two lines, a message for the user's eyes and the callback line, while a missing
    // message is printed as nil.
    struct Case {
        std::function<void()> call;
        std::vector<std::string> lines;
    } cases[] = {
        {[&] { events->didAdd("42", true); }, {T + ".callback.didAdd,device:42,successfully:true"}},
        {[&] { events->didEncounterError("42", 7); }, {T + ".callback.didEncounterError,device:42,code:7"}},
        {[&] { events->didUpdateConnection("42", 2, std::nullopt); },
         {T + ".callback.didUpdateConnection,device:42,state:2,message:nil"}},
        {[&] { events->didUpdateScreenSize("42", 720, 1280); },
         {T + ".callback.didUpdateScreenSize,device:42,newSize:(720, 1280)"}},
        {[&] { stream->didEncounterError("42", 10010); },
         {"云手机出现了错误，错误码：10010。", T + ".callback.rt.didEncounterError,device:42,code:10010"}},
        {[&] { stream->didUpdateConnection("42", 1, std::string("ok")); },
         {T + ".callback.rt.didUpdateConnection,device:42,state:1,message:ok"}},
        {[&] { stream->didStallDueToPoorNetwork("42"); }, {T + ".callback.rt.StallDueToPoorNetwork,device:42"}},
    };
    for (const auto& c : cases) {
        StdoutCapture out;
        c.call();
        out.Stop();
        EXPECT_EQ(out.Lines(), c.lines);
    }
}

TEST_F(DeviceWindowTest, LostControlStreamErrorsAndTimeoutsOfferReconnectWithAReason)
{
    // The language is chosen before the window opens, since the reasons are compared as English
    // texts.
    auto& english = useEnglish();
    auto& w = open(42);
    struct Case {
        const char* name;
        std::function<void()> event;
        std::string reason;
    } cases[] = {
        {"lost control", [&] { w.eventHandler()->didLoseControl("42", Types::TerminatedReason::occupied); },
         "Connection lost"},
        {"stream error", [&] { w.streamHandler()->didEncounterError("42", 10010); }, "Stream error"},
        {"stream time-out", [&] { w.streamHandler()->didTimeout("42", Types::DeviceTimeoutReason::stream); },
         "Stream timed out"},
        {"media login refused", [&] { w.streamHandler()->didEncounterError("42", 3); },
         "Device authentication failed"},
    };
    for (const auto& c : cases) {
        // Brings the window to a playing state for each row. From the second row on it also ends
        // the connecting state that the click of the row before left.
        firstFrame("42");
        ASSERT_TRUE(overlayHidden(w)) << c.name;
        c.event();
        EXPECT_TRUE(overlayReconnect(w)) << c.name;
        EXPECT_EQ(w.cloudPhoneConnectionOverlay()->reasonLabel()->text().toStdString(), c.reason) << c.name;
        EXPECT_TRUE(w.cloudPhoneConnectionOverlay()->reasonLabel()->isVisibleTo(&w)) << c.name;

        // "Reconnect" stops what is left of the old play and plays again.
        const auto mark = library->calls.size();
        QTest::mouseClick(w.cloudPhoneConnectionOverlay()->reconnectButton(), Qt::LeftButton);
        PumpMainQueue();
        const auto calls = callsSince(mark);
        ASSERT_FALSE(calls.empty()) << c.name;
        // Exactly one stop: the old play may not be left running beside the new one, nor be
        // stopped twice.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "stopRealPlay"), 1) << c.name;
        EXPECT_EQ(startPlayLines(mark).size(), 1u) << c.name;
        EXPECT_TRUE(overlayConnecting(w)) << c.name;
    }
    // An inactivity time-out is the device's own matter: nothing changes.
    firstFrame("42");
    w.streamHandler()->didTimeout("42", Types::DeviceTimeoutReason::inactivity);
    EXPECT_TRUE(overlayHidden(w));
    // The reason follows the language.
    w.streamHandler()->didTimeout("42", Types::DeviceTimeoutReason::stream);
    // No new event is sent, so the overlay must remember which reason it shows and not just its
    // text.
    english.setCurrentLanguage(LanguageManager::Language::simplifiedChinese);
    EXPECT_EQ(w.cloudPhoneConnectionOverlay()->reasonLabel()->text().toStdString(), "视频流超时");
}

TEST_F(DeviceWindowTest, ALostLinkShowsReconnectingWithoutAPingUntilTheStreamIsBack)
{
    auto& english = useEnglish();
    auto& w = open(42);
    auto* overlay = w.cloudPhoneConnectionOverlay();
    auto* ping = w.sidebar().button(CloudPhoneSidebar::ControlButtonID::ping);
    ASSERT_NE(ping, nullptr);
    // The two links report through different delegates: the media link through the one of the
    // play, the business link through the one of the device. The pump lets the window handle the
    // event before the checks.
    const auto linkState = [&](bool media, int64_t status) {
        if (media) {
            handle("42")->emitPlay([status](QorDeviceRealPlayDelegate& d, const std::shared_ptr<QorDevice>& dev) {
                d.onRealPlayExceptionStatus(dev, status, std::nullopt);
            });
        } else {
            library->emitEvent("42", [status](QorDeviceDelegate& d, const std::shared_ptr<QorDevice>& dev) {
                d.onExceptionStatus(dev, status, std::nullopt);
            });
        }
        PumpMainQueue();
    };
    // The state of a lost link: spinner, button and reason together. overlayConnecting and
    // overlayReconnect are both false here.
    const auto reconnecting = [&] {
        return overlay->isVisibleTo(&w) && overlay->loadingIndicator()->isAnimating() &&
               overlay->reconnectButton()->isVisibleTo(&w) && overlay->reasonLabel()->isVisibleTo(&w) &&
               overlay->reasonLabel()->text() == "Connection lost, reconnecting";
    };
    // Without a figure the ping shows two dashes in grey, and the stored round trip is 0 so that
    // the old value cannot come back.
    const auto pingShowsNone = [&] {
        return ping->text() == "--" && ping->titleColor().name() == "#8e8e93" && w.currentRTT() == 0;
    };

    // Both orders are run, so the result cannot depend on which link fails or recovers first.
    for (const bool mediaFirst : {true, false}) {
        SCOPED_TRACE(mediaFirst ? "media link first" : "business link first");
        firstFrame("42");
        // The figure before the loss differs from the 35 reported afterwards, so a leftover value
        // would be noticed.
        w.streamHandler()->didUpdateNetworkStatus("42", {{"rtt", 1}});
        ASSERT_EQ(ping->text(), "1ms");
        ASSERT_TRUE(overlayHidden(w));
        // Other states of a link change nothing.
        linkState(true, 2);
        linkState(false, 20001);
        EXPECT_TRUE(overlayHidden(w));
        EXPECT_EQ(ping->text(), "1ms");

        // Either link lost: the spinner over "Reconnect" with the reason, and no figure, at once.
        linkState(mediaFirst, 9001);
        EXPECT_TRUE(reconnecting());
        EXPECT_TRUE(w.isLinkDown());
        EXPECT_TRUE(pingShowsNone());
        // Now both links are down, and from here a single 9002 must not be enough.
        linkState(!mediaFirst, 9001);
        // Reported again on every attempt: still the same state.
        linkState(mediaFirst, 9001);
        EXPECT_TRUE(reconnecting());
        // The spinner sits above the button, not under it.
        EXPECT_LT(overlay->loadingIndicator()->geometry().bottom(), overlay->reconnectButton()->geometry().top());

        // One link back is not enough; both back, the overlay goes with no new play.
        const auto mark = library->calls.size();
        // The link that went down first comes back first. The other is still down, so the overlay
        // and the dashes stay.
        linkState(mediaFirst, 9002);
        EXPECT_TRUE(reconnecting());
        EXPECT_TRUE(pingShowsNone());
        linkState(!mediaFirst, 9002);
        EXPECT_TRUE(overlayHidden(w));
        EXPECT_FALSE(w.isLinkDown());
        // The session recovered by itself. Starting another play here would cut the stream that
        // has just returned.
        EXPECT_TRUE(startPlayLines(mark).empty());
        EXPECT_TRUE(pingShowsNone()) << "no figure until the next measurement";
        w.streamHandler()->didUpdateNetworkStatus("42", {{"rtt", 35}});
        EXPECT_EQ(ping->text(), "35ms");
    }

    // "Reconnect" while the links are down stops the old play and starts a new one.
    linkState(true, 9001);
    ASSERT_TRUE(reconnecting());
    const auto mark = library->calls.size();
    QTest::mouseClick(overlay->reconnectButton(), Qt::LeftButton);
    PumpMainQueue();
    const auto calls = callsSince(mark);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "stopRealPlay"), 1);
    EXPECT_EQ(startPlayLines(mark).size(), 1u);
    EXPECT_TRUE(overlayConnecting(w));
    // The click also forgets the lost links. The first frame below therefore hides the overlay
    // although no 9002 was sent.
    EXPECT_FALSE(w.isLinkDown());
    firstFrame("42");
    EXPECT_TRUE(overlayHidden(w));

    // A play stopped with a reason keeps it: a lost link does not cover it with a spinner.
    w.eventHandler()->didLoseControl("42", Types::TerminatedReason::occupied);
    // The play has already ended for a reason of its own, so a spinner would promise a recovery
    // that is not coming. The ping still loses its figure.
    linkState(false, 9001);
    EXPECT_TRUE(overlayReconnect(w));
    EXPECT_EQ(overlay->reasonLabel()->text().toStdString(), "Connection lost");
    EXPECT_TRUE(pingShowsNone());
    // The reason follows the language.
    QTest::mouseClick(overlay->reconnectButton(), Qt::LeftButton);
    PumpMainQueue();
    // The click cleared the earlier reason, so a lost link can show its own again, and the
    // language switch then has that text to translate.
    linkState(true, 9001);
    english.setCurrentLanguage(LanguageManager::Language::simplifiedChinese);
    EXPECT_EQ(overlay->reasonLabel()->text().toStdString(), "连接中断，正在重连");
}

TEST_F(DeviceWindowTest, ARefusedTokenShowsItsReasonAndReconnectAddsTheDeviceAgain)
{
    useEnglish();
    auto& w = open(42);
    auto* overlay = w.cloudPhoneConnectionOverlay();
    // Sends the error through the library's delegate and not straight to the window, because the
    // session has to see it too: it removes the device.
    const auto refuse = [&] {
        library->emitEvent("42", [](QorDeviceDelegate& d, const std::shared_ptr<QorDevice>& dev) {
            d.onError(dev, QorError::errorCode(3));
        });
        PumpMainQueue();
    };
    const auto click = [&] {
        QTest::mouseClick(overlay->reconnectButton(), Qt::LeftButton);
        PumpMainQueue();
    };
    firstFrame("42");
    refuse();
    // The rest of the test is about adding the device again, which means nothing if it was never
    // removed.
    ASSERT_FALSE(communicator->device("42")) << "the session removes a refused device";
    EXPECT_TRUE(overlayReconnect(w));
    EXPECT_EQ(overlay->reasonLabel()->text().toStdString(), "Device authentication failed");
    EXPECT_TRUE(overlay->reasonLabel()->isVisibleTo(&w));

    // Added again with the signed-in user's identity and the address it had, then played.
    auto mark = library->calls.size();
    click();
    auto calls = callsSince(mark);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "createDevice 42 transport 0"), 1) << ::testing::PrintToString(calls);
    ASSERT_TRUE(communicator->device("42"));
    // handle() gives the device made by the click, so these values show what the window passed on
    // when it added it.
    EXPECT_EQ(handle("42")->config().uid.value_or(""), "u1");
    EXPECT_EQ(handle("42")->config().token.value_or(""), "tok");
    EXPECT_EQ(handle("42")->config().ipAddress.value_or(""), "127.0.0.1");
    EXPECT_EQ(startPlayLines(mark).size(), 1u);
    EXPECT_TRUE(overlayConnecting(w));
    firstFrame("42");
    EXPECT_TRUE(overlayHidden(w));

    // Refused again, and the library cannot make the device: the reason, never a spinner for ever.
    refuse();
    // From here the library fails to make a device, so the click cannot lead to a play. The window
    // must end on the button with another reason, not on the spinner that the click started.
    library->createDeviceError = QorError::errorCode(1);
    mark = library->calls.size();
    click();
    EXPECT_TRUE(startPlayLines(mark).empty());
    EXPECT_TRUE(overlayReconnect(w));
    EXPECT_EQ(overlay->reasonLabel()->text().toStdString(), "Device not connected");
    // And the next try works.
    library->createDeviceError.reset();
    mark = library->calls.size();
    click();
    EXPECT_EQ(startPlayLines(mark).size(), 1u);
    EXPECT_TRUE(overlayConnecting(w));

    // The signed-in user's identity is taken as it is now (a refreshed token); with none stored,
    // the device comes back with the identity it had.
    const auto readdedWith = [&](const std::string& uid, const std::string& token) {
        firstFrame("42");
        communicator->configClient({std::nullopt, Types::Area::international},
                                   std::make_shared<testsupport::FixedIdentity>(uid, token));
        refuse();
        click();
        if (!communicator->device("42")) return std::string("not added");
        return handle("42")->config().uid.value_or("") + " " + handle("42")->config().token.value_or("");
    };
    EXPECT_EQ(readdedWith("u2", "tok2"), "u2 tok2");
    // This depends on the call before it: with an empty identity the device keeps the one it had
    // last, which is u2 and tok2.
    EXPECT_EQ(readdedWith("", ""), "u2 tok2");
    EXPECT_TRUE(overlayConnecting(w));

    // Other device errors are only printed.
    firstFrame("42");
    // Error 3 ended the play above, but 7 leaves the picture alone.
    w.eventHandler()->didEncounterError("42", 7);
    EXPECT_TRUE(overlayHidden(w));
}

// ---- idle disconnect and standby

TEST_F(DeviceWindowTest, StandbyRuleReadsOnTrueOrOne)
{
    auto& w = open(42);
    // Case and surrounding white space are ignored, but a space inside is not, so "o n" is off.
    // The setting is read at each call, with no notification needed.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {" ON\n", true}, {"on", true}, {"True", true}, {"1", true},     {"yes", false},
        {"enabled", false}, {"2", false}, {"", false}, {std::nullopt, false}, {"o n", false}};
    for (const auto& [value, on] : cases) {
        settings.setValue(value, SettingsKey::standbyMode);
        EXPECT_EQ(w.isStandbyModeEnabled(), on) << value.value_or("(missing)");
    }
}

TEST_F(DeviceWindowTest, IdleDisconnectComesAtTheFirstCheckAfterTenMinutes)
{
    settings.setValue(std::string("on"), SettingsKey::standbyMode);
    // The times count from the opening of the window. Checks come every 15 seconds, so a window
    // last used at 5 s has been idle for 600 s at 605 s but is disconnected at 615 s.
    struct Case {
        std::chrono::duration<double> lastInteraction;  // after opening
        std::chrono::duration<double> notYet;
        std::chrono::duration<double> disconnected;
    } cases[] = {
        {0s, 599.999s, 600s},
        {5s, 614.999s, 615s},  // checks at 600 (595 idle) and 615 (610 idle)
    };
    int id = 200;
    for (const auto& c : cases) {
        addDevice(std::to_string(++id));
        const auto start = clock_->now();
        auto& w = open(id);
        if (c.lastInteraction > 0s) {
            clock_->advance(c.lastInteraction);
            // A mouse move over the picture counts as use and restarts the idle time.
            QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(5, 5), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(w.mainView(), &move);
        }
        hookCalls->clear();
        const auto mark = library->calls.size();
        // advance takes a step and not a point in time, so what has already passed is taken off:
        // 614.999 - 5 = 609.999 in the second row.
        clock_->advance(c.notYet - (clock_->now() - start));
        EXPECT_FALSE(w.isCloudPhoneDisconnectedForIdle());
        EXPECT_TRUE(callsSince(mark).empty());
        clock_->advance(c.disconnected - (clock_->now() - start));
        EXPECT_TRUE(w.isCloudPhoneDisconnectedForIdle());
        // The order is part of the check: the sound is detached before the play stops, the play's
        // delegate after it, and then camera and recording are barred.
        EXPECT_EQ(callsSince(mark), (std::vector<std::string>{"setAudioDelegate none", "stopRealPlay", "setPlayDelegate none",
                                                    "setBanCamera 1", "setBanRecord 1"}));
        EXPECT_TRUE(overlayReconnect(w));
        EXPECT_EQ(w.cloudPhoneConnectionOverlay()->reconnectButton()->text(), "Reconnect");
        // Keys held at that moment are released, so no touch stays down on a device the window has
        // left.
        EXPECT_EQ(*hookCalls, (std::vector<std::string>{"stopTapKeyMappingTimers", "releaseMouseKeyMappingTouches",
                                                        "releaseMoveKeyMappingTouches"}));
    }
}

TEST_F(DeviceWindowTest, OnlyThisWindowsEventsPostponeItsDisconnect)
{
    settings.setValue(std::string("on"), SettingsKey::standbyMode);
    auto& a = open(42);
    auto& b = open(43);
    // Sends a mouse move and a key press straight to one widget, which makes sure that the other
    // window sees neither.
    const auto wiggle = [](QWidget* target) {
        QMouseEvent move(QEvent::MouseMove, QPointF(3, 3), QPointF(3, 3), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &move);
        QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
        QApplication::sendEvent(target, &key);
    };
    clock_->advance(300s);
    wiggle(b.mainView());
    clock_->advance(300s);
    // At 600 s window a has been idle the whole time. Window b was used at 300 s and so is
    // disconnected at 900 s, reached by the steps of 299 s and 1 s.
    EXPECT_TRUE(a.isCloudPhoneDisconnectedForIdle());
    EXPECT_FALSE(b.isCloudPhoneDisconnectedForIdle());
    clock_->advance(299s);
    EXPECT_FALSE(b.isCloudPhoneDisconnectedForIdle());
    clock_->advance(1s);
    EXPECT_TRUE(b.isCloudPhoneDisconnectedForIdle());
}

TEST_F(DeviceWindowTest, ReconnectButtonPlaysAgainAndReappliesTheRotation)
{
    settings.setValue(std::string("on"), SettingsKey::standbyMode);
    auto& w = open(42);
    // Without a reconnect, a first frame at the same angle leaves the player as it is.
    int turns = library->videoViews.back()->rotationCalls();
    firstFrame("42");
    EXPECT_EQ(library->videoViews.back()->rotationCalls(), turns);
    clock_->advance(600s);
    ASSERT_TRUE(w.isCloudPhoneDisconnectedForIdle());
    const auto mark = library->calls.size();
    QTest::mouseClick(w.cloudPhoneConnectionOverlay()->reconnectButton(), Qt::LeftButton);
    PumpMainQueue();
    EXPECT_FALSE(w.isCloudPhoneDisconnectedForIdle());
    // The flag makes the next first frame turn the player even if the angle has not changed.
    EXPECT_TRUE(w.shouldSyncCloudPhoneRotationAfterReconnect());
    EXPECT_EQ(startPlayLines(mark).size(), 1u);
    EXPECT_TRUE(overlayConnecting(w));
    // The count is read again from the newest view, because the new play may have made another
    // one.
    turns = library->videoViews.back()->rotationCalls();
    firstFrame("42");
    EXPECT_FALSE(w.shouldSyncCloudPhoneRotationAfterReconnect());
    // One more turn at an unchanged angle, and the flag is used up by it.
    EXPECT_EQ(library->videoViews.back()->rotationCalls(), turns + 1);
    // The idle watch starts over from the click.
    clock_->advance(599s);
    EXPECT_FALSE(w.isCloudPhoneDisconnectedForIdle());
}

TEST_F(DeviceWindowTest, StandbyOffForces480PAndReconnectsAnIdleWindowAtOnce)
{
    settings.setValue(std::string("on"), SettingsKey::standbyMode);
    auto& w = open(42);
    EXPECT_EQ(w.currentQuality(), "720P");  // standby on leaves the label alone
    EXPECT_TRUE(w.isQualityButtonEnabled());

    auto mark = library->calls.size();
    // Leaving standby while playing changes the quality of the running play: one bitrate call and
    // no new start. The button goes off because the quality can be chosen in standby only.
    setStandby("off");
    EXPECT_EQ(w.currentQuality(), "480P");
    EXPECT_FALSE(w.isQualityButtonEnabled());
    EXPECT_EQ(callsSince(mark), (std::vector<std::string>{"switchVideoQuality " +
                                                          std::to_string(Types::bitrateKbps(Types::VideoQuality::p480))}));
    // Twice the idle limit passes without a disconnect, since the idle watch works in standby
    // only.
    clock_->advance(1200s);
    EXPECT_FALSE(w.isCloudPhoneDisconnectedForIdle());

    setStandby(" On");
    clock_->advance(600s);
    ASSERT_TRUE(w.isCloudPhoneDisconnectedForIdle());
    mark = library->calls.size();
    // A missing setting counts as off. The window is disconnected now, so there is no running play
    // to switch, and a new one is started instead of sending a bitrate.
    setStandby(std::nullopt);
    EXPECT_FALSE(w.isCloudPhoneDisconnectedForIdle());
    EXPECT_TRUE(w.shouldSyncCloudPhoneRotationAfterReconnect());
    const auto calls = callsSince(mark);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& l) { return l.rfind("switchVideoQuality", 0) == 0; }), 0);
    EXPECT_EQ(startPlayLines(mark).size(), 1u);
}

TEST_F(DeviceWindowTest, IdleTimeIsMeasuredOnTheSteadyClock)
{
    // Checked when compiling: a wall clock in its place could jump when the system time is set and
    // disconnect too early or too late.
    static_assert(std::is_same_v<DeviceWindowClock::TimePoint, std::chrono::steady_clock::time_point>);
    auto clock = makeSteadyDeviceWindowClock();
    const auto before = std::chrono::steady_clock::now();
    // The reading must lie between two taken directly from the steady clock, which shows that it
    // is the same clock without an offset.
    const auto now = clock->now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, std::chrono::steady_clock::now());
}

// ---- drag and overlay pixels

TEST_F(DeviceWindowTest, DragStepsCloserThan250msAreOneDragCorrectedAtItsEnd)
{
    auto& w = open(42);
    w.show();
    PumpMainQueue();
    resizeContent(w, 265, 400);  // itself a drag: let it end
    PumpMainQueue();
    clock_->advance(250ms);
    PumpMainQueue();
    ASSERT_EQ(w.contentSize(), QSize(265, 400));
    ASSERT_FALSE(w.isWindowLiveResizing());

    // The width grows by 40 and the height by 10, so the width becomes the axis.
    resizeContent(w, 305, 410);  // width leads
    PumpMainQueue();
    EXPECT_TRUE(w.isWindowLiveResizing());
    EXPECT_EQ(w.liveResizeAxis(), DeviceWindowSizing::LiveResizeAxis::width);
    // One millisecond short of the limit, so the next step still belongs to the same drag.
    clock_->advance(249ms);
    resizeContent(w, 325, 600);  // the height changes more now, but the axis stays
    PumpMainQueue();
    // 498 ms have passed since the first step but only 249 since the last. The drag is still open,
    // so the limit counts from the last step.
    clock_->advance(249ms);
    EXPECT_TRUE(w.isWindowLiveResizing());
    // During the drag the size stays as the user pulled it, although it does not fit the ratio.
    EXPECT_EQ(w.contentSize(), QSize(325, 600));
    clock_->advance(1ms);
    EXPECT_FALSE(w.isWindowLiveResizing());
    EXPECT_FALSE(w.liveResizeAxis());
    // The end of the drag only queues the correction, so the queue has to run before the size is
    // read. The width of 325 stays and 285 / 0.5625 = 506.67 gives a height of 507.
    PumpMainQueue();
    EXPECT_EQ(w.contentSize(), QSize(325, std::lround(285 / 0.5625)));
}

TEST_F(DeviceWindowTest, DisconnectedOverlayShowsTheWhiteButtonWithItsPurpleBorderCentred)
{
    settings.setValue(std::string("on"), SettingsKey::standbyMode);
    auto& w = open(42);
    resizeContent(w, 400, 700);
    w.show();
    PumpMainQueue();
    // The idle disconnect is used to bring up the overlay in the state with the button.
    clock_->advance(600s);
    ASSERT_TRUE(overlayReconnect(w));
    auto* overlay = w.cloudPhoneConnectionOverlay();
    QApplication::processEvents();
    const QImage image = overlay->grab().toImage();
    const double dpr = image.devicePixelRatio();
    // Turns widget coordinates into pixels of the image, which has more of them than the widget on
    // a scaled screen.
    const auto at = [&](double x, double y) { return image.pixelColor(static_cast<int>(x * dpr), static_cast<int>(y * dpr)); };
    const QRect button = overlay->reconnectButton()->geometry();
    EXPECT_EQ(button.size(), QSize(136, 44));
    // QRect::center rounds down for even sizes, as with 136 × 44, hence the slack of one.
    EXPECT_NEAR(button.center().x(), overlay->width() / 2.0, 1);
    EXPECT_NEAR(button.center().y(), overlay->height() / 2.0, 1);

    const QColor purple = QColor::fromRgbF(0.61f, 0.46f, 0.93f);
    // Allows 8 steps per channel, so that smoothed edges and rounding of the colour do not fail
    // the check.
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8 && std::abs(a.blue() - b.blue()) <= 8;
    };
    // The half brings the point back to the true middle that QRect::center rounded away. right()
    // and bottom() name the last pixel inside, so the samples below lie just inside the border on
    // all four sides.
    const double cx = button.center().x() + 0.5, cy = button.center().y() + 0.5;
    // The border on each side, white inside (left of the text), darkness well outside.
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{{button.left() + 1.5, cy},
                                                                      {button.right() - 0.5, cy},
                                                                      {cx, button.top() + 1.5},
                                                                      {cx, button.bottom() - 0.5}}) {
        EXPECT_TRUE(near(at(x, y), purple)) << x << "," << y << " " << at(x, y).name().toStdString();
    }
    EXPECT_TRUE(near(at(button.left() + 8, cy), Qt::white)) << at(button.left() + 8, cy).name().toStdString();
    // A point 8 in from both edges is still white, so the rounding of the corner has to stay
    // smaller than that.
    EXPECT_TRUE(near(at(button.left() + 8, button.top() + 8), Qt::white));
    // 30 away from the button the dark overlay must show, which also rules out a white area larger
    // than the button.
    EXPECT_LT(at(button.left() - 30, cy).lightness(), 60);
    EXPECT_LT(at(cx, button.top() - 30).lightness(), 60);
}

}  // namespace
