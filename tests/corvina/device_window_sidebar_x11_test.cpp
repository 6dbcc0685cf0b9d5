// The device window's sidebar and toolbar as a user sees them under openbox on the test's own
// Xvfb: xdotool clicks and types through the X server, the screen is read back with ImageMagick's
// import and the window manager's state with xprop. Texts are read through the accessibility
// interface (what a screen reader gets), since a tooltip's text never reaches the X server.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QToolButton>
#include <QWindow>

#include <fstream>

#include "CloudPhoneConnectionOverlay.h"
#include "CloudPhoneControlButton.h"
#include "CloudPhonePlayerView.h"
#include "DeviceWindowToolbar.h"
#include "KeyMappingConfigManager.h"
#include "KeyMappingEditor.h"
#include "LanguageManager.h"
#include "NotificationNames.h"
#include "keymapping_test_support.h"
#include "openbox_fixture.h"

namespace {

using ID = CloudPhoneSidebar::ControlButtonID;
using testsupport::RunTool;
using testsupport::WaitFor;

QString AccessibleName(QWidget* widget)
{
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Name) : QString();
}

// How far a colour is from another, channel by channel.
int Distance(QColor a, QColor b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

class DeviceWindowSidebarX11Test : public testsupport::OpenboxFixture {
public:
    DeviceWindowSidebarX11Test() { manager = testsupport::MakeKeyMappingManager(dir.path()); }
    ~DeviceWindowSidebarX11Test() override
    {
        windowList.clear();
        PumpMainQueue();
        language = nullptr;
    }

    // The shown, active device window of device 42, playing.
    AspectRatioWindowController* openActive()
    {
        addDevice("42");
        auto s = services();
        s.clock = makeSteadyDeviceWindowClock();
        s.makeKeyMapping = AspectRatioWindowController::runtimeKeyMapping(manager.get());
        windowList.push_back(std::make_unique<AspectRatioWindowController>(
            42, "Phone 42", std::make_shared<CloudPhoneMediaController>(communicator), s));
        auto* w = windowList.back().get();
        w->show();
        if (!WaitFor([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }, 15000)) return nullptr;
        if (!RunTool("xdotool", {"windowactivate", "--sync", QString::number(w->winId())})) return nullptr;
        if (!WaitFor([&] { return w->isActiveWindow() && activeWindows.activeDeviceID() == 42; })) return nullptr;
        if (!communicator->playerView("42") || library->videoViews.empty()) return nullptr;
        QImage frame(9, 16, QImage::Format_RGB32);
        frame.fill(Qt::darkGray);
        library->videoViews.back()->showFrame(frame);
        if (!WaitFor([&] { return !w->cloudPhoneConnectionOverlay()->isVisible(); })) return nullptr;
        return w;
    }
    static QPoint centre(QWidget* widget) { return widget->mapToGlobal(widget->rect().center()); }
    static bool click(QWidget* widget)
    {
        const QPoint p = centre(widget);
        // Without --sync, which waits for ever when the pointer is already there; X keeps the order.
        return RunTool("xdotool", {"mousemove", QString::number(p.x()), QString::number(p.y()), "click", "1"});
    }
    // The pointer off the sidebar and the toolbar (no hover square), and the screen once the
    // window has painted what it was told.
    QImage screenAfterPaint(AspectRatioWindowController* w)
    {
        RunTool("xdotool", {"mousemove", "5", "1000"});
        WaitFor([] { return false; }, 100);
        w->repaint();
        QApplication::processEvents();
        return screenshot();
    }
    static QImage part(const QImage& screen, QWidget* widget, QRect inWidget)
    {
        return screen.copy(QRect(widget->mapToGlobal(inWidget.topLeft()), inWidget.size()));
    }
    static int pixelsNear(const QImage& image, QColor colour, int tolerance)
    {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) n += Distance(image.pixelColor(x, y), colour) <= tolerance;
        return n;
    }
    // The largest difference of a pixel from the button's own background (its corner).
    static int contrast(const QImage& image)
    {
        const QColor ground = image.pixelColor(0, 0);
        int most = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) most = std::max(most, Distance(image.pixelColor(x, y), ground));
        return most;
    }
    std::string netWmState(AspectRatioWindowController* w)
    {
        QByteArray out;
        RunTool("xprop", {"-id", QString::number(w->winId()), "_NET_WM_STATE"}, &out);
        return out.toStdString();
    }

    testsupport::ScopedLocalizer localizer;
    std::unique_ptr<KeyMappingConfigManager> manager;
    std::unique_ptr<LanguageManager> languages;
};

