// The device window's controls offscreen, over the recording device library: the sidebar's fit
// rule and column, its actions and the overflow strip, the toolbar (pin, input sync, quality),
// typing and the input method, both clipboards, focus and the close sequence, the camera and
// microphone question, and the flexible button.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <cmath>
#include <limits>

#include "CloudPhoneControlButton.h"
#include "CloudPhoneSidebar.h"
#include "CommunicatorMediaConsent.h"
#include "DeviceTextInput.h"
#include "DeviceWindowToolbar.h"
#include "FileRevealer.h"
#include "FlexibleButton.h"
#include "MediaConsentPrompt.h"
#include "NotificationNames.h"
#include "QorDevice.h"
#include "corvina_fakes.h"
#include "device_window_fixture.h"
#include "stdout_capture.h"
#include "webp_samples.h"

using namespace std::chrono_literals;
using testsupport::StdoutCapture;
using Types = CloudPhoneCommunicatorTypes;
using ID = CloudPhoneSidebar::ControlButtonID;

namespace {

// Stands in for the file revealer and only stores each path, so a test can tell a successful
// snapshot from a failed one by whether the list is empty.
class RecordingRevealer : public FileRevealer {
public:
    void reveal(const std::string& path) override { paths.push_back(path); }
    std::vector<std::string> paths;
};

// Writes each consent answer as one readable line instead of passing it to a device:
// setAllowed("42", Kind::camera, true) becomes "42 camera allowed". Any kind other than camera is
// written as microphone, so a new Kind would need its own branch here.
class RecordingConsent : public DeviceMediaConsent {
public:
    void setAllowed(const std::string& id, Kind kind, bool allowed) override
    {
        lifts.push_back(id + (kind == Kind::camera ? " camera " : " microphone ") + (allowed ? "allowed" : "banned"));
    }
    std::vector<std::string> lifts;
};

// Turns a braced list into a vector inside the EXPECT macros. The call's parentheses keep the
// preprocessor from splitting the list at its commas, which a bare braced list would suffer.
std::vector<ID> Ids(std::initializer_list<ID> ids) { return ids; }

// A key typed as X delivers it: with its X key code, from which the desktop key code follows.
void TypeKey(QWidget& window, Qt::Key key, const QString& text, quint32 xKeycode)
{
    // Press and release carry the same key, text and X key code, which goes in as the event's
    // native scan code. The events are sent straight to the window, so keyboard focus plays no
    // part; the expected single sendText for each letter also shows that the release types
    // nothing.
    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent event(type, key, Qt::NoModifier, xKeycode, 0, 0, text);
        QApplication::sendEvent(&window, &event);
    }
}

// Fixture of the window tests: two known devices, recording collaborators and a window registry. A
// window opened through it has two owners, the registry and the shared list, so a test that wants
// a window destroyed has to drop both.
class DeviceWindowControlsTest : public testsupport::DeviceWindowFixture {
public:
    DeviceWindowControlsTest()
    {
        // Both devices have to be known before a window is made for them. The two consent settings
        // are cleared so that each test starts with no remembered answer; a stored one would be
        // applied without the question being shown.
        addDevice("42");
        addDevice("43");
        settings.setValue(std::nullopt, SettingsKey::canOpenCamera);
        settings.setValue(std::nullopt, SettingsKey::canOpenMicrophone);
    }
    // Takes the windows down in stages: first out of the registry, one at a time from the front,
    // then out of the fixture's own list. The loop ends because each remove shortens the registry.
    ~DeviceWindowControlsTest() override
    {
        while (!windows.windows().empty()) windows.remove(windows.windows().front().get());
        // With the registry already empty, this drops the fixture's own references. The pump that
        // follows runs work still queued by the windows while the base fixture's members exist,
        // because a derived destructor's body runs before the base part is destroyed.
        shared.clear();
        PumpMainQueue();
    }
    // A window the registry shares, as the shell opens them.
    AspectRatioWindowController& openShared(int id)
    {
        // Starts from the fixture's basic services and adds the registry and the recording
        // collaborators. The window receives the same shared objects the test reads later. A test
        // that resets one of these members before opening a window, as one does with consent,
        // hands over a null pointer instead.
        auto s = services();
        s.crashReporting = &sentry;
        s.windows = &windows;
        s.imageSaver = saver;
        s.revealer = revealer;
        s.mediaConsent = consent;
        // The display name is built from the id, so 42 gives "Phone 42"; the toolbar test compares
        // against exactly that text.
        auto window = AspectRatioWindowController::make(id, "Phone " + std::to_string(id),
                                                        std::make_shared<CloudPhoneMediaController>(communicator), s);
        // Registered first and then kept in the shared list as well, so the returned reference
        // stays valid after the registry lets go of a closed window. The pump lets the start-up
        // work finish before a test takes its mark in the call list. The window opened last is the
        // active one, and many tests rely on that.
        windows.append(window);
        shared.push_back(window);
        PumpMainQueue();
        return *window;
    }
    // Reduces the library's call log to the kinds of call these tests reason about, in their
    // original order. An empty result therefore means none of these kinds was made, not that the
    // library was left alone; calls that set a ban, for instance, are not listed. The argument is
    // an index, normally library->calls.size() taken just before the action.
    std::vector<std::string> deviceCalls(std::size_t from) const
    {
        std::vector<std::string> out;
        for (const auto& line : callsSince(from)) {
            // rfind with position 0 can only match at the start, which makes it a prefix test.
            // touchEnd and stopRealPlay are compared whole, as they are logged without arguments.
            if (line.rfind("sendFunctionKey", 0) == 0 || line.rfind("sendText", 0) == 0 ||
                line.rfind("sendClipdata", 0) == 0 || line.rfind("switchVideoQuality", 0) == 0 ||
                line.rfind("getPreview", 0) == 0 || line == "touchEnd" || line == "stopRealPlay") {
                out.push_back(line);
            }
        }
        return out;
    }
    static void click(CloudPhoneSidebar& sidebar, ID id) { sidebar.button(id)->click(); }
    // Stores the setting before posting the notification, so an observer that reads the setting on
    // being told sees the new value. Switching off removes the value and posts empty data.
    void setStandby(bool on)
    {
        settings.setValue(on ? std::optional<std::string>("on") : std::nullopt, SettingsKey::standbyMode);
        center.post(NotificationNames::kStandbyMode, {{"type", "standby-mode"}, {"data", on ? "on" : ""}});
    }

    // The collaborators are shared with the windows, so what they recorded can still be read after
    // a window has been destroyed.
    std::shared_ptr<testsupport::RecordingImageSaveManager> saver = std::make_shared<testsupport::RecordingImageSaveManager>();
    std::shared_ptr<RecordingRevealer> revealer = std::make_shared<RecordingRevealer>();
    std::shared_ptr<RecordingConsent> consent = std::make_shared<RecordingConsent>();
    // Second owner of the opened windows. Closing a window removes it from the registry, yet tests
    // go on using their references; clearing this list is how a test gives a window up.
    std::vector<std::shared_ptr<AspectRatioWindowController>> shared;
};

// ---- sidebar

TEST(CloudPhoneSidebarRule, FitRuleAtTheHeightsWhereItTurns)
{
    // The turning points can be worked out. Three 40-high navigation buttons take 120. Seven
    // functions at 40 with six gaps of 6 need 316, and 442 - 120 leaves 322; one point less turns
    // compact. Compact needs 7 * 30 + 6 * 2 = 222, and 348 - 120 leaves 228. Both limits thus keep
    // 6 points between the groups.
    struct Case {
        double height;
        bool compact;
        double buttonHeight, spacing;
        int visible;
    } cases[] = {
        {442, false, 40, 6, 7}, {441, true, 30, 2, 7}, {348, true, 30, 2, 7}, {347, true, 30, 2, 5},
        {200, true, 30, 2, 1},  {158, true, 30, 2, 0}, {0, true, 30, 2, 0},   {-50, true, 30, 2, 0},
        {std::numeric_limits<double>::quiet_NaN(), true, 30, 2, 0},
        {std::numeric_limits<double>::infinity(), true, 30, 2, 0},
    };
    // Below 348 the overflow button takes a slot too. At 347, 221 points remain after navigation
    // and the 6-point gap: seven slots need 222, six need 190, so five functions plus the overflow
    // button fit. At 200, 74 points hold two slots, hence one function; at 158, 32 points hold the
    // overflow button alone. Negative, NaN and infinite heights must give a compact column with no
    // functions instead of a meaningless count.
    for (const auto& c : cases) {
        const auto l = CloudPhoneSidebar::computeSidebarLayout(7, 3, c.height);
        EXPECT_EQ(l.isCompact, c.compact) << c.height;
        EXPECT_EQ(l.buttonHeight, c.buttonHeight) << c.height;
        EXPECT_EQ(l.spacing, c.spacing) << c.height;
        EXPECT_EQ(l.visibleFunctionCount, c.visible) << c.height;
    }
    // Without a navigation group the column has its whole height; a negative count shows nothing.
    EXPECT_EQ(CloudPhoneSidebar::computeSidebarLayout(1, 0, 46).visibleFunctionCount, 1);
    // One 40-high button fits in 46 at full size; had room for navigation buttons been kept back,
    // nothing would fit.
    EXPECT_FALSE(CloudPhoneSidebar::computeSidebarLayout(1, 0, 46).isCompact);
    EXPECT_EQ(CloudPhoneSidebar::computeSidebarLayout(-2, 3, 500).visibleFunctionCount, 0);
}

