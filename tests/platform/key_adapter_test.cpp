#include <gtest/gtest.h>

#include <cstdlib>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QWheelEvent>

#include "KeyEventAdapter.h"

namespace {

using Type = KeyEventInfo::Type;

QKeyEvent press(uint32_t evdev, bool repeat = false) {
    return QKeyEvent(QEvent::KeyPress, 0, Qt::NoModifier, evdev + 8, 0, 0, QString(), repeat);
}
QKeyEvent release(uint32_t evdev, bool repeat = false) {
    return QKeyEvent(QEvent::KeyRelease, 0, Qt::NoModifier, evdev + 8, 0, 0, QString(), repeat);
}

struct Step {
    bool down;
    uint32_t evdev;
    bool repeat;
    bool delivered;
    Type type;
    uint16_t keyCode;
    uint64_t flags;
    bool isARepeat;
};

constexpr uint64_t kShift = key_flags::shift, kCtrl = key_flags::control, kAlt = key_flags::option,
                   kCmd = key_flags::command, kCaps = key_flags::capsLock, kPad = key_flags::numericPad,
                   kFn = key_flags::function;

// Each row runs on the same adapter, so held modifiers carry from row to row.
TEST(KeyEventAdapterTest, ScriptedKeysGiveDesktopCodesAndFlags) {
    const Step steps[] = {
        {true, 42, false, true, Type::flagsChanged, 56, kShift, false},        // left Shift
        {true, 54, false, true, Type::flagsChanged, 60, kShift, false},        // right Shift
        {false, 42, false, true, Type::flagsChanged, 56, kShift, false},       // left up, right held
        {true, 30, false, true, Type::keyDown, 0, kShift, false},              // A with Shift
        {false, 30, false, true, Type::keyUp, 0, kShift, false},
        {false, 54, false, true, Type::flagsChanged, 60, 0, false},            // Shift gone
        {true, 29, false, true, Type::flagsChanged, 59, kCtrl, false},         // left Control
        {true, 97, false, true, Type::flagsChanged, 62, kCtrl, false},         // right Control
        {false, 29, false, true, Type::flagsChanged, 59, kCtrl, false},
        {false, 97, false, true, Type::flagsChanged, 62, 0, false},
        {true, 56, false, true, Type::flagsChanged, 58, kAlt, false},          // left Alt
        {true, 100, false, true, Type::flagsChanged, 61, kAlt, false},         // right Alt
        {false, 56, false, true, Type::flagsChanged, 58, kAlt, false},
        {false, 100, false, true, Type::flagsChanged, 61, 0, false},
        {true, 125, false, true, Type::flagsChanged, 55, kCmd, false},         // Super as Command
        {true, 125, true, false, Type::flagsChanged, 0, 0, false},             // modifier repeat dropped
        {true, 126, false, true, Type::flagsChanged, 54, kCmd, false},
        {false, 125, false, true, Type::flagsChanged, 55, kCmd, false},
        {false, 126, false, true, Type::flagsChanged, 54, 0, false},
        {true, 58, false, true, Type::flagsChanged, 57, kCaps, false},         // Caps Lock on
        {false, 58, false, false, Type::flagsChanged, 0, 0, false},
        {true, 17, false, true, Type::keyDown, 13, kCaps, false},              // W under the lock
        {false, 17, false, true, Type::keyUp, 13, kCaps, false},
        {true, 58, false, true, Type::flagsChanged, 57, 0, false},             // Caps Lock off
        {false, 58, false, false, Type::flagsChanged, 0, 0, false},
        {true, 79, false, true, Type::keyDown, 83, kPad, false},               // keypad 1
        {true, 96, false, true, Type::keyDown, 76, kPad, false},               // keypad Enter
        {true, 59, false, true, Type::keyDown, 122, kFn, false},               // F1
        {true, 88, false, true, Type::keyDown, 111, kFn, false},               // F12
        {true, 32, false, true, Type::keyDown, 2, 0, false},                   // D
        {false, 32, true, false, Type::keyUp, 0, 0, false},                    // X's repeat release
        {true, 32, true, true, Type::keyDown, 2, 0, true},                     // repeated press
        {false, 32, false, true, Type::keyUp, 2, 0, false},
        // Detectable auto-repeat: a held key repeats as presses alone, which Qt does not mark.
        {true, 17, false, true, Type::keyDown, 13, 0, false},                  // W
        {true, 17, false, true, Type::keyDown, 13, 0, true},
        {true, 17, false, true, Type::keyDown, 13, 0, true},
        {false, 17, false, true, Type::keyUp, 13, 0, false},
        {true, 17, false, true, Type::keyDown, 13, 0, false},                  // W pressed anew
        {false, 17, false, true, Type::keyUp, 13, 0, false},
        {true, 42, false, true, Type::flagsChanged, 56, kShift, false},        // Shift held...
        {true, 42, false, false, Type::flagsChanged, 0, 0, false},             // ...repeats: dropped
        {false, 42, false, true, Type::flagsChanged, 56, 0, false},
        {true, 58, false, true, Type::flagsChanged, 57, kCaps, false},         // Caps Lock on, held
        {true, 58, false, false, Type::flagsChanged, 0, 0, false},             // repeat: no toggle
        {false, 58, false, false, Type::flagsChanged, 0, 0, false},
        {true, 58, false, true, Type::flagsChanged, 57, 0, false},             // Caps Lock off
        {false, 58, false, false, Type::flagsChanged, 0, 0, false},
        {true, 103, false, true, Type::keyDown, 126, kFn, false},              // Up arrow
        {true, 191, false, true, Type::keyDown, 0x200 + 191, 0, false},        // F21: no desktop code
    };
    KeyEventAdapter adapter;
    int row = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(row++);
        QKeyEvent event = s.down ? press(s.evdev, s.repeat) : release(s.evdev, s.repeat);
        auto info = adapter.adapt(event);
        ASSERT_EQ(info.has_value(), s.delivered);
        if (!info) continue;
        EXPECT_EQ(info->type, s.type);
        EXPECT_EQ(info->keyCode, s.keyCode);
        EXPECT_EQ(info->modifierFlags, s.flags);
        EXPECT_EQ(info->isARepeat, s.isARepeat);
    }
}