TEST_F(DeviceWindowSidebarX11Test, TheSidebarShowsTheLanguageTheRoundTripAndWhatEachButtonCanDo)
{
    ASSERT_TRUE(wmReady) << "openbox did not start";
    languages = std::make_unique<LanguageManager>(
        defaults, [] { return std::vector<std::string>{"zh-Hans"}; }, LanguageManager::loadResourceTable, center);
    languages->setCurrentLanguage(LanguageManager::Language::simplifiedChinese);
    language = languages.get();
    auto* w = openActive();
    ASSERT_NE(w, nullptr);
    CloudPhoneSidebar& bar = w->sidebar();

    // A new language relabels every button, the "more" button and the pin at once.
    EXPECT_EQ(AccessibleName(bar.button(ID::volumeUp)).toStdString(), "音量high");
    languages->setCurrentLanguage(LanguageManager::Language::english);
    const std::vector<std::pair<ID, std::string>> english = {
        {ID::back, "Back"},         {ID::home, "Home"},       {ID::volumeUp, "Volume up"}, {ID::volumeDown, "Volume down"},
        {ID::rotation, "Rotate"},   {ID::snapshot, "Screenshot"}, {ID::keyboardMapping, "Keys"}, {ID::quality, "Quality"},
    };
    for (const auto& [id, text] : english) {
        SCOPED_TRACE(CloudPhoneSidebar::rawValue(id));
        EXPECT_EQ(AccessibleName(bar.button(id)).toStdString(), text);
        if (id != ID::quality) {
            EXPECT_EQ(bar.button(id)->toolTip().toStdString(), text);
        }
    }
    EXPECT_EQ(AccessibleName(bar.overflowButton()).toStdString(), "More");
    EXPECT_EQ(bar.overflowButton()->toolTip().toStdString(), "More");
    EXPECT_EQ(w->toolbar().pinButton()->toolTip().toStdString(), "Keep window on top");
    languages->setCurrentLanguage(LanguageManager::Language::simplifiedChinese);
    EXPECT_EQ(AccessibleName(bar.button(ID::back)).toStdString(), "返回");
    EXPECT_EQ(AccessibleName(bar.overflowButton()).toStdString(), "更多功能");

    // The ping's icon takes the colour of the round trip, as its figure does.
    CloudPhoneControlButton* ping = bar.button(ID::ping);
    const QRect icon((ping->width() - 20) / 2, (ping->height() - 32) / 2, 20, 20);
    for (const auto& [rtt, hex] : std::vector<std::pair<int, const char*>>{{50, "#37C98C"}, {250, "#FE9800"}, {650, "#FE3D00"}}) {
        SCOPED_TRACE(rtt);
        w->streamHandler()->didUpdateNetworkStatus("42", {{"rtt", rtt}});
        const QImage shot = part(screenAfterPaint(w), ping, icon);
        EXPECT_GE(pixelsNear(shot, QColor(hex), 40), 20) << "icon not tinted " << hex;
        for (const char* other : {"#37C98C", "#FE9800", "#FE3D00"}) {
            if (std::string(other) != hex) {
                EXPECT_LT(pixelsNear(shot, QColor(other), 40), 3) << other;
            }
        }
    }

    // Outside standby the quality button does nothing: it is drawn faded and its tooltip does
    // not offer a choice; in standby it is drawn in full and offers one.
    CloudPhoneControlButton* quality = bar.button(ID::quality);
    ASSERT_FALSE(quality->isEnabled());
    const int faded = contrast(part(screenAfterPaint(w), quality, quality->rect()));
    const std::string shown = " (" + w->currentQuality() + ")";
    EXPECT_EQ(quality->toolTip().toStdString(), "清晰度" + shown + "\n待机模式下可切换清晰度");
    settings.setValue(std::string("on"), SettingsKey::standbyMode);
    center.post(NotificationNames::kStandbyMode, {{"type", "standby-mode"}, {"data", "on"}});
    ASSERT_TRUE(quality->isEnabled());
    const int full = contrast(part(screenAfterPaint(w), quality, quality->rect()));
    EXPECT_EQ(quality->toolTip().toStdString(), "选择清晰度" + shown);
    EXPECT_GT(full, 60);
    EXPECT_LT(faded * 10, full * 6) << "faded " << faded << " full " << full;
}