// Covers the pure helpers at their edges. The number is clamped to 0 to 999, and the second
// argument, a height, decides on the unit: 420 still drops "ms", 421 shows it, and an unknown
// height counts as tall.
TEST(CloudPhoneSidebarRule, PingTextColourAndQualityIcon)
{
    EXPECT_EQ(CloudPhoneSidebar::pingTitleText(2500, 1000), "999ms");
    EXPECT_EQ(CloudPhoneSidebar::pingTitleText(-5, 420), "0");
    EXPECT_EQ(CloudPhoneSidebar::pingTitleText(37, 421), "37ms");
    EXPECT_EQ(CloudPhoneSidebar::pingTitleText(37, std::nullopt), "37ms");
    struct Colour {
        int rtt;
        const char* hex;
    } colours[] = {{-5, "#37c98c"}, {199, "#37c98c"}, {200, "#fe9800"}, {399, "#fe9800"}, {400, "#fe3d00"}, {2500, "#fe3d00"}};
    // Each colour's lower bound belongs to the new colour: 199 is still green while 200 is orange,
    // and 399 is orange while 400 is red. A negative time is coloured like a fast one.
    for (const auto& c : colours) EXPECT_EQ(CloudPhoneSidebar::pingColor(c.rtt).name().toStdString(), c.hex) << c.rtt;
    struct Quality {
        const char* label;
        const char* icon;
    } qualities[] = {{" 360P ", "240p"}, {"240P", "240p"}, {"1080P", "1080p"}, {"480p\n", "480p"},
                     {"720P", "720p"},   {"4K", "720p"},   {"", "720p"}};
    // The label is trimmed and compared without regard to case, so " 360P " and "480p\n" are
    // recognised. 360P borrows the 240p icon, and an unknown or empty label falls back to 720p.
    for (const auto& q : qualities) EXPECT_EQ(CloudPhoneSidebar::qualityImageName(q.label), q.icon) << q.label;
}

// Puts a real sidebar on a bare widget with a recording host, without a device or a window around
// it. It checks that the widget geometry agrees with the fit rule, and then walks through the
// overflow strip's life: open, use, close by a second click, open again.
TEST(CloudPhoneSidebarColumn, VisibleOverflowAndSizesByHeight)
{
    QWidget column;
    std::vector<std::string> acts;
    CloudPhoneSidebar::Host host;
    host.act = [&](ID id, QWidget*) { acts.push_back(CloudPhoneSidebar::rawValue(id)); };
    host.windowFrameHeight = [] { return std::optional<double>(1000); };
    CloudPhoneSidebar sidebar(column, host);
    column.resize(40, 500);
    column.show();
    // The order matters: functions leave the column from the end of this list, so each case below
    // splits it into a visible head and an overflowing tail.
    const auto all = Ids({ID::ping, ID::quality, ID::volumeUp, ID::volumeDown, ID::rotation, ID::snapshot,
                          ID::keyboardMapping});
    struct Case {
        int height;
        std::size_t visible;
        int buttonHeight, gap;
    } cases[] = {{442, 7, 40, 6}, {441, 7, 30, 2}, {348, 7, 30, 2}, {347, 5, 30, 2}, {200, 1, 30, 2}, {158, 0, 30, 2}};
    // Heights only shrink through the cases, so every step must also undo what the previous one
    // laid out: buttons that no longer fit have to be hidden and the remaining ones given new
    // geometry.
    for (const auto& c : cases) {
        column.resize(40, c.height);
        const std::vector<ID> visible(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.visible));
        const std::vector<ID> overflow(all.begin() + static_cast<std::ptrdiff_t>(c.visible), all.end());
        EXPECT_EQ(sidebar.sidebarVisibleIDs(), visible) << c.height;
        EXPECT_EQ(sidebar.overflowButtonIDs(), overflow) << c.height;
        EXPECT_EQ(sidebar.sidebarNavigationIDs(), Ids({ID::overview, ID::home, ID::back})) << c.height;
        // Function buttons from the top, the overflow button right after them.
        int top = 0;
        // Follows the expected top edge down the column. At 347 the five functions start at 0, 32,
        // 64, 96 and 128, which leaves top at 160, the place where the overflow button is expected
        // next.
        for (ID id : visible) {
            auto* b = sidebar.button(id);
            EXPECT_FALSE(b->isHidden()) << c.height;
            EXPECT_EQ(b->geometry(), QRect(0, top, 40, c.buttonHeight)) << c.height << " " << CloudPhoneSidebar::rawValue(id);
            top += c.buttonHeight + c.gap;
        }
        for (ID id : overflow) EXPECT_TRUE(sidebar.button(id)->isHidden()) << c.height;
        EXPECT_EQ(sidebar.overflowButton()->isHidden(), overflow.empty()) << c.height;
        if (!overflow.empty()) {
            EXPECT_EQ(sidebar.overflowButton()->geometry(), QRect(0, top, 40, c.buttonHeight));
        }
        // Bottom-most first: overview at the very bottom, home and back above it without gaps.
        EXPECT_EQ(sidebar.button(ID::overview)->geometry(), QRect(0, c.height - 40, 40, 40)) << c.height;
        EXPECT_EQ(sidebar.button(ID::home)->geometry(), QRect(0, c.height - 80, 40, 40)) << c.height;
        EXPECT_EQ(sidebar.button(ID::back)->geometry(), QRect(0, c.height - 120, 40, 40)) << c.height;
        for (ID reserved : {ID::install, ID::previous, ID::next}) EXPECT_TRUE(sidebar.button(reserved)->isHidden());
    }
    EXPECT_EQ(sidebar.overflowButton()->objectName(), "cloud-phone-more");
    // The ping sits beside its icon when compact, under it otherwise.
    EXPECT_EQ(sidebar.button(ID::ping)->imagePosition(), CloudPhoneControlButton::ImagePosition::imageLeft);
    column.resize(40, 500);
    EXPECT_EQ(sidebar.button(ID::ping)->imagePosition(), CloudPhoneControlButton::ImagePosition::imageAbove);

    // The same height again re-applies nothing, but the bottom group still follows a new height.
    const int applies = sidebar.layoutApplyCount();
    // Both 500 and 520 give seven full-size functions, so the apply counter must stand still for
    // the repeated call as well as for the resize. The navigation buttons depend on the height
    // itself, so overview still has to move to 520 - 40 = 480.
    sidebar.layoutSidebarButtons();
    column.resize(40, 520);
    EXPECT_EQ(sidebar.layoutApplyCount(), applies);
    EXPECT_EQ(sidebar.button(ID::overview)->geometry(), QRect(0, 480, 40, 40));
    // Layout work alone must never trigger an action; up to here nothing has been clicked.
    EXPECT_TRUE(acts.empty());

    // The strip at 347: snapshot and key mapping, 8 points right of "more", tops level.
    column.resize(40, 347);
    QTest::mouseClick(sidebar.overflowButton(), Qt::LeftButton);
    QWidget* strip = sidebar.overflowWindow();
    ASSERT_NE(strip, nullptr);
    EXPECT_TRUE(strip->isVisible());
    EXPECT_EQ(strip->size(), QSize(40, 80));
    // The expected place is worked out in global coordinates from the overflow button's top right
    // corner, because the strip is a window of its own and not a child placed inside the column.
    const QPoint corner = sidebar.overflowButton()->mapToGlobal(QPoint(sidebar.overflowButton()->width(), 0));
    EXPECT_EQ(strip->pos(), corner + QPoint(8, 0));
    const auto items = strip->findChildren<QToolButton*>();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->objectName(), "cloud-phone-overflow-snapshot");
    EXPECT_EQ(items[1]->objectName(), "cloud-phone-overflow-keyboardMapping");
    // Clicked in reverse order on purpose: the recorded actions must follow the clicks and not the
    // order of the items.
    items[1]->click();
    items[0]->click();
    EXPECT_EQ(acts, (std::vector<std::string>{"keyboardMapping", "snapshot"}));
    EXPECT_EQ(sidebar.overflowWindow(), strip);  // an item leaves it open
    // The sidebar forgets the strip at once, while the widget itself may be deleted later from the
    // event loop. The guarded pointer becomes null on deletion, so the check accepts either a
    // deleted strip or one that is merely hidden.
    QPointer<QWidget> gone(strip);
    QTest::mouseClick(sidebar.overflowButton(), Qt::LeftButton);  // a second click closes it
    EXPECT_EQ(sidebar.overflowWindow(), nullptr);
    PumpUntil([&] { return gone.isNull(); }, 1s);
    QApplication::processEvents();
    EXPECT_TRUE(gone.isNull() || !gone->isVisible());

    // At 158 every function button is in the strip; the reserved ones never are.
    column.resize(40, 158);
    QTest::mouseClick(sidebar.overflowButton(), Qt::LeftButton);
    ASSERT_NE(sidebar.overflowWindow(), nullptr);
    EXPECT_EQ(sidebar.overflowWindow()->findChildren<QToolButton*>().size(), 7);
    EXPECT_EQ(sidebar.overflowButton()->geometry().top(), 0);
    sidebar.closeOverflowMenu();
}

