/*
 * Plays scripted key events into a KeyMappingViewModel and compares the text form of each answer
 * with an expected string. The event builders make the input, run passes an event to the handler
 * for its type, and describe adds the matched mapping, so a script reads as a table of events and
 * results. Rows of a script share one view model, so keys held in one row affect the rows after
 * it. The last tests check the trace line and the translation of key codes without a script.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "KeyMappingViewModel.h"
#include "keymapping_test_support.h"

namespace {

using T = KeyEventInfo::Type;
constexpr uint64_t kShiftFlag = key_flags::shift, kCtrlFlag = key_flags::control;

// Key events carry flags 0 here, even while a modifier is down. A script therefore has to send a
// flags row first; the view model must remember Shift from it to match Shift+A.
KeyEventInfo down(uint16_t code, std::string chars = "") { return {T::keyDown, code, std::move(chars), 0, false}; }
KeyEventInfo up(uint16_t code, std::string chars = "") { return {T::keyUp, code, std::move(chars), 0, false}; }
// The flags value is the modifier state after the change, so flags(56, 0) lets Shift go and
// flags(56, kShiftFlag) presses it.
KeyEventInfo flags(uint16_t code, uint64_t f) { return {T::flagsChanged, code, "", f, false}; }

KeyMappingItem tap(const std::string& name, std::optional<int64_t> w, std::optional<int64_t> second = std::nullopt,
                   std::optional<uint16_t> keyCode = std::nullopt)
{
    KeyMappingItem item(KeyMappingType::tap, {0.5, 0.5});
    item.keyDisplayName = name;
    item.windowsKey = w;
    item.secondWindowsKey = second;
    item.keyCode = keyCode;
    return item;
}

// One scripted event and the result it must give: the kind's name and the mapping's display name
// (plus the direction for a move binding).
struct Row {
    KeyEventInfo event;
    std::string expected;
};

// The leading space lets run append the result directly to the kind's name: no match leaves
// "none", while a move binding gives "matched pad/up".
std::string describe(const std::optional<KeyMappingMatch>& m)
{
    if (!m) return "";
    std::string s = " " + m->mapping.keyDisplayName;
    if (m->direction) s += "/" + std::string(rawValue(*m->direction));
    return s;
}

// The name arrays are indexed by the numeric value of each result's kind, so they must follow the
// declaration order of those enums. The orders differ: 0 reads "none" for a key down but "matched"
// for a key up. A new kind needs a new name here, or the index runs past the array.
std::string run(KeyMappingViewModel& vm, const KeyEventInfo& e)
{
    switch (e.type) {
    case T::keyDown: {
        auto r = vm.handleKeyDown(e);
        const char* k[] = {"none", "matched", "captured"};
        return k[static_cast<int>(r.kind)] + describe(r.match);
    }
    case T::keyUp: {
        auto r = vm.handleKeyUp(e);
        const char* k[] = {"matched", "none", "captured"};
        return k[static_cast<int>(r.kind)] + describe(r.match);
    }
    case T::flagsChanged: {
        auto r = vm.handleModifierChange(e);
        const char* k[] = {"pressed", "tapped", "released", "none"};
        return k[static_cast<int>(r.kind)] + describe(r.match);
    }
    }
    return "?";
}

// EXPECT_EQ lets the script go on after a mismatch, so later rows may fail only because the state
// has already diverged. Look at the lowest row number first.
void script(KeyMappingViewModel& vm, const std::vector<Row>& rows)
{
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(run(vm, rows[i].event), rows[i].expected);
    }
}

class KeyMatchingTest : public ::testing::Test {
protected:
    // Declared before vm, so it is constructed first and still exists while the view model is
    // destroyed.
    testsupport::ScopedLocalizer localizer;
    KeyMappingViewModel vm;
};

TEST_F(KeyMatchingTest, ShiftAloneAndShiftPlusADeferTheModifier)
{
    vm.appliedKeyMappings = {tap("Shift", 16), tap("Shift+A", 16, 65)};
    script(vm, {
        {flags(56, kShiftFlag), "none"},              // deferred: Shift starts a combination
        {down(0, "a"), "matched Shift+A"},
        {up(0, "a"), "matched Shift+A"},               // released while both held
        {flags(56, 0), "none"},                        // used by the combination: no tap
        {flags(56, kShiftFlag), "none"},
        {flags(56, 0), "tapped Shift"},                // alone: a tap on release
        {down(0, "a"), "none"},                        // A alone is bound to nothing
        {flags(60, kShiftFlag), "pressed Shift+A"},    // combination from either key (right Shift)
        {up(0, "a"), "matched Shift+A"},
        {flags(60, 0), "released Shift"},             // never deferred: its single binding releases (no timer runs)
    });
    // The script ends with both keys up, so an entry left in either container would be a key stuck
    // as held.
    EXPECT_TRUE(vm.currentlyPressedKeys.empty());
    EXPECT_TRUE(vm.deferredModifierKeys.empty());
}

// No combination uses Control here, so there is nothing to wait for: the press is reported at
// once, and the release only when the flag clears.
TEST_F(KeyMatchingTest, ModifierWithoutCombinationPressesAndReleases)
{
    vm.appliedKeyMappings = {tap("Ctrl", 17)};
    script(vm, {
        {flags(59, kCtrlFlag), "pressed Ctrl"},
        {flags(62, kCtrlFlag), "pressed Ctrl"},   // right Control shares the entry
        {flags(59, kCtrlFlag), "pressed Ctrl"},   // left released, right held: flags still carry it
        {flags(62, 0), "released Ctrl"},
        {flags(57, key_flags::capsLock), "none"},  // Caps Lock never matches
        {flags(57, 0), "none"},
    });
}

TEST_F(KeyMatchingTest, ListOrderDirectionOrderAndKeysWithoutWindowsCode)
{
    KeyMappingItem move(KeyMappingType::move, {0.2, 0.8});
    move.keyDisplayName = "pad";
    // W/A/S/D by default; bind up and left both to Q: up comes first.
    move.directionBindings[KeyMappingDirection::left] = {std::nullopt, 81, std::nullopt, std::nullopt, "Q"};
    // Set after left, yet up must win, so the order of assignment does not decide. Pad also stands
    // before Q-tap in the list, which is why Q never reaches the tap.
    move.directionBindings[KeyMappingDirection::up] = {std::nullopt, 81, std::nullopt, std::nullopt, "Q"};
    vm.appliedKeyMappings = {move, tap("Q-tap", 81), tap("raw", std::nullopt, std::nullopt, 0x2BF),
                             tap("D-first", 68), tap("D-second", 68)};
    script(vm, {
        {down(12, "q"), "matched pad/up"},
        {up(12, "q"), "matched pad/up"},
        {down(2, "d"), "matched pad/right"},
        {up(2, "d"), "matched pad/right"},
        {down(0x2BF), "matched raw"},            // no Windows code: its mac key code only
        {up(0x2BF), "matched raw"},
        {down(0x2C0), "none"},
        {up(0x2C0), "none"},
    });
    // Without the pad, whose default right direction took D above, the two D taps compete and the
    // earlier one wins.
    vm.appliedKeyMappings = {tap("D-first", 68), tap("D-second", 68)};
    script(vm, {{down(2, "d"), "matched D-first"}, {up(2, "d"), "matched D-first"}});
}

TEST_F(KeyMatchingTest, CombinationOfAMoveDirectionAndModifierDeferral)
{
    KeyMappingItem move(KeyMappingType::move, {0.2, 0.8});
    move.keyDisplayName = "pad";
    // The binding holds key code and Windows code of Shift (56, 16), then those of W (13, 87). Pad
    // comes first in the list but needs both keys, so W alone falls to the tap.
    move.directionBindings[KeyMappingDirection::up] = {56, 16, 13, 87, "Shift+W"};
    vm.appliedKeyMappings = {move, tap("W", 87)};
    script(vm, {
        {down(13, "w"), "matched W"},                  // W alone: the single binding
        {flags(56, kShiftFlag), "pressed pad/up"},     // Shift joins W: the combination
        {up(13, "w"), "matched pad/up"},
        {flags(56, 0), "none"},
    });
}

TEST_F(KeyMatchingTest, PendingCaptureTakesEveryKeyAndTraceLineNamesTheMatch)
{
    vm.appliedKeyMappings = {tap("A", 65)};
    // The capture outranks the mapping bound to A: both events give "captured" with no mapping
    // name, and the key is not recorded as pressed.
    vm.pendingKeyCapture = PendingKeyCapture{vm.appliedKeyMappings[0].id(), std::nullopt, {}};
    EXPECT_EQ(run(vm, down(0, "a")), "captured");
    EXPECT_EQ(run(vm, up(0, "a")), "captured");
    EXPECT_TRUE(vm.currentlyPressedKeys.empty());

    // Key code 0 is the real A key, so the line must print 0 for it, unlike the absent second key,
    // which prints nil.
    const KeyMappingItem item = tap("A", 65, std::nullopt, 0);
    EXPECT_EQ(keyEventLogLine(down(0, "a"), 65, &item),
              "[KEYMAPPING] keyEvent type=10 characters=<1 chars> eventKeyCode=<1 key> eventWindowsKey=<1 key> "
              "matched=true mappingKey=A mappingMacKeyCode=0 mappingWindowsKey=65 mappingSecondWindowsKey=nil");
    EXPECT_EQ(keyEventLogLine(flags(56, kShiftFlag), std::nullopt, nullptr),
              "[KEYMAPPING] keyEvent type=12 characters= eventKeyCode=<1 key> eventWindowsKey=nil matched=false");
    // Typed text is counted in characters, never shown, and so are the keys that typed it: no
    // line of a typed word tells its letters.
    EXPECT_EQ(keyEventLogLine(down(0, "p\xC3\xA4ss"), std::nullopt, nullptr),
              "[KEYMAPPING] keyEvent type=10 characters=<4 chars> eventKeyCode=<1 key> eventWindowsKey=nil matched=false");
    // A key down without characters still prints a count of 0, whereas the modifier event above
    // leaves the field blank.
    EXPECT_EQ(keyEventLogLine(down(0, ""), std::nullopt, nullptr),
              "[KEYMAPPING] keyEvent type=10 characters=<0 chars> eventKeyCode=<1 key> eventWindowsKey=nil matched=false");
    // Seven different keys go into a set, so a size of 1 means their lines are identical.
    std::set<std::string> lines;
    const std::vector<std::pair<uint16_t, std::string>> hunter2 = {{4, "h"},  {32, "u"}, {45, "n"}, {17, "t"},
                                                                   {14, "e"}, {15, "r"}, {19, "2"}};
    for (const auto& [code, letter] : hunter2) {
        const KeyEventInfo typed = down(code, letter);
        lines.insert(keyEventLogLine(typed, windowsKeyCode(typed), nullptr));
    }
    EXPECT_EQ(lines.size(), 1u) << *lines.begin();
}

TEST(KeyIdentityTest, WindowsCodesOfEvents)
{
    testsupport::ScopedLocalizer localizer;
    EXPECT_EQ(windowsKeyCode(down(0, "a")), 65);
    // Modifier events have no characters, so the Windows code must come from the key code.
    EXPECT_EQ(windowsKeyCode(down(60)), 16);   // right Shift
    EXPECT_EQ(windowsKeyCode(down(62)), 17);
    EXPECT_EQ(windowsKeyCode(down(61)), 18);
    EXPECT_EQ(windowsKeyCode(down(54)), 91);
    EXPECT_EQ(windowsKeyCode(down(0x2BF, "")), std::nullopt);
    // The fallback name uses the low byte of the code: 0x2BF is 2 * 256 + 191.
    EXPECT_EQ(keyDisplayName(down(0x2BF, "")), "Key 191");
    EXPECT_EQ(keyDisplayName(down(0x150, " é ")), "é");
    // The key code 56 belongs to Shift, but with both flags set the lookup goes by the flags and
    // returns Control's 17.
    EXPECT_EQ(modifierKeyFromFlags(flags(56, kShiftFlag | kCtrlFlag))->windowsKey, 17);  // Control first
    // Right and left Shift resolve to one key code, which lets either side complete the same
    // combination.
    EXPECT_EQ(modifierKeyForKeyCode(60)->keyCode, modifierKeyForKeyCode(56)->keyCode);
    EXPECT_FALSE(modifierKeyForKeyCode(57));
}

}  // namespace