TEST_F(DeviceWindowSidebarX11Test, ThePinAndTheKeysButtonShowTheRealState)
{
    ASSERT_TRUE(wmReady) << "openbox did not start";
    auto* w = openActive();
    ASSERT_NE(w, nullptr);
    QWidget* pin = w->toolbar().pinButton();
    CloudPhoneControlButton* keys = w->sidebar().button(ID::keyboardMapping);
    QImage screen = screenAfterPaint(w);
    const QImage pinBefore = part(screen, pin, pin->rect());
    const QImage keysBefore = part(screen, keys, keys->rect());

    // Another device is the active one: the window refuses both clicks, and neither button
    // looks pressed.
    activeWindows.setActiveDevice(7);
    ASSERT_TRUE(click(pin));
    ASSERT_TRUE(click(keys));
    screen = screenAfterPaint(w);
    EXPECT_EQ(part(screen, pin, pin->rect()), pinBefore);
    EXPECT_EQ(part(screen, keys, keys->rect()), keysBefore);
    EXPECT_EQ(netWmState(w).find("_NET_WM_STATE_ABOVE"), std::string::npos);
    EXPECT_FALSE(w->isKeyMappingPanelVisible());

    // Its own device again: the pin pins (the window manager keeps it above) and shows it; the
    // keys button opens the panel and shows it open, then closes it and shows it closed.
    activeWindows.setActiveDevice(42);
    ASSERT_TRUE(click(pin));
    ASSERT_TRUE(WaitFor([&] { return netWmState(w).find("_NET_WM_STATE_ABOVE") != std::string::npos; }));
    ASSERT_TRUE(click(keys));
    ASSERT_TRUE(WaitFor([&] { return w->isKeyMappingPanelVisible(); }));
    screen = screenAfterPaint(w);
    EXPECT_NE(part(screen, pin, pin->rect()), pinBefore);
    const QImage keysOpen = part(screen, keys, keys->rect());
    const QColor onWindow = keysOpen.pixelColor(keys->width() / 2, 5);
    EXPECT_GE(Distance(onWindow, keysBefore.pixelColor(keys->width() / 2, 5)), 20) << "no checked square";
    EXPECT_GT(onWindow.blue(), onWindow.red() + 10);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(keys);
    ASSERT_NE(face, nullptr);
    EXPECT_TRUE(face->state().checked);
    ASSERT_TRUE(click(keys));
    ASSERT_TRUE(WaitFor([&] { return !w->isKeyMappingPanelVisible(); }));
    EXPECT_EQ(part(screenAfterPaint(w), keys, keys->rect()), keysBefore);
    EXPECT_FALSE(face->state().checked);
}

TEST_F(DeviceWindowSidebarX11Test, WithoutAPlanPackageTheUsersOwnPlansForTheGameAreOfferedAndApplied)
{
    ASSERT_TRUE(wmReady) << "openbox did not start";
    auto* w = openActive();
    ASSERT_NE(w, nullptr);
    handle("42")->texts["getActiveAppPackage"] = "game.one";
    CloudPhoneControlButton* keys = w->sidebar().button(ID::keyboardMapping);
    const auto statusText = [&] {
        auto* label = w->findChild<QLabel*>("KeyMappingStatusLabel");
        return label ? label->text().toStdString() : std::string();
    };

    // No package and no plan of the user's: the failure, in one language.
    ASSERT_TRUE(click(keys));
    ASSERT_TRUE(WaitFor([&] { return statusText().find("失败") != std::string::npos; }, 10000)) << statusText();
    std::string line = statusText();
    line.erase(line.find("package_configs_1005.rcc"), std::string("package_configs_1005.rcc").size());
    EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }), 0)
        << statusText();
    ASSERT_TRUE(click(keys));
    ASSERT_TRUE(WaitFor([&] { return !w->isKeyMappingPanelVisible(); }));

    // The user's plan for the game (key B taps at x 0.25, y 0.75) is offered and applied.
    {
        std::filesystem::create_directories(dir.path() / "keymapping/custom");
        std::ofstream plan(dir.path() / "keymapping/custom/game.one_Mine.kmp");
        plan << R"({"keyboardMappings":[{"class":"ClassKeyboardPoint","data":{"key":66,"point":{"x":2500,"y":7500}}}]})";
    }
    ASSERT_TRUE(click(keys));
    ASSERT_TRUE(WaitFor([&] {
        auto* editor = w->keyMappingEditor();
        return editor && editor->keyMappingPresetPopup && editor->keyMappingPresetPopup->currentText() == "Mine（自定义）";
    }, 10000)) << statusText();
    EXPECT_TRUE(w->keyMappingEditor()->keyMappingPresetPopup->isEnabled());
    ASSERT_TRUE(click(keys));
    ASSERT_TRUE(WaitFor([&] { return !w->isKeyMappingPanelVisible(); }));
    const std::size_t from = library->calls.size();
    ASSERT_TRUE(RunTool("xdotool", {"key", "b"}));
    std::vector<std::string> touches;
    ASSERT_TRUE(WaitFor([&] {
        touches.clear();
        for (const auto& l : callsSince(from))
            if (l.find("touch") != std::string::npos) touches.push_back(l);
        return touches.size() >= 3;
    }));
    EXPECT_TRUE(testsupport::TouchLinesNear(touches, {"touchBegin", "touchMove 0:0.25,0.75", "touchEnd"}));
}

}  // namespace