// The square is centred in the button. At 40 by 30 it is 30 wide, so x is (40 - 30) / 2 = 5 and it
// touches top and bottom; at 40 by 40 it is 32 wide and leaves 4 on each side. The colour is
// chosen by the palette's window colour, so a change of theme needs no call on the button.
TEST(CloudPhoneSidebarColumn, HoverSquareIsCentredAndFollowsThePalette)
{
    CloudPhoneControlButton button;
    button.resize(40, 30);
    EXPECT_EQ(button.hoverBackgroundRect(), QRectF(5, 0, 30, 30));
    button.resize(40, 40);
    EXPECT_EQ(button.hoverBackgroundRect(), QRectF(4, 4, 32, 32));
    QPalette dark = button.palette();
    dark.setColor(QPalette::Window, QColor("#202020"));
    button.setPalette(dark);
    EXPECT_EQ(button.hoverBackgroundColor().name(), "#23292c");
    dark.setColor(QPalette::Window, QColor("#f0f0f0"));
    button.setPalette(dark);
    EXPECT_EQ(button.hoverBackgroundColor(), QColor(Qt::white));
}

// Joins the ping helpers to a real window. 250 lies between 200 and 400, hence the orange; the
// unit must later disappear because of the new height alone, since no second network report is
// sent.
TEST_F(DeviceWindowControlsTest, PingReadOutInTheWindowFollowsRttAndHeight)
{
    auto& w = openShared(42);
    w.show();
    PumpMainQueue();
    w.streamHandler()->didUpdateNetworkStatus("42", {{"rtt", 250}});
    auto* ping = w.sidebar().button(ID::ping);
    EXPECT_EQ(ping->text(), "250ms");
    EXPECT_EQ(ping->titleColor().name(), "#fe9800");
    w.applyOrientation(true, false, 90);  // a landscape window can be 420 high
    w.resize(w.width(), 420);
    // Moves the test clock on and pumps, so that work the resize put off has run before anything
    // is read.
    clock_->advance(250ms);
    PumpMainQueue();
    // Guards the next check: at any other height the window would be testing a different side of
    // the 420 limit.
    ASSERT_EQ(w.height(), 420);
    EXPECT_EQ(ping->text(), "250");
}

// Checks that the column keeps up with the window. The strip has to close during the resize
// itself, before the clock moves, as it would otherwise float beside a button that may have moved;
// the fit is checked once the clock and the queue have run.
TEST_F(DeviceWindowControlsTest, TheWindowsResizeClosesTheStripAndRelaysTheColumn)
{
    auto& w = openShared(42);
    w.applyOrientation(true, false, 90);  // landscape: a content height of 175 is allowed
    w.show();
    PumpMainQueue();
    // size() minus contentSize() is what the window adds around its content, so this asks for a
    // content area of 500 by 250 whatever the toolbar and sidebar take up.
    w.resize(w.size() - w.contentSize() + QSize(500, 250));
    clock_->advance(250ms);
    PumpMainQueue();
    ASSERT_EQ(w.rightButtonsContainer()->height(), w.contentSize().height());
    auto& sidebar = w.sidebar();
    // Without overflow there would be no strip to close, so the test stops here if the window
    // ended up too tall.
    ASSERT_FALSE(sidebar.overflowButtonIDs().empty());
    sidebar.overflowButton()->click();
    ASSERT_NE(sidebar.overflowWindow(), nullptr);
    const auto items = sidebar.overflowWindow()->findChildren<QToolButton*>();
    EXPECT_EQ(static_cast<std::size_t>(items.size()), sidebar.overflowButtonIDs().size());
    w.resize(w.width() + 20, w.height());
    EXPECT_EQ(sidebar.overflowWindow(), nullptr);
    clock_->advance(250ms);
    PumpMainQueue();
    // The expectation is computed from the height the window really has now, since the window may
    // adjust the size it was asked for.
    EXPECT_EQ(sidebar.sidebarLayout()->visibleFunctionCount,
              CloudPhoneSidebar::computeSidebarLayout(7, 3, w.contentSize().height()).visibleFunctionCount);
}

// ---- actions

TEST_F(DeviceWindowControlsTest, ButtonsDriveOnlyTheActiveDeviceWithTheirNamedKeys)
{
    auto& a = openShared(42);
    auto& b = openShared(43);  // active now
    auto mark = library->calls.size();
    for (ID id : {ID::back, ID::home, ID::overview, ID::volumeUp, ID::volumeDown, ID::rotation, ID::snapshot}) {
        click(a.sidebar(), id);
    }
    EXPECT_TRUE(deviceCalls(mark).empty());
    EXPECT_FALSE(a.isLandscape());

    activeWindows.setActiveDevice(42);
    mark = library->calls.size();
    // Nine clicks, five calls: ping, install, previous and next have no key and must stay silent.
    // Volume up is key 5 and volume down is key 4, so these two come out in descending order.
    for (ID id : {ID::back, ID::home, ID::overview, ID::volumeUp, ID::volumeDown, ID::ping, ID::install, ID::previous, ID::next}) {
        click(a.sidebar(), id);
    }
    EXPECT_EQ(deviceCalls(mark), (std::vector<std::string>{"sendFunctionKey 1 0", "sendFunctionKey 2 0",
                                                           "sendFunctionKey 3 0", "sendFunctionKey 5 0",
                                                           "sendFunctionKey 4 0"}));
    // Rotation toggles the window between 0 and 90 degrees instead of stepping through four
    // positions, so a second click brings back portrait.
    click(a.sidebar(), ID::rotation);
    EXPECT_TRUE(a.isLandscape());
    EXPECT_EQ(a.currentRotation(), 90);
    click(a.sidebar(), ID::rotation);
    EXPECT_FALSE(a.isLandscape());
    EXPECT_EQ(a.currentRotation(), 0);

    // Closing and idle windows drop them too.
    mark = library->calls.size();
    // The device is still active at this point, so only the closing mark can be what stops the
    // click.
    a.setClosing(true);
    click(a.sidebar(), ID::back);
    a.setClosing(false);
    EXPECT_TRUE(deviceCalls(mark).empty());
    (void)b;
}

// A click on the inactive window must leave the panel shut. On the active one the first click
// shows the panel and then loads the plan, while the second only hides it and loads nothing.
TEST_F(DeviceWindowControlsTest, KeyMappingButtonTogglesThePanelAndLoadsThePlanWhenShown)
{
    auto& a = openShared(42);
    openShared(43);
    click(a.sidebar(), ID::keyboardMapping);
    EXPECT_FALSE(a.isKeyMappingPanelVisible());
    activeWindows.setActiveDevice(42);
    // Opening windows and changing the active device may have recorded hook calls already;
    // clearing them lets the whole list be compared.
    hookCalls->clear();
    click(a.sidebar(), ID::keyboardMapping);
    click(a.sidebar(), ID::keyboardMapping);
    EXPECT_EQ(*hookCalls, (std::vector<std::string>{"panel shown", "loadKeyMappingPlanForActiveApp", "panel hidden"}));
}

// Follows a good snapshot to its end: the click asks the device for a preview, the pump delivers
// the answer, the saver receives the unchanged bytes with a name made of the device id and the
// word for screenshot, and the revealer gets the path the saver returned.
TEST_F(DeviceWindowControlsTest, SnapshotAsksForAWebPAndSavesAndRevealsIt)
{
    auto& a = openShared(42);
    QorImageObc image;
    image.imageData = testsupport::kWebPLossy3x2;
    handle("42")->preview = image;
    const auto mark = library->calls.size();
    click(a.sidebar(), ID::snapshot);
    PumpMainQueue();
    EXPECT_EQ(deviceCalls(mark), std::vector<std::string>{"getPreview 720x1280 100 1"});
    ASSERT_EQ(saver->calls.size(), 1u);
    EXPECT_EQ(saver->calls[0].fileName, "42截图");
    EXPECT_EQ(saver->calls[0].data, testsupport::kWebPLossy3x2);
    EXPECT_EQ(revealer->paths, std::vector<std::string>{"/tmp/saved.webp"});
    EXPECT_EQ(a.snapshotErrorBox(), nullptr);
}

