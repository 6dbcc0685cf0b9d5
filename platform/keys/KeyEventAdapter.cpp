/*
 * Turns Qt key, mouse and wheel events into the program's own event structs. For keys, adapt takes
 * the evdev code from the X key code and bases nearly everything on it: the desktop key code, the
 * modifier kind, the keypad and function flags, and the record of what is held. Only the text
 * lookup uses the X code unchanged. The held sets and the Caps Lock flag carry over between calls,
 * so key events must arrive in order, with reset called when releases may be missed. The mouse and
 * wheel functions keep no state.
 */
#include "KeyEventAdapter.h"

#include <array>
#include <utility>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <xkbcommon/xkbcommon.h>

#include "DetectableAutoRepeat.h"

namespace {

// evdev code (linux/input-event-codes.h) -> desktop key code.
constexpr std::pair<uint32_t, uint16_t> kEvdevToMac[] = {
    {1, 53},    // ESC
    {2, 18},    {3, 19},   {4, 20},   {5, 21},   {6, 23},   {7, 22},   {8, 26},   {9, 28},   {10, 25},
    {11, 29},   // 0
    {12, 27},   // MINUS
    {13, 24},   // EQUAL
    {14, 51},   // BACKSPACE
    {15, 48},   // TAB
    {16, 12},   {17, 13},  {18, 14},  {19, 15},  {20, 17},  {21, 16},  {22, 32},  {23, 34},  {24, 31},
    {25, 35},   // Q W E R T Y U I O P
    {26, 33},   // LEFTBRACE
    {27, 30},   // RIGHTBRACE
    {28, 36},   // ENTER
    {29, 59},   // LEFTCTRL
    {30, 0},    {31, 1},   {32, 2},   {33, 3},   {34, 5},   {35, 4},   {36, 38},  {37, 40},  {38, 37},
    {39, 41},   // SEMICOLON
    {40, 39},   // APOSTROPHE
    {41, 50},   // GRAVE
    {42, 56},   // LEFTSHIFT
    {43, 42},   // BACKSLASH
    {44, 6},    {45, 7},   {46, 8},   {47, 9},   {48, 11},  {49, 45},  {50, 46},  // Z X C V B N M
    {51, 43},   // COMMA
    {52, 47},   // DOT
    {53, 44},   // SLASH
    {54, 60},   // RIGHTSHIFT
    {55, 67},   // KPASTERISK
    {56, 58},   // LEFTALT
    {57, 49},   // SPACE
    {58, 57},   // CAPSLOCK
    {59, 122},  {60, 120}, {61, 99},  {62, 118}, {63, 96},  {64, 97},  {65, 98},  {66, 100}, {67, 101},
    {68, 109},  // F1 .. F10
    {69, 71},   // NUMLOCK (keypad clear)
    {71, 89},   {72, 91},  {73, 92},  // KP7 KP8 KP9
    {74, 78},   // KPMINUS
    {75, 86},   {76, 87},  {77, 88},  // KP4 KP5 KP6
    {78, 69},   // KPPLUS
    {79, 83},   {80, 84},  {81, 85},  {82, 82},  // KP1 KP2 KP3 KP0
    {83, 65},   // KPDOT
    {86, 10},   // 102ND
    {87, 103},  {88, 111},  // F11 F12
    {89, 94},   // RO
    {96, 76},   // KPENTER
    {97, 62},   // RIGHTCTRL
    {98, 75},   // KPSLASH
    {100, 61},  // RIGHTALT
    {102, 115}, // HOME
    {103, 126}, // UP
    {104, 116}, // PAGEUP
    {105, 123}, // LEFT
    {106, 124}, // RIGHT
    {107, 119}, // END
    {108, 125}, // DOWN
    {109, 121}, // PAGEDOWN
    {110, 114}, // INSERT (help)
    {111, 117}, // DELETE
    {113, 74},  {114, 73}, {115, 72},  // MUTE VOLUMEDOWN VOLUMEUP
    {117, 81},  // KPEQUAL
    {121, 95},  // KPCOMMA
    {124, 93},  // YEN
    {125, 55},  // LEFTMETA
    {126, 54},  // RIGHTMETA
    {127, 110}, // COMPOSE (menu)
    {183, 105}, {184, 107}, {185, 113}, {186, 106}, {187, 64}, {188, 79}, {189, 80}, {190, 90},  // F13 .. F20
};

// Left and right keys share one value here, so the held set stores evdev codes instead; otherwise
// releasing one Shift would forget the other.
enum class Modifier { none, shift, control, option, command, capsLock };

Modifier modifierOf(uint32_t evdev) {
    switch (evdev) {
    case 42: case 54: return Modifier::shift;
    case 29: case 97: return Modifier::control;
    case 56: case 100: return Modifier::option;
    case 125: case 126: return Modifier::command;
    case 58: return Modifier::capsLock;
    default: return Modifier::none;
    }
}

// The range 71 to 83 takes in keypad minus (74) and plus (78) between the digits; the keys outside
// it, such as Enter (96) and Num Lock (69), are named singly.
bool isKeypad(uint32_t evdev) {
    return (evdev >= 71 && evdev <= 83) || evdev == 55 || evdev == 96 || evdev == 98 || evdev == 117 ||
           evdev == 121 || evdev == 69;
}

// Besides F1 to F20, the range 102 to 111 counts the arrows, Home, End, Page Up, Page Down, Insert
// and Delete as function keys.
bool isFunctionKey(uint32_t evdev) {
    return (evdev >= 59 && evdev <= 68) || evdev == 87 || evdev == 88 || (evdev >= 102 && evdev <= 111) ||
           (evdev >= 183 && evdev <= 190);
}

}  // namespace

