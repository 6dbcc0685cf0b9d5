// The editor as a person sees it: the stub device window on a real X server (Xvfb) with the panel
// open, a move marker, two tap markers (one in conflict) and the direction popover, grabbed from
// the screen to a PNG that CI keeps. The picture is then checked where the layout puts things.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "KeyMappingConfigManager.h"
#include "KeyMappingEditor.h"
#include "KeyMappingStubWindow.h"
#include "keymapping_test_support.h"
#include "test_files.h"
#include "web_fakes.h"

namespace {

bool Near(const QColor& c, const QColor& want, int tolerance = 40)
{
    return std::abs(c.red() - want.red()) <= tolerance && std::abs(c.green() - want.green()) <= tolerance &&
           std::abs(c.blue() - want.blue()) <= tolerance;
}

std::string Describe(const QColor& c) { return c.name().toStdString(); }

TEST(KeyMappingScreenshot, PanelMarkersAndPopover)
{
    // The Chinese texts need a font that has them.
    ASSERT_FALSE(QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty())
        << "no CJK font: scripts/install-deps installs fonts-wqy-microhei";

    testsupport::ScopedLocalizer localizer;
    testsupport::TempDir dir;
    KeyMappingConfigManager::Environment environment;
    environment.root = (dir.path() / "keymapping").string();
    KeyMappingConfigManager manager(environment);
    testsupport::RecordingCommunicator device;
    KeyMappingStubWindow window(7, device, [] { return true; }, &manager);
    // The picture is black, like a video that has not started; the panel keeps the window's colour.
    QPalette black = window.mainView().palette();
    black.setColor(QPalette::Window, Qt::black);
    window.mainView().setPalette(black);
    window.mainView().setAutoFillBackground(true);
    window.resize(360, 640);
    window.move(20, 20);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    auto& vm = window.hooks().viewModel;
    KeyMappingItem pad(KeyMappingType::move, {0.5, 0.7});
    KeyMappingItem left(KeyMappingType::tap, {0.25, 0.3}), right(KeyMappingType::tap, {0.75, 0.3});
    left.windowsKey = 74;   // J
    right.windowsKey = 75;  // K
    vm.keyMappings = {pad, left, right};
    vm.statusText = [] { return std::string("键位冲突，再按一次清空原键位"); };
    KeyMappingEditor& editor = window.editor();
    editor.setKeyMappingPanelVisible(true);
    QTest::qWait(100);
    // The right-hand tap waits for the user to confirm taking J from the left one.
    vm.pendingKeyConflict = PendingKeyConflict{KeyMappingSlot{KeyMappingSlot::Tap{right.id()}},
                                               {CapturedKey{38, 74, "J"}},
                                               {KeyMappingSlot{KeyMappingSlot::Tap{left.id()}}}};
    editor.refreshKeyMappingPanel();
    editor.showKeyMappingEditPopover(pad, *editor.marker(pad.id()));
    QTest::qWait(300);

    const QSize content = window.mainView().size();
    ASSERT_EQ(content, QSize(360, 640));
    const QPoint origin = window.mapToGlobal(QPoint(0, 0));
    const QImage shot =
        window.screen()->grabWindow(0, origin.x(), origin.y(), window.width(), window.height()).toImage();
    const char* out = std::getenv("KEYMAPPING_SCREENSHOT");
    ASSERT_TRUE(out != nullptr) << "KEYMAPPING_SCREENSHOT names the PNG to write";
    std::filesystem::create_directories(std::filesystem::path(out).parent_path());
    ASSERT_TRUE(shot.save(out, "PNG")) << out;

    // The window is the picture and the 280 of the panel.
    EXPECT_EQ(shot.width(), content.width() + 280);
    EXPECT_EQ(shot.height(), content.height());
    // The panel owns the right-hand 280: the picture's black ends where it starts.
    const int panelLeft = window.keyMappingPanel().mapTo(&window, QPoint(0, 0)).x();
    EXPECT_EQ(panelLeft, shot.width() - 280);
    EXPECT_TRUE(Near(shot.pixelColor(panelLeft - 1, 630), Qt::black)) << Describe(shot.pixelColor(panelLeft - 1, 630));
    EXPECT_FALSE(Near(shot.pixelColor(panelLeft + 1, 630), Qt::black)) << Describe(shot.pixelColor(panelLeft + 1, 630));
    EXPECT_TRUE(editor.keyMappingPresetPopup->isVisible());
    EXPECT_GE(editor.keyMappingPresetPopup->mapTo(&window, QPoint(0, 0)).x(), panelLeft);

    // Each capsule's top edge at its centre: 0.25 / 0.75 of 360 across, 0.3 of 640 down, 42 high;
    // the 2-point stroke sits 2 in from the edge.
    const auto stroke = [&](double x, double y) {
        const QPoint c(static_cast<int>(x * content.width()), static_cast<int>(y * content.height()));
        return shot.pixelColor(c.x(), c.y() - 21 + 2);
    };
    EXPECT_TRUE(Near(stroke(0.25, 0.3), keymapping::colors::systemBlue)) << Describe(stroke(0.25, 0.3));
    EXPECT_TRUE(Near(stroke(0.75, 0.3), keymapping::colors::systemRed)) << Describe(stroke(0.75, 0.3));
    // The joystick picture's blue hub at the pad's centre.
    const QColor hub = shot.pixelColor(static_cast<int>(0.5 * content.width()), static_cast<int>(0.7 * content.height()));
    EXPECT_TRUE(Near(hub, QColor(0x0a, 0x84, 0xff))) << Describe(hub);

    // The popover stands at the pad's right edge and shows its four keys.
    QFrame* popover = editor.keyMappingEditPopover;
    ASSERT_TRUE(popover);
    ASSERT_TRUE(popover->isVisible());
    const QPoint at = popover->mapToGlobal(QPoint(0, 0)) - origin;
    EXPECT_EQ(at.x(), 180 + 100);
    // Every key inside it.
    for (auto* key : popover->findChildren<QPushButton*>())
        EXPECT_TRUE(popover->rect().contains(key->geometry().translated(key->parentWidget()->mapTo(popover, QPoint(0, 0)))))
            << key->objectName().toStdString();
    const QColor inside = shot.pixelColor(at.x() + 4, at.y() + 4);
    EXPECT_TRUE(Near(inside, QColor(31, 31, 31), 12)) << Describe(inside);
    editor.closeKeyMappingEditPopover();
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    const int rc = RUN_ALL_TESTS();
    platform::MainExecutor::Shutdown();
    return rc;
}