// Runs every failing path on one window and leaves the warning open between cases, so each case
// also tests that an open warning is reused. The messages say, in turn, that the screenshot was
// empty, could not be recognised, was refused by the device with its code, or could not be saved
// to the download folder.
TEST_F(DeviceWindowControlsTest, SnapshotThatIsNoPictureOrIsNotSavedShowsAnError)
{
    auto& a = openShared(42);
    a.show();
    PumpMainQueue();
    struct Case {
        const char* name;
        std::optional<std::vector<uint8_t>> data;  // the device's answer; nullopt: no image bytes
        std::optional<QorError> deviceError;
        std::optional<std::string> saveError;
        QString shown;
    } cases[] = {
        {"empty answer", std::vector<uint8_t>{}, std::nullopt, std::nullopt, "设备返回的截图是空的"},
        {"no image bytes", std::nullopt, std::nullopt, std::nullopt, "设备返回的截图是空的"},
        {"not a picture", std::vector<uint8_t>{7, 8, 9}, std::nullopt, std::nullopt, "设备返回的截图无法识别"},
        {"cut-off picture",
         std::vector<uint8_t>(testsupport::kWebPLossy3x2.begin(), testsupport::kWebPLossy3x2.end() - 1), std::nullopt,
         std::nullopt, "设备返回的截图无法识别"},
        {"device refused", std::nullopt, QorError::errorCode(4), std::nullopt, "设备未能截图 (4)"},
        {"disk full", testsupport::kWebPLossless3x2, std::nullopt, std::string("No space left on device"),
         "截图未能保存到下载文件夹: No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QorImageObc image;
        image.imageData = c.data;
        handle("42")->preview = image;
        // The fake device keeps a failure until it is erased. Without this, the refusal in one
        // case would carry over and hide the disk-full case after it.
        handle("42")->failures.erase("getPreview");
        if (c.deviceError) handle("42")->failures["getPreview"] = *c.deviceError;
        // Even where the saver should not be reached it is set to succeed. A bad answer that
        // slipped through would then show up as a save and a revealed path.
        saver->result = c.saveError ? ImageSaveResult{std::nullopt, c.saveError} : ImageSaveResult{"/tmp/saved.webp", std::nullopt};
        saver->calls.clear();
        revealer->paths.clear();
        click(a.sidebar(), ID::snapshot);
        PumpMainQueue();
        // Only a picture reaches the saver; nothing is revealed.
        EXPECT_EQ(saver->calls.size(), c.saveError ? 1u : 0u);
        EXPECT_TRUE(revealer->paths.empty());
        QMessageBox* box = a.snapshotErrorBox();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), "截图失败");
        EXPECT_EQ(box->text(), c.shown);
        EXPECT_TRUE(box->isVisible());
        // One warning at a time: a second failure while it is open replaces its text.
        EXPECT_EQ(a.findChildren<QMessageBox*>("snapshot-error").size(), 1);
    }
    // The pointer is checked only after a pump, so the closed box has had a chance to be cleaned
    // up.
    a.snapshotErrorBox()->close();
    PumpMainQueue();
    EXPECT_EQ(a.snapshotErrorBox(), nullptr);
}

// The answer to a snapshot arrives later through the main queue, so the window may be gone by
// then. The order is the point of the test: click, destroy the window, and only then pump; an
// earlier pump would answer a living window.
TEST_F(DeviceWindowControlsTest, SnapshotOfAWindowGoneMeanwhileIsNotSaved)
{
    auto& a = openShared(42);
    QorImageObc image;
    image.imageData = std::vector<uint8_t>{1};
    handle("42")->preview = image;
    click(a.sidebar(), ID::snapshot);
    // Destroyed before the device answers.
    QPointer<AspectRatioWindowController> watch(&a);
    // Both owners have to let go. The registry still needs the valid reference to find the window,
    // so it comes first; after the next line the reference must not be used any more.
    windows.remove(&a);
    shared.clear();
    ASSERT_TRUE(watch.isNull());
    PumpMainQueue();
    EXPECT_TRUE(saver->calls.empty());
}

// ---- toolbar

TEST_F(DeviceWindowControlsTest, ToolbarShowsTheIdAndPinsOnlyTheActiveWindow)
{
    auto& a = openShared(42);
    auto& b = openShared(43);
    EXPECT_EQ(a.toolbar().objectName(), "VideoPlayerToolbarV3");
    EXPECT_EQ(a.toolbar().deviceIdLabel()->text(), "ID：42");
    EXPECT_FALSE(a.toolbar().isMovable());
    a.toolbar().pinButton()->click();
    EXPECT_FALSE(a.isPinned());
    b.toolbar().pinButton()->click();
    EXPECT_TRUE(b.isPinned());
    EXPECT_TRUE(b.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(b.toolbar().pinButton()->property("iconName").toString(), "pin_selected");
    b.show();
    PumpMainQueue();
    b.toolbar().pinButton()->click();
    EXPECT_FALSE(b.isPinned());
    // Asks the native window and not the widget, since the window system acts on the native flags.
    // In Qt, QWidget::setWindowFlags hides a shown widget, which is why visibility is checked
    // right after this.
    EXPECT_FALSE(b.windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(b.isVisible());  // unpinning does not hide the window
    EXPECT_EQ(b.toolbar().pinButton()->property("iconName").toString(), "pin_normal");
}

// The title bar's ratio menu: the six ratios in menu order; a choice reshapes this window only
// (the other window keeps its shape), the same way the application menu's command does.
TEST_F(DeviceWindowControlsTest, ToolbarRatioMenuReshapesOnlyItsWindow)
{
    auto& a = openShared(42);
    auto& b = openShared(43);
    a.show();
    b.show();
    PumpMainQueue();
    QToolButton* button = a.toolbar().aspectRatioButton();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->objectName(), "AspectRatio");
    EXPECT_EQ(button->popupMode(), QToolButton::InstantPopup);
    // At the bar's end, after the pin.
    EXPECT_GT(button->x(), a.toolbar().pinButton()->x());
    ASSERT_NE(button->menu(), nullptr);
    QStringList texts;
    // Reads the ratio from each action's data, which is what the choice is made from, and not from
    // the displayed text.
    for (QAction* item : button->menu()->actions()) texts << item->data().toString();
    EXPECT_EQ(texts, QStringList({"9:16", "3:4", "1:1", "4:3", "16:9", "21:9"}));
    const double before = b.currentAspectRatio();
    // Index 4 is the fifth entry, "16:9". Triggering the action directly avoids opening the popup
    // and having to steer it.
    button->menu()->actions().at(4)->trigger();
    PumpMainQueue();
    EXPECT_DOUBLE_EQ(a.currentAspectRatio(), 16.0 / 9.0);
    EXPECT_GT(a.contentSize().width(), a.contentSize().height());  // the window took the landscape shape
    EXPECT_DOUBLE_EQ(b.currentAspectRatio(), before);
}

// Checks the texts as they are really laid out, so the window must be shown and pumped first. The
// tooltip sits on the labels' common parent and joins name and id with a space.
TEST_F(DeviceWindowControlsTest, ToolbarShowsTheNameAndIdInTheShownWindow)
{
    auto& a = openShared(42);
    a.show();
    PumpMainQueue();
    QLabel* name = a.toolbar().deviceNameLabel();
    QLabel* id = a.toolbar().deviceIdLabel();
    EXPECT_EQ(name->text(), "Phone 42");
    EXPECT_EQ(id->text(), "ID：42");
    EXPECT_EQ(name->parentWidget()->toolTip(), "Phone 42 ID：42");
    // Laid out in the bar at the width of their texts, not squeezed to nothing.
    for (QLabel* label : {name, id}) {
        EXPECT_TRUE(label->isVisible()) << label->objectName().toStdString();
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()))
            << label->objectName().toStdString();
        EXPECT_FALSE(label->visibleRegion().isEmpty()) << label->objectName().toStdString();
    }
    EXPECT_GE(a.toolbar().pinButton()->x(), name->parentWidget()->geometry().right());

    // A name wider than the column ends in an ellipsis; the tooltip keeps it whole.
    const std::string longName(120, 'W');
    auto s = services();
    // Made directly from the basic services and kept out of the registry; this local pointer is
    // its owner, and the window is gone at the end of the test.
    auto wide = AspectRatioWindowController::make(43, longName, std::make_shared<CloudPhoneMediaController>(communicator), s);
    wide->show();
    PumpMainQueue();
    QLabel* cut = wide->toolbar().deviceNameLabel();
    EXPECT_TRUE(cut->text().endsWith(QChar(0x2026))) << cut->text().toStdString();
    // The shortened text has to fit the limit, ellipsis included. The check after it sets a lower
    // bound as well, so that a label squeezed to a few pixels does not pass for a shortened one.
    EXPECT_LE(cut->fontMetrics().horizontalAdvance(cut->text()), DeviceWindowToolbar::kDeviceNameMaxWidth);
    EXPECT_GT(cut->width(), DeviceWindowToolbar::kDeviceNameMaxWidth / 2);
    EXPECT_EQ(cut->parentWidget()->toolTip(), QString::fromStdString(longName) + " ID：43");
}