// Undoes keyCodeForEvdev for codes without a table entry: with the base at 0x200, evdev 240 became
// 752 and reads "Key 240" here. Codes below the base give none.
std::optional<std::string> unmappedKeyDisplayName(uint16_t keyCode) {
    if (keyCode < kUnmappedKeyCodeBase) return std::nullopt;
    return "Key " + std::to_string(keyCode - kUnmappedKeyCodeBase);
}

struct KeyEventAdapter::Xkb {
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;  // never fed modifiers: it answers "the key alone"
    // Any of the three may be null, since a failed step in the constructor leaves the later ones
    // unset.
    ~Xkb() {
        if (state) xkb_state_unref(state);
        if (keymap) xkb_keymap_unref(keymap);
        if (context) xkb_context_unref(context);
    }
};

// Each xkb object is made only if the one before it exists. A failure leaves state null, which
// costs only the characters; key codes and flags still work.
KeyEventAdapter::KeyEventAdapter() : xkb_(std::make_unique<Xkb>()) {
    useDetectableAutoRepeat();
    xkb_->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    // Null names select xkbcommon's default rules, model and layout, which XKB_DEFAULT_*
    // environment variables can override.
    if (xkb_->context) xkb_->keymap = xkb_keymap_new_from_names(xkb_->context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (xkb_->keymap) xkb_->state = xkb_state_new(xkb_->keymap);
}

// Defined here because unique_ptr needs the complete Xkb to delete it, and the header only
// declares that type.
KeyEventAdapter::~KeyEventAdapter() = default;

// Zero is a real result (evdev 30 maps to 0), so test whether the optional is set, not its value.
std::optional<uint16_t> KeyEventAdapter::macKeyCode(uint32_t evdevCode) {
    for (const auto& [evdev, mac] : kEvdevToMac)
        if (evdev == evdevCode) return mac;
    return std::nullopt;
}

uint16_t KeyEventAdapter::keyCodeForEvdev(uint32_t evdevCode) {
    if (auto mac = macKeyCode(evdevCode)) return *mac;
    // The mask keeps nine bits, so results stay within 0x200 to 0x3ff, above every code in the
    // table (the highest is 126).
    return static_cast<uint16_t>(kUnmappedKeyCodeBase + (evdevCode & 0x1ff));
}

// Rebuilt from the held keys on each call, while Caps Lock comes from its own toggle because the
// lock outlasts the key press.
uint64_t KeyEventAdapter::flags() const {
    uint64_t f = capsLockOn_ ? key_flags::capsLock : 0;
    for (uint32_t code : heldModifiers_) {
        switch (modifierOf(code)) {
        case Modifier::shift: f |= key_flags::shift; break;
        case Modifier::control: f |= key_flags::control; break;
        case Modifier::option: f |= key_flags::option; break;
        case Modifier::command: f |= key_flags::command; break;
        default: break;
        }
    }
    return f;
}

// Takes the X key code, not the evdev one, because xkb keymaps number keys that way.
std::string KeyEventAdapter::charactersOf(uint32_t xkbKeycode) const {
    if (!xkb_->state) return {};
    char buffer[16] = {};
    int n = xkb_state_key_get_utf8(xkb_->state, xkbKeycode, buffer, sizeof buffer);
    // The return value is the full length without the terminator, so 16 or more means the text was
    // cut, perhaps inside a UTF-8 sequence; it is dropped whole.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

std::optional<KeyEventInfo> KeyEventAdapter::adapt(const QKeyEvent& event) {
    const bool down = event.type() == QEvent::KeyPress;
    if (!down && event.type() != QEvent::KeyRelease) return std::nullopt;
    const uint32_t native = event.nativeScanCode();
    // Smaller codes have no evdev counterpart, and the unsigned subtraction below would wrap. For
    // example, X code 38 gives evdev 30, which becomes key code 0.
    if (native < 8) return std::nullopt;
    const uint32_t evdev = native - 8;
    // Without detectable auto-repeat X delivers a held key as release+press pairs, which Qt
    // marks when it sees them together; only the presses count, marked as repeats.
    if (event.isAutoRepeat() && !down) return std::nullopt;

    KeyEventInfo info;
    info.keyCode = keyCodeForEvdev(evdev);
    const Modifier modifier = modifierOf(evdev);
    if (modifier != Modifier::none) {
        if (event.isAutoRepeat()) return std::nullopt;
        if (modifier == Modifier::capsLock) {
            // The lock changes on the first press only.
            if (!down) {
                heldKeys_.erase(evdev);
                return std::nullopt;
            }
            // A failed insert means the key is still down, so the lock must not toggle again until
            // the release above has erased it.
            if (!heldKeys_.insert(evdev).second) return std::nullopt;
            capsLockOn_ = !capsLockOn_;
        } else if (down) {
            if (heldModifiers_.count(evdev)) return std::nullopt;
            heldModifiers_.insert(evdev);
        } else {
            heldModifiers_.erase(evdev);
        }
        // The held set is updated before flags() runs, so a press already carries its own flag and
        // a release no longer does, unless the key on the other side is held.
        info.type = KeyEventInfo::Type::flagsChanged;
        info.modifierFlags = flags();
        return info;
    }
    info.type = down ? KeyEventInfo::Type::keyDown : KeyEventInfo::Type::keyUp;
    // insert reports false for a key already held, which catches repeats that Qt does not mark.
    if (down) info.isARepeat = !heldKeys_.insert(evdev).second || event.isAutoRepeat();
    else heldKeys_.erase(evdev);
    info.modifierFlags = flags();
    // These two flags describe this key alone, so they are added to the event and never stored.
    if (isKeypad(evdev)) info.modifierFlags |= key_flags::numericPad;
    if (isFunctionKey(evdev)) info.modifierFlags |= key_flags::function;
    info.charactersIgnoringModifiers = charactersOf(native);
    return info;
}

// The Caps Lock state stays, since a lock does not depend on a held key. No flagsChanged event is
// produced for the forgotten modifiers.
void KeyEventAdapter::reset() {
    heldModifiers_.clear();
    heldKeys_.clear();
}

std::optional<MouseEventInfo> adaptMouseEvent(const QMouseEvent& event, double windowHeight) {
    MouseEventInfo info;
    const QPointF p = event.position();
    info.locationX = p.x();
    // Qt measures y downwards from the top, the result upwards from the bottom: in a window 600
    // high, y 20 becomes 580.
    info.locationY = windowHeight - p.y();
    int number = 0;
    switch (event.button()) {
    case Qt::LeftButton: number = 0; break;
    case Qt::RightButton: number = 1; break;
    case Qt::MiddleButton: number = 2; break;
    case Qt::BackButton: number = 3; break;
    case Qt::ForwardButton: number = 4; break;
    default: number = 5; break;
    }
    using T = MouseEventInfo::Type;
    switch (event.type()) {
    case QEvent::MouseButtonPress:
    // A widget receives the second press of a double-click as this type, so it must count as a
    // press to pair with its release.
    case QEvent::MouseButtonDblClick:
        info.type = number == 0 ? T::leftMouseDown : number == 1 ? T::rightMouseDown : T::otherMouseDown;
        break;
    case QEvent::MouseButtonRelease:
        info.type = number == 0 ? T::leftMouseUp : number == 1 ? T::rightMouseUp : T::otherMouseUp;
        break;
    case QEvent::MouseMove:
        // A move has no button of its own, so the switch above left 5 here. The drag type comes
        // from the held buttons, left before right before the others.
        number = 0;
        if (event.buttons() & Qt::LeftButton) info.type = T::leftMouseDragged;
        else if (event.buttons() & Qt::RightButton) info.type = T::rightMouseDragged;
        else if (event.buttons() != Qt::NoButton) info.type = T::otherMouseDragged;
        else info.type = T::mouseMoved;
        break;
    default: return std::nullopt;
    }
    info.buttonNumber = number;
    return info;
}

MouseEventInfo adaptWheelEvent(const QWheelEvent& event, double windowHeight) {
    MouseEventInfo info;
    info.type = MouseEventInfo::Type::scrollWheel;
    info.locationX = event.position().x();
    info.locationY = windowHeight - event.position().y();
    // Qt gives eighths of a degree, so one notch of a common wheel is 120.
    info.scrollingDeltaY = event.angleDelta().y();
    info.isDirectionInvertedFromDevice = event.inverted();
    return info;
}
