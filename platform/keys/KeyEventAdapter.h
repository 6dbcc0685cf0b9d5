#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "KeyEvent.h"

class QKeyEvent;
class QMouseEvent;
class QWheelEvent;

// The one place that knows X11 keyboards: the X key code less 8 is the evdev code, which a
// fixed table maps to desktop key codes. Modifier presses and releases become flagsChanged
// events whose flags come from the keys this adapter has seen held (per side, so releasing the
// left Shift while the right one is held still carries Shift).
//
// A held key is one press, repeats marked, and one release. X repeats a held key as release+press
// pairs unless the client asks for detectable auto-repeat, which the adapter does on the
// application's X connection when it is made: the server then repeats presses only. A press of a
// key the adapter already holds is a repeat (repeated modifier presses are dropped), and a release
// Qt marks as a repeat is dropped. One adapter per window; main thread only.
class KeyEventAdapter {
public:
    KeyEventAdapter();
    ~KeyEventAdapter();
    KeyEventAdapter(const KeyEventAdapter&) = delete;
    KeyEventAdapter& operator=(const KeyEventAdapter&) = delete;

    // None for events the key-mapping side never sees (auto-repeat releases, modifier repeats).
    std::optional<KeyEventInfo> adapt(const QKeyEvent& event);
    // Forget held keys and modifiers, e.g. when the window loses the keyboard.
    void reset();

    // The desktop key code of an evdev code: none when the table has no entry.
    static std::optional<uint16_t> macKeyCode(uint32_t evdevCode);
    // The table's code, or 0x200 + the evdev code.
    static uint16_t keyCodeForEvdev(uint32_t evdevCode);

private:
    uint64_t flags() const;
    std::string charactersOf(uint32_t xkbKeycode) const;

    std::set<uint32_t> heldModifiers_;
    std::set<uint32_t> heldKeys_;  // evdev codes of the other keys, Caps Lock included
    bool capsLockOn_ = false;
    struct Xkb;
    std::unique_ptr<Xkb> xkb_;
};

// Button numbers: 0 left, 1 right, 2 middle, 3 back, 4 forward.
std::optional<MouseEventInfo> adaptMouseEvent(const QMouseEvent& event, double windowHeight);
MouseEventInfo adaptWheelEvent(const QWheelEvent& event, double windowHeight);