// Walks the sync item through start, pause, resume and close, with 42 leading and 43 following.
// The item belongs to the leading window alone, so the same calls are checked on both sides.
TEST_F(DeviceWindowControlsTest, InputSyncItemOnlyOnTheMainDeviceBeforeThePin)
{
    auto& a = openShared(42);
    auto& b = openShared(43);
    EXPECT_EQ(a.toolbar().inputSyncToolbarButton(), nullptr);
    communicator->startInputSync("42", {"43"});
    QPushButton* pause = a.toolbar().inputSyncToolbarButton();
    ASSERT_NE(pause, nullptr);
    EXPECT_EQ(b.toolbar().inputSyncToolbarButton(), nullptr);  // a follower shows none
    // The item's place is read from the bar's list of actions: the sync item must be found, must
    // not be the last, and must be directly followed by the action that carries the pin button.
    const auto bar = a.toolbar().actions();
    const auto syncAt = bar.indexOf(a.toolbar().inputSyncToolbarItem());
    ASSERT_GE(syncAt, 0);
    ASSERT_LT(syncAt + 1, bar.size());
    EXPECT_EQ(a.toolbar().widgetForAction(bar[syncAt + 1]), a.toolbar().pinButton());
    EXPECT_EQ(pause->text(), "Pause");
    EXPECT_EQ(pause->property("titleColor").value<QColor>(), QColor::fromRgbF(1.0f, 0.32f, 0.22f));

    // Pausing ends the group's touches and raises the generation; resuming does neither.
    const auto generation = communicator->inputSyncGeneration();
    auto mark = library->calls.size();
    b.toggleInputSync();  // not the main device
    EXPECT_TRUE(communicator->isInputSyncEnabled());
    pause->click();
    EXPECT_FALSE(communicator->isInputSyncEnabled());
    EXPECT_EQ(communicator->inputSyncGeneration(), generation + 1);
    // One touchEnd for each device in the group, the leader 42 and the follower 43. Without them a
    // finger held down at the moment of the pause would stay down on the device.
    EXPECT_EQ(deviceCalls(mark), (std::vector<std::string>{"touchEnd", "touchEnd"}));
    EXPECT_EQ(pause->text(), "Start");
    EXPECT_EQ(pause->property("titleColor").value<QColor>(), QColor::fromRgbF(0.1f, 0.72f, 0.12f));
    mark = library->calls.size();
    pause->click();
    EXPECT_TRUE(communicator->isInputSyncEnabled());
    EXPECT_EQ(communicator->inputSyncGeneration(), generation + 1);
    EXPECT_TRUE(deviceCalls(mark).empty());
    EXPECT_EQ(pause->text(), "Pause");
    // The page was told of each change in turn: 1 for the start, 0 for the pause and 1 for
    // resuming.
    EXPECT_EQ(page.fake->states, (std::vector<int>{1, 0, 1}));

    // Close stops it for the group and takes the item away.
    QToolButton* close = a.toolbar().findChild<QToolButton*>("input-sync-close");
    ASSERT_NE(close, nullptr);
    close->click();
    EXPECT_FALSE(communicator->inputSyncMainDeviceID());
    EXPECT_EQ(a.toolbar().inputSyncToolbarButton(), nullptr);
    EXPECT_EQ(a.toolbar().inputSyncToolbarItem(), nullptr);
}

// Covers the fallback for a bar without the pin, where there is no place to insert before. The
// follower list is empty, which still makes 42 the main device and so still brings up the item.
TEST_F(DeviceWindowControlsTest, InputSyncItemIsAppendedWhenTheBarHasNoPin)
{
    auto& a = openShared(42);
    // actions() returns a list of its own, so taking an action out of the toolbar inside the loop
    // does not disturb the iteration.
    for (QAction* item : a.toolbar().actions()) {
        if (a.toolbar().widgetForAction(item) == a.toolbar().pinButton()) a.toolbar().removeAction(item);
    }
    communicator->startInputSync("42", {});
    ASSERT_NE(a.toolbar().inputSyncToolbarItem(), nullptr);
    EXPECT_EQ(a.toolbar().actions().last(), a.toolbar().inputSyncToolbarItem());
}

// Outside standby the call opens no menu but sets the quality to 480P and sends its bitrate. In
// standby it opens the menu and leaves the choice to the user. The menu's first check mark
// therefore comes from the 480P set at the start.
TEST_F(DeviceWindowControlsTest, QualityMenuOnlyInStandbyCheckedOnTheCurrentQuality)
{
    auto& a = openShared(42);
    auto* quality = a.sidebar().button(ID::quality);
    EXPECT_FALSE(quality->isEnabled());
    auto mark = library->calls.size();
    a.showQualityMenu(quality);
    EXPECT_EQ(a.qualityMenu(), nullptr);
    EXPECT_EQ(a.currentQuality(), "480P");
    // The expected call is built from the same bitrate table the window uses, so a change of
    // bitrate does not break the test, while a wrong quality does.
    EXPECT_EQ(deviceCalls(mark), std::vector<std::string>{"switchVideoQuality " + std::to_string(Types::bitrateKbps(Types::VideoQuality::p480))});

    setStandby(true);
    EXPECT_TRUE(quality->isEnabled());
    a.show();
    PumpMainQueue();
    // The call must return while the menu is still open, otherwise the checks below would not run
    // until someone closed it.
    a.showQualityMenu(quality);
    QMenu* menu = a.qualityMenu();
    ASSERT_NE(menu, nullptr);
    const auto items = menu->actions();
    ASSERT_EQ(items.size(), 4);
    QStringList titles, checked;
    for (QAction* item : items) {
        titles << item->text();
        if (item->isChecked()) checked << item->text();
    }
    EXPECT_EQ(titles, (QStringList{"1080P", "720P", "480P", "240P"}));
    EXPECT_EQ(checked, QStringList{"480P"});
    mark = library->calls.size();
    // Fourth entry, 240P. A single choice has to change three things together: the stored quality,
    // the sidebar icon and the bitrate sent to the device.
    items[3]->trigger();
    EXPECT_EQ(a.currentQuality(), "240P");
    EXPECT_EQ(quality->iconName(), "240p");
    EXPECT_EQ(deviceCalls(mark), std::vector<std::string>{"switchVideoQuality " + std::to_string(Types::bitrateKbps(Types::VideoQuality::p240))});
    menu->close();

    // The check mark follows by exact title.
    a.showQualityMenu(quality);
    QStringList after;
    for (QAction* item : a.qualityMenu()->actions()) {
        if (item->isChecked()) after << item->text();
    }
    EXPECT_EQ(after, QStringList{"240P"});
    a.qualityMenu()->close();
}

// ---- keyboard, input method and clipboards

