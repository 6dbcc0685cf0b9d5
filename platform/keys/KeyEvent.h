#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A key event in the terms the key tables use: the desktop's virtual key codes and modifier flag
// bits, whatever keyboard and X server produced it.
struct KeyEventInfo {
    enum class Type : int { keyDown = 10, keyUp = 11, flagsChanged = 12 };
    Type type = Type::keyDown;
    uint16_t keyCode = 0;
    std::string charactersIgnoringModifiers;
    uint64_t modifierFlags = 0;
    bool isARepeat = false;
};

namespace key_flags {
inline constexpr uint64_t capsLock = 0x10000;
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;
inline constexpr uint64_t option = 0x80000;
inline constexpr uint64_t command = 0x100000;
inline constexpr uint64_t numericPad = 0x200000;
inline constexpr uint64_t function = 0x800000;
}  // namespace key_flags

// A mouse event of the window: location in window points from the bottom-left corner, deltas of
// a motion with y positive downwards, a wheel step in scrollingDeltaY.
struct MouseEventInfo {
    enum class Type : int {
        leftMouseDown = 1, leftMouseUp = 2, rightMouseDown = 3, rightMouseUp = 4, mouseMoved = 5,
        leftMouseDragged = 6, rightMouseDragged = 7, mouseEntered = 8, scrollWheel = 22,
        otherMouseDown = 25, otherMouseUp = 26, otherMouseDragged = 27, other = 0
    };
    Type type = Type::other;
    int buttonNumber = 0;
    double locationX = 0;
    double locationY = 0;
    double deltaX = 0;
    double deltaY = 0;
    double scrollingDeltaY = 0;
    bool isDirectionInvertedFromDevice = false;
};

// Keys that have no desktop key code get codes from here on: 0x200 + the evdev code.
inline constexpr uint16_t kUnmappedKeyCodeBase = 0x200;
// "Key N" for such a code, none for any other.
std::optional<std::string> unmappedKeyDisplayName(uint16_t keyCode);