TEST(KeyEventAdapterTest, CharactersIgnoreModifiersAndUnmappedKeysAreNamed) {
    KeyEventAdapter adapter;
    QKeyEvent shift = press(42);
    adapter.adapt(shift);
    QKeyEvent a = press(30);
    auto info = adapter.adapt(a);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->charactersIgnoringModifiers, "a");
    QKeyEvent one = press(2);
    EXPECT_EQ(adapter.adapt(one)->charactersIgnoringModifiers, "1");
    EXPECT_FALSE(adapter.adapt(shift));  // a second Shift press while it is held: a repeat

    EXPECT_EQ(unmappedKeyDisplayName(0x200 + 191), "Key 191");
    EXPECT_EQ(unmappedKeyDisplayName(126), std::nullopt);
    adapter.reset();
    QKeyEvent b = press(48);
    EXPECT_EQ(adapter.adapt(b)->modifierFlags, 0u);
}

TEST(KeyEventAdapterTest, WheelKeepsAngleAndInversion) {
    QWheelEvent wheel(QPointF(10, 30), QPointF(10, 30), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, true);
    MouseEventInfo info = adaptWheelEvent(wheel, 100);
    EXPECT_EQ(info.type, MouseEventInfo::Type::scrollWheel);
    EXPECT_EQ(info.scrollingDeltaY, 120);
    EXPECT_TRUE(info.isDirectionInvertedFromDevice);
    EXPECT_EQ(info.locationY, 70);  // from the bottom edge
}

}  // namespace

// Wheel events need the application's pointing device, which only a GUI application owns.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