TEST_F(DeviceWindowControlsTest, TypingComposingEditingKeysAndShortcuts)
{
    auto& a = openShared(42);
    a.show();
    PumpMainQueue();
    StdoutCapture out;
    auto mark = library->calls.size();
    TypeKey(a, Qt::Key_Q, "q", 24);
    TypeKey(a, Qt::Key_Z, "z", 52);
    TypeKey(a, Qt::Key_X, "x", 53);
    EXPECT_EQ(deviceCalls(mark), (std::vector<std::string>{"sendText q", "sendText z", "sendText x"}));
    // A range is location and length: three letters typed, so the caret is at 3 with nothing
    // selected.
    EXPECT_EQ(a.textInput().selectedRange(), (DeviceTextInput::Range{3, 0}));

    // A composition sends nothing until it is committed, then one text.
    mark = library->calls.size();
    QInputMethodEvent preedit("中文", {});
    QApplication::sendEvent(&a, &preedit);
    EXPECT_TRUE(deviceCalls(mark).empty());
    // The two composed characters begin behind the three letters, giving {3, 2}. After the commit
    // they are ordinary text and the caret stands at 3 + 2 = 5.
    EXPECT_EQ(a.textInput().markedRange(), (DeviceTextInput::Range{3, 2}));
    EXPECT_TRUE(a.textInput().hasMarkedText());
    QInputMethodEvent commit;
    commit.setCommitString("中文");
    QApplication::sendEvent(&a, &commit);
    EXPECT_EQ(deviceCalls(mark), std::vector<std::string>{"sendText 中文"});
    EXPECT_FALSE(a.textInput().hasMarkedText());
    EXPECT_EQ(a.textInput().markedRange().location, DeviceTextInput::kNotFound);
    EXPECT_EQ(a.textInput().selectedRange(), (DeviceTextInput::Range{5, 0}));

    // Editing keys are named keys; Escape sends nothing and empties the buffer.
    mark = library->calls.size();
    // Eight keys but seven calls, because Escape has no named key on the device. It has to come
    // last, as the next check expects the buffer it has emptied.
    for (Qt::Key key : {Qt::Key_Backspace, Qt::Key_Delete, Qt::Key_Return, Qt::Key_Up, Qt::Key_Down, Qt::Key_Left,
                        Qt::Key_Right, Qt::Key_Escape}) {
        QTest::keyClick(&a, key);
    }
    EXPECT_EQ(deviceCalls(mark),
              (std::vector<std::string>{"sendFunctionKey 12 0", "sendFunctionKey 14 0", "sendFunctionKey 13 0",
                                        "sendFunctionKey 8 0", "sendFunctionKey 9 0", "sendFunctionKey 10 0",
                                        "sendFunctionKey 11 0"}));
    EXPECT_TRUE(a.textInput().inputBuffer().isEmpty());

    // Ctrl+V: the clip on the device's clipboard, then typed; Ctrl+C and Ctrl+A are swallowed.
    QGuiApplication::clipboard()->setText("hunter2-pasted");
    mark = library->calls.size();
    QTest::keyClick(&a, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(&a, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(&a, Qt::Key_A, Qt::ControlModifier);
    // The order of the two calls matters, so the whole list is compared; copy and select-all must
    // add nothing to it.
    EXPECT_EQ(deviceCalls(mark), (std::vector<std::string>{"sendClipdata hunter2-pasted", "sendText hunter2-pasted"}));
    EXPECT_EQ(a.textInput().inputBuffer(), "hunter2-pasted");
    // Ctrl+X empties the local buffer, which still held the pasted text.
    QTest::keyClick(&a, Qt::Key_X, Qt::ControlModifier);
    EXPECT_TRUE(a.textInput().inputBuffer().isEmpty());

    // An image-only clipboard pastes nothing.
    auto* image = new QMimeData;
    image->setImageData(QImage(2, 2, QImage::Format_RGB32));
    // The clipboard takes ownership of the mime data, so the test must not delete it.
    QGuiApplication::clipboard()->setMimeData(image);
    mark = library->calls.size();
    QTest::keyClick(&a, Qt::Key_V, Qt::ControlModifier);
    EXPECT_TRUE(deviceCalls(mark).empty());

    // The candidate box: 100 points above the bottom middle.
    EXPECT_EQ(a.inputMethodQuery(Qt::ImCursorRectangle).toRect(), QRect(a.width() / 2, a.height() - 120, 1, 20));
    EXPECT_TRUE(a.inputMethodQuery(Qt::ImEnabled).toBool());

    // The capture has to stop before its text is read. The 14 characters expected below are the
    // length of "hunter2-pasted": the log may tell how much was pasted but not what.
    out.Stop();
    const std::string text = out.Text();
    EXPECT_NE(text.find("   ⚠️ 剪贴板为空"), std::string::npos);
    EXPECT_NE(text.find("<14 字符>"), std::string::npos);
    // Nothing typed, composed or pasted appears in a printed or logged line; a key's line tells
    // that there was one key, not which (q, z and x would be 12, 6 and 7).
    for (const char* secret : {"hunter2", "中文", "'q'", "insertText: 'z"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    size_t keyLines = 0;
    for (size_t at = text.find("⌨️ keyDown 被调用 - keyCode: "); at != std::string::npos;
         at = text.find("⌨️ keyDown 被调用 - keyCode: ", at + 1)) {
        ++keyLines;
        // Compares through the line break, so nothing can follow the placeholder on the same line.
        // Lengths are in bytes, which is why the size is taken from the string itself and not
        // counted by hand.
        EXPECT_EQ(text.compare(at, std::string("⌨️ keyDown 被调用 - keyCode: <1 key>\n").size(),
                               "⌨️ keyDown 被调用 - keyCode: <1 key>\n"),
                  0)
            << text.substr(at, 60);
    }
    // The three letters, the eight editing keys and the Ctrl key of each of the five chords (the
    // chords themselves are shortcuts).
    EXPECT_EQ(keyLines, 16u);
}

// Two reasons for a key not to be typed: the window is not the active one, or the key mapping has
// consumed it. The committed text in the first part shows that the input method is held back as
// well as the keyboard.
TEST_F(DeviceWindowControlsTest, KeysOfAnInactiveWindowAndMappedKeysReachNothing)
{
    auto& a = openShared(42);
    auto& b = openShared(43);  // active
    auto mark = library->calls.size();
    QTest::keyClick(&a, Qt::Key_Q);
    QTest::keyClick(&a, Qt::Key_Backspace);
    QTest::keyClick(&a, Qt::Key_V, Qt::ControlModifier);
    QInputMethodEvent commit;
    commit.setCommitString("x");
    QApplication::sendEvent(&a, &commit);
    EXPECT_TRUE(deviceCalls(mark).empty());
    EXPECT_TRUE(a.textInput().inputBuffer().isEmpty());

    // A key the key mapping consumes is not typed.
    auto* hooks = dynamic_cast<testsupport::RecordingKeyMappingHooks*>(&b.keyMapping());
    ASSERT_NE(hooks, nullptr);
    hooks->consumeKeys = true;
    QTest::keyClick(&b, Qt::Key_W);
    EXPECT_TRUE(deviceCalls(mark).empty());
    EXPECT_EQ(hooks->keyEvents, 2);  // press and release
    hooks->consumeKeys = false;
    QTest::keyClick(&b, Qt::Key_W);
    // The mark is still the one from the start of the test, so this single "w" also confirms that
    // none of the earlier keys reached a device.
    EXPECT_EQ(deviceCalls(mark), std::vector<std::string>{"sendText w"});
}

// Three copies arrive: one from the background window, an empty one from the active window, and a
// real one. Only the last may replace the host's clipboard; an empty text must not wipe what the
// user had.
TEST_F(DeviceWindowControlsTest, DeviceClipboardReachesTheHostOnlyFromTheActiveWindow)
{
    auto& a = openShared(42);
    auto& b = openShared(43);
    activeWindows.setActiveDevice(42);
    QGuiApplication::clipboard()->setText("mine");
    StdoutCapture out;
    b.eventHandler()->didCopyText("43", "from-background");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "mine");
    a.eventHandler()->didCopyText("42", "");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "mine");
    a.eventHandler()->didCopyText("42", "from-active");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "from-active");
    out.Stop();
    // "from-" begins both copied texts, so one search covers the accepted and the rejected copy.
    // The log gives the size instead: "from-active" is 11 bytes.
    EXPECT_EQ(out.Text().find("from-"), std::string::npos);
    EXPECT_NE(out.Text().find("callback.didCopyText,device:42,copiedText:<11 字节>"), std::string::npos);
}

// ---- focus and close

TEST_F(DeviceWindowControlsTest, ActivationMovesTheActiveDeviceAndCrashTags)
{
    auto& a = openShared(42);
    auto& b = openShared(43);
    a.show();
    b.show();
    PumpMainQueue();
    a.activateWindow();
    // Activation is granted by the platform at a time of its own, so the test waits for it, up to
    // two seconds, instead of reading the state at once.
    ASSERT_TRUE(PumpUntil([&] { return a.isActiveWindow(); }, 2s));
    EXPECT_EQ(activeWindows.activeDeviceID(), 42);
    EXPECT_EQ(sentry.activeCloudDeviceID(), "42");
    // Cleared after the first window is active, so the list compared below holds only what the
    // switch itself caused.
    hookCalls->clear();
    b.activateWindow();
    ASSERT_TRUE(PumpUntil([&] { return b.isActiveWindow(); }, 2s));
    EXPECT_EQ(activeWindows.activeDeviceID(), 43);
    EXPECT_EQ(sentry.activeCloudDeviceID(), "43");
    // A's loss of focus lifted its mapped touches.
    EXPECT_EQ(*hookCalls, (std::vector<std::string>{"stopTapKeyMappingTimers", "releaseMouseKeyMappingTouches",
                                                    "releaseMoveKeyMappingTouches"}));
    const auto mark = library->calls.size();
    click(a.sidebar(), ID::home);
    QTest::keyClick(&a, Qt::Key_Q);
    EXPECT_TRUE(deviceCalls(mark).empty());
}

// Distinguishes losing focus inside the window from losing the window: both release held touches,
// but only the second changes the active device. A composition is under way at the start, as it
// could otherwise be sent by mistake when focus leaves.
TEST_F(DeviceWindowControlsTest, FocusMovingInsideTheWindowReleasesTheResponderAndAnswersKeepIt)
{
    auto& a = openShared(42);
    a.show();
    a.activateWindow();
    ASSERT_TRUE(PumpUntil([&] { return a.isActiveWindow() && QApplication::focusWidget() == &a; }, 2s));
    QInputMethodEvent compose("中文", {});
    QApplication::sendEvent(&a, &compose);
    ASSERT_EQ(a.textInput().markedText(), "中文");

    // Focus goes to a field inside the window (as in the key-mapping panel): the runtime is
    // released, the composition dropped without reaching the device; the device stays active.
    auto* field = new QLineEdit(a.mainViewportContainer());
    field->show();
    hookCalls->clear();
    auto mark = library->calls.size();
    field->setFocus(Qt::MouseFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), field);
    EXPECT_EQ(*hookCalls, (std::vector<std::string>{"stopTapKeyMappingTimers", "releaseMouseKeyMappingTouches",
                                                    "releaseMoveKeyMappingTouches"}));
    EXPECT_TRUE(a.textInput().markedText().isEmpty());
    EXPECT_TRUE(deviceCalls(mark).empty());
    EXPECT_EQ(activeWindows.activeDeviceID(), 42);

    // Back to the window: nothing is released, typing reaches the device again.
    hookCalls->clear();
    a.setFocus(Qt::MouseFocusReason);
    EXPECT_TRUE(hookCalls->empty());
    QTest::keyClick(&a, Qt::Key_Q);
    // The mark dates from before the focus moved, so a list of only "q" also shows that the
    // dropped composition was not sent late.
    EXPECT_EQ(deviceCalls(mark), std::vector<std::string>{"sendText q"});

    // Answering the camera question by mouse leaves the keyboard with the window.
    a.deviceRequestsMedia(DeviceMediaConsent::Kind::camera);
    QTest::mouseClick(a.mediaConsentPrompt().allowButton(), Qt::LeftButton);
    EXPECT_FALSE(a.mediaConsentPrompt().isVisible());
    EXPECT_EQ(QApplication::focusWidget(), &a);
    // If the click on the button had moved the focus and handed it back, the focus check alone
    // would not notice; the missing release shows that it never left.
    EXPECT_EQ(std::count(hookCalls->begin(), hookCalls->end(), "stopTapKeyMappingTimers"), 0);
}

// Closes two of three windows and checks how far each close reaches. Closing the follower 43
// touches only its own playback, whereas closing 42, which leads the sync and is active, also has
// to end the sync and clear the active device and crash tags.
TEST_F(DeviceWindowControlsTest, CloseRunsOnceInOrderAndLeavesOthersAlone)
{
    auto& a = openShared(42);
    auto& b = openShared(43);
    auto& c = openShared(42);  // a second window of the same device: removed by identity, not id
    // Sets the active device and its crash tag explicitly, as the windows are not shown and cannot
    // gain real focus here.
    activeWindows.setActiveDevice(42);
    sentry.setActiveCloudDevice(42, "Phone 42");
    communicator->startInputSync("42", {"43"});

    // A follower that is not active: sync and the active device stay.
    auto mark = library->calls.size();
    // The fixture's list still owns the closed window, so it can be examined although the registry
    // has dropped it.
    b.close();
    EXPECT_TRUE(b.isClosing());
    EXPECT_EQ(communicator->inputSyncMainDeviceID(), "42");
    EXPECT_EQ(activeWindows.activeDeviceID(), 42);
    EXPECT_EQ(sentry.activeCloudDeviceID(), "42");
    EXPECT_EQ(deviceCalls(mark), std::vector<std::string>{"stopRealPlay"});
    ASSERT_EQ(windows.windows().size(), 2u);
    EXPECT_EQ(windows.windows()[0].get(), &a);
    EXPECT_EQ(windows.windows()[1].get(), &c);

    // The main device's active window: sync stops, the active device and tags clear.
    hookCalls->clear();
    mark = library->calls.size();
    a.close();
    EXPECT_FALSE(communicator->inputSyncMainDeviceID());
    EXPECT_FALSE(activeWindows.activeDeviceID());
    EXPECT_FALSE(sentry.activeCloudDeviceID());
    // The touches of both devices in the group are ended before playback stops, and the one
    // stopRealPlay belongs to the closing window.
    EXPECT_EQ(deviceCalls(mark), (std::vector<std::string>{"touchEnd", "touchEnd", "stopRealPlay"}));
    // The editor's popover and pending hide go before the input state and the runtime.
    EXPECT_EQ(*hookCalls, (std::vector<std::string>{"closeKeyMappingEditor", "stopTapKeyMappingTimers",
                                                    "releaseMouseKeyMappingTouches", "releaseMoveKeyMappingTouches"}));
    ASSERT_EQ(windows.windows().size(), 1u);
    EXPECT_EQ(windows.windows()[0].get(), &c);

    // Once only; and nothing of a closed window reaches the device.
    mark = library->calls.size();
    a.close();
    a.windowWillClose();
    // Makes 42 active again, so the click and the key below are held back by the closed state and
    // not merely by the device being inactive.
    activeWindows.setActiveDevice(42);
    click(a.sidebar(), ID::back);
    QTest::keyClick(&a, Qt::Key_Q);
    EXPECT_TRUE(deviceCalls(mark).empty());
    EXPECT_EQ(windows.windows().size(), 1u);
}

// Closing takes the window out of the registry, and here that is its last owner. Destroying it on
// the spot would delete an object whose close handler is still running, so its end has to wait for
// the main queue.
TEST_F(DeviceWindowControlsTest, ClosingTheRegistrysLastReferenceDestroysTheWindowAfterwards)
{
    auto& a = openShared(42);
    QPointer<AspectRatioWindowController> watch(&a);
    shared.clear();  // the registry alone holds it now
    a.close();
    EXPECT_FALSE(watch.isNull());  // not inside its own close handling
    PumpMainQueue();
    EXPECT_TRUE(watch.isNull());
}

// ---- camera and microphone

TEST_F(DeviceWindowControlsTest, CameraAndMicrophoneAskUnlessAChoiceIsRemembered)
{
    auto& a = openShared(42);
    a.show();
    PumpMainQueue();
    auto& prompt = a.mediaConsentPrompt();
    a.deviceRequestsMedia(DeviceMediaConsent::Kind::camera);
    EXPECT_TRUE(prompt.isVisible());
    EXPECT_TRUE(consent->lifts.empty());
    prompt.denyButton()->click();
    EXPECT_FALSE(prompt.isVisible());
    EXPECT_TRUE(consent->lifts.empty());
    EXPECT_FALSE(settings.stringValue(SettingsKey::canOpenCamera));

    a.deviceRequestsMedia(DeviceMediaConsent::Kind::camera);
    EXPECT_TRUE(prompt.isVisible());
    prompt.rememberBox()->setChecked(true);
    prompt.allowButton()->click();
    EXPECT_EQ(consent->lifts, std::vector<std::string>{"42 camera allowed"});
    EXPECT_EQ(settings.stringValue(SettingsKey::canOpenCamera), "true");
    a.deviceRequestsMedia(DeviceMediaConsent::Kind::camera);  // remembered: no question
    EXPECT_FALSE(prompt.isVisible());
    EXPECT_EQ(consent->lifts.size(), 2u);

    settings.setValue("false", SettingsKey::canOpenMicrophone);
    a.deviceRequestsMedia(DeviceMediaConsent::Kind::microphone);
    EXPECT_FALSE(prompt.isVisible());
    EXPECT_EQ(consent->lifts.size(), 2u);  // a remembered Deny keeps the ban

    a.setDeviceMediaCapturing(DeviceMediaConsent::Kind::camera, true);
    EXPECT_TRUE(prompt.captureIndicator()->isVisible());
    a.setDeviceMediaCapturing(DeviceMediaConsent::Kind::camera, false);
    EXPECT_FALSE(prompt.captureIndicator()->isVisible());

    // As the device library reports them: a request asks once, a withdrawn one takes the question
    // away, capturing shows the indicator until it ends.
    using State = DeviceMediaConsent::State;
    // Removes the stored refusal, which would otherwise answer the following requests before any
    // question appeared.
    settings.setValue(std::nullopt, SettingsKey::canOpenMicrophone);
    a.deviceCaptureStateChanged(DeviceMediaConsent::Kind::microphone, State::requested);
    a.deviceCaptureStateChanged(DeviceMediaConsent::Kind::microphone, State::requested);
    EXPECT_TRUE(prompt.isVisible());
    a.deviceCaptureStateChanged(DeviceMediaConsent::Kind::microphone, State::none);
    EXPECT_FALSE(prompt.isVisible());
    prompt.allowButton()->click();  // no question open: nothing is lifted
    EXPECT_EQ(consent->lifts.size(), 2u);
    a.deviceCaptureStateChanged(DeviceMediaConsent::Kind::microphone, State::requested);
    prompt.allowButton()->click();
    EXPECT_EQ(consent->lifts.back(), "42 microphone allowed");
    // The remember box was ticked earlier for the camera. That this answer is not stored shows
    // that the tick does not carry over to the next question.
    EXPECT_FALSE(settings.stringValue(SettingsKey::canOpenMicrophone));  // not remembered
    a.deviceCaptureStateChanged(DeviceMediaConsent::Kind::microphone, State::capturing);
    EXPECT_TRUE(prompt.captureIndicator()->isVisible());
    a.deviceCaptureStateChanged(DeviceMediaConsent::Kind::microphone, State::none);
    EXPECT_FALSE(prompt.captureIndicator()->isVisible());
}

// The last hop: the device library's report of a request reaches the window through the
// communicator's shared delegate, and the user's answer goes back as the library's ban.
TEST_F(DeviceWindowControlsTest, TheAnswerLiftsTheDeviceLibrarysBanOnlyWhilePlaying)
{
    consent.reset();
    auto& a = openShared(42);
    auto s = services();
    s.mediaConsent = std::make_shared<CommunicatorMediaConsent>(communicator);
    // A local object outside the registry and the shared list, so it is destroyed at the end of
    // the test, before the fixture takes down the rest.
    AspectRatioWindowController b(43, "Phone 43", std::make_shared<CloudPhoneMediaController>(communicator), s);
    a.show();
    b.show();
    PumpMainQueue();
    // 43's camera request waits from before its window plays again: the window asks when it starts.
    communicator->stopRealTimePlay("43");
    handle("43")->cameraCapture = QorCaptureState::Requested;
    b.reconnectCloudPhone();
    PumpMainQueue();
    ASSERT_FALSE(communicator->isNotPlaying("43"));
    EXPECT_EQ(b.mediaConsentPrompt().pendingKind(), DeviceMediaConsent::Kind::camera);
    EXPECT_FALSE(a.mediaConsentPrompt().isVisible());

    // Collects the ban calls for both kinds by their common prefix. An argument of 0 lifts a ban
    // and 1 puts it back.
    const auto bans = [&](std::size_t from) {
        std::vector<std::string> out;
        for (const auto& line : callsSince(from)) {
            if (line.rfind("setBan", 0) == 0) out.push_back(line);
        }
        return out;
    };
    std::size_t mark = library->calls.size();
    b.mediaConsentPrompt().denyButton()->click();
    EXPECT_TRUE(bans(mark).empty()) << "Deny keeps the ban";

    // A microphone request on 43 as the library reports it: the question, Allow, the ban lifted
    // on 43 only, the indicator once the library says it captures.
    library->emitEvent("43", [](QorDeviceDelegate& d, const std::shared_ptr<QorDevice>& device) {
        d.onCaptureState(device, QorCaptureKind::Microphone, QorCaptureState::Requested);
    });
    PumpMainQueue();
    auto& prompt = b.mediaConsentPrompt();
    ASSERT_EQ(prompt.pendingKind(), DeviceMediaConsent::Kind::microphone);
    EXPECT_TRUE(prompt.isVisible());
    EXPECT_FALSE(a.mediaConsentPrompt().isVisible()) << "the other device's window asks nothing";
    mark = library->calls.size();
    prompt.allowButton()->click();
    // Compares all library calls and not just the bans, so Allow has to cause exactly one call and
    // none on another device.
    EXPECT_EQ(callsSince(mark), std::vector<std::string>{"setBanRecord 0"});
    library->emitEvent("43", [](QorDeviceDelegate& d, const std::shared_ptr<QorDevice>& device) {
        d.onCaptureState(device, QorCaptureKind::Microphone, QorCaptureState::Capturing);
    });
    PumpMainQueue();
    EXPECT_TRUE(prompt.captureIndicator()->isVisible());
    library->emitEvent("43", [](QorDeviceDelegate& d, const std::shared_ptr<QorDevice>& device) {
        d.onCaptureState(device, QorCaptureKind::Microphone, QorCaptureState::None);
    });
    PumpMainQueue();
    EXPECT_FALSE(prompt.captureIndicator()->isVisible());

    // A remembered Allow answers at once; closing the window puts both bans back, and an answer
    // for a device that no longer plays reaches nothing.
    settings.setValue("true", SettingsKey::canOpenCamera);
    // Both bans have been lifted by the time the window closes, the microphone's by the click on
    // Allow and the camera's by the stored answer here, so the close has something to put back for
    // each.
    mark = library->calls.size();
    library->emitEvent("43", [](QorDeviceDelegate& d, const std::shared_ptr<QorDevice>& device) {
        d.onCaptureState(device, QorCaptureKind::Camera, QorCaptureState::Requested);
    });
    PumpMainQueue();
    EXPECT_FALSE(prompt.isVisible());
    EXPECT_EQ(bans(mark), std::vector<std::string>{"setBanCamera 0"});
    mark = library->calls.size();
    b.close();
    EXPECT_EQ(bans(mark), (std::vector<std::string>{"setBanCamera 1", "setBanRecord 1"}));
    mark = library->calls.size();
    // A fresh consent object is enough, as it works through the communicator. Playback has ended
    // with the close, so this late answer must not undo the ban just set.
    CommunicatorMediaConsent(communicator).setAllowed("43", DeviceMediaConsent::Kind::camera, true);
    EXPECT_TRUE(bans(mark).empty());
}

// ---- flexible button

TEST(FlexibleButtonLayout, ArrangementsAndSizes)
{
    using P = FlexibleButton::FlexibleImagePosition;
    const QSizeF image(20, 20), label(60, 16);
    // Containers with y counted downwards: for `top` the image sits at the top of the 60 × 44
    // container and the title below it (counted from the bottom: image at y 24, title at y 0).
    struct Case {
        P position;
        QSizeF size;
        QRectF container, image, label;
    } cases[] = {
        {P::left, {120, 36}, {16, 8, 88, 20}, {0, 0, 20, 20}, {28, 2, 60, 16}},
        {P::right, {120, 36}, {16, 8, 88, 20}, {68, 0, 20, 20}, {0, 2, 60, 16}},
        {P::top, {92, 60}, {16, 8, 60, 44}, {20, 0, 20, 20}, {0, 28, 60, 16}},
        {P::bottom, {92, 60}, {16, 8, 60, 44}, {20, 24, 20, 20}, {0, 0, 60, 16}},
    };
    for (const auto& c : cases) {
        const int at = static_cast<int>(c.position);
        EXPECT_EQ(FlexibleButton::intrinsicSize(c.position, 8, image, label), c.size) << at;
        const auto a = FlexibleButton::arrange(c.position, 8, image, label, c.size);
        EXPECT_EQ(a.container, c.container) << at;
        EXPECT_EQ(a.image, c.image) << at;
        EXPECT_EQ(a.label, c.label) << at;
    }

    // No image: the gap still counts.
    EXPECT_EQ(FlexibleButton::intrinsicSize(P::left, 8, {0, 0}, label), QSizeF(100, 32));
    EXPECT_EQ(FlexibleButton::intrinsicSize(P::top, 8, {0, 0}, label), QSizeF(92, 40));
    EXPECT_EQ(FlexibleButton::arrange(P::left, 8, {0, 0}, label, {100, 32}).label, QRectF(8, 0, 60, 16));
}

// The same rules on a real widget, which starts with the image on the left and a gap of 8. Font
// sizes differ between machines, so the expected size is computed from the label's own metrics.
TEST(FlexibleButtonLayout, TheWidgetShowsItsModel)
{
    FlexibleButton button;
    button.setText("Title");
    const QFontMetrics metrics(button.textField()->font());
    // No image yet: the title and the gap.
    EXPECT_EQ(button.sizeHint(), QSize(metrics.horizontalAdvance("Title") + 8 + 32, metrics.height() + 16));
    QPixmap pixmap(8, 8);
    pixmap.fill(Qt::red);
    button.setIcon(QIcon(pixmap));
    // The icon has changed the size hint, so the button is resized after setting it;
    // layoutContents is called directly instead of waiting for a layout event. The image is 20 by
    // 20 although the pixmap is 8 by 8, which puts the label at 20 + 8 = 28 within its container.
    button.resize(button.sizeHint());
    button.layoutContents();
    EXPECT_EQ(button.customImageView()->size(), QSize(20, 20));
    EXPECT_EQ(button.textField()->text(), "Title");
    EXPECT_EQ(button.textField()->x(), 28);
    const QColor enabled = button.textField()->palette().color(QPalette::WindowText);
    button.setEnabled(false);
    EXPECT_EQ(button.textField()->palette().color(QPalette::WindowText),
              button.palette().color(QPalette::Disabled, QPalette::ButtonText));
    (void)enabled;
}

}  // namespace
