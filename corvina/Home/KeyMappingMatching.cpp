/*
 * Decides which applied key mapping a keyboard event hits. An event is reduced to a CapturedKey
 * holding a mac key code, an optional Windows code and a name, and compared with the mappings in
 * plan order, combinations before single keys. The handlers share currentlyPressedKeys, which must
 * contain the event's own key while matching runs, so keys are added before a match and erased
 * after it. A modifier that belongs to some combination is held back in deferredModifierKeys until
 * its release shows whether it was tapped alone or used up by a combination.
 */
#include "KeyMappingMatching.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "KeyMappingViewModel.h"
#include "LogText.h"
#include "WindowsKeyTable.h"

namespace {

// Windows virtual-key codes. Option takes the code of Alt and Command that of the left Windows
// key.
constexpr int64_t kShift = 16, kControl = 17, kOption = 18, kCommand = 91;

bool isModifierWindowsKey(const std::optional<int64_t>& w)
{
    return w && (*w == kShift || *w == kControl || *w == kOption || *w == kCommand);
}

// Builds the shared identity of a modifier. If the table's row has no mac code, the Windows code
// itself serves as key code, so the key can still be stored in the held-keys map.
CapturedKey modifierKey(int64_t windowsKey)
{
    const auto row = WindowsKeyTable::windowsKeyName(windowsKey);
    return {row.macKeyCode.value_or(static_cast<uint16_t>(windowsKey)), windowsKey,
            WindowsKeyTable::localizedWindowsKeyName(windowsKey)};
}

// A stored second code of 0 or below counts as no second key, and the mapping is then tested by
// its first key alone.
bool hasSecond(const std::optional<int64_t>& second) { return second && *second >= 1; }

// Step 1: the first key of a mapping or binding against a key.
bool firstKeyMatches(const std::optional<uint16_t>& keyCode, const std::optional<int64_t>& windowsKey,
                     const CapturedKey& k)
{
    // Agreement on either code is enough. An absent code matches nothing, so a mapping with
    // neither code cannot be hit through its first key.
    return (keyCode && *keyCode == k.keyCode) || (windowsKey && k.windowsKey && *windowsKey == *k.windowsKey);
}

// Strips white space at both ends and raises ASCII letters only, so the bytes of multi-byte UTF-8
// characters stay as they are.
std::string trimUpper(const std::string& text)
{
    auto begin = std::find_if_not(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
    auto end = std::find_if_not(text.rbegin(), text.rend(), [](unsigned char c) { return std::isspace(c); }).base();
    // For blank text the forward search stops at the end and the backward one at the start, so
    // begin lies past end; the comparison turns that case into an empty string.
    std::string out = begin < end ? std::string(begin, end) : std::string();
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

template <typename T>
std::string orNil(const std::optional<T>& v)
{
    return v ? std::to_string(*v) : "nil";
}

}  // namespace

// Goes from the most to the least certain source, and gives nothing when none of them knows the
// key.
std::optional<int64_t> windowsKeyCode(const KeyEventInfo& event)
{
    if (auto w = WindowsKeyTable::windowsKey(event.keyCode)) return w;
    switch (event.keyCode) {
    case 54: return kCommand;
    case 60: return kShift;
    case 61: return kOption;
    case 62: return kControl;
    default: break;
    }
    if (event.charactersIgnoringModifiers.empty()) return std::nullopt;
    // Looks at the first byte only: "q" becomes 'Q', which is 81, the Windows code of that letter.
    // A space is trimmed away, leaving the terminating zero, which fails both ranges below.
    const char c = trimUpper(std::string(1, event.charactersIgnoringModifiers[0])).c_str()[0];
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) return static_cast<int64_t>(c);
    return std::nullopt;
}

// Prefers the localized name of the Windows code, then the name kept for keys without one, then
// the typed text, and at last the raw number, as in "Key 200", so the result is not empty for want
// of a name.
std::string keyDisplayName(const KeyEventInfo& event)
{
    if (auto w = windowsKeyCode(event)) return WindowsKeyTable::localizedWindowsKeyName(*w);
    if (auto unmapped = unmappedKeyDisplayName(event.keyCode)) return *unmapped;
    std::string text = trimUpper(event.charactersIgnoringModifiers);
    if (!text.empty()) return text;
    return "Key " + std::to_string(event.keyCode);
}

CapturedKey capturedKey(const KeyEventInfo& event)
{
    return {event.keyCode, windowsKeyCode(event), keyDisplayName(event)};
}

std::optional<CapturedKey> modifierKeyFromFlags(const KeyEventInfo& event)
{
    for (int64_t w : {kControl, kShift, kOption, kCommand})
        if (isModifierDown(w, event.modifierFlags)) return modifierKey(w);
    return std::nullopt;
}

std::optional<CapturedKey> modifierKeyForKeyCode(uint16_t keyCode)
{
    switch (keyCode) {
    case 54: case 55: return modifierKey(kCommand);
    case 56: case 60: return modifierKey(kShift);
    case 58: case 61: return modifierKey(kOption);
    case 59: case 62: return modifierKey(kControl);
    default: return std::nullopt;
    }
}

// Codes other than the four modifiers, and an absent code, count as not held.
bool isModifierDown(std::optional<int64_t> windowsKey, uint64_t flags)
{
    if (!windowsKey) return false;
    switch (*windowsKey) {
    case kShift: return flags & key_flags::shift;
    case kControl: return flags & key_flags::control;
    case kOption: return flags & key_flags::option;
    case kCommand: return flags & key_flags::command;
    default: return false;
    }
}

namespace {

// Typed text reaches the log by its length only ("<1 chars>"): it may be a password. So do the
// event's key codes, from which the text could be spelled back ("<1 key>", or "nil" for none); a
// matched key shows the mapping's own keys, which are part of the plan, not of what was typed.
std::string typedLength(const std::string& text)
{
    return "<" + std::to_string(LogText::characterCount(text)) + " chars>";
}

template <typename T>
std::string keyLength(const std::optional<T>& code)
{
    return code ? "<1 key>" : "nil";
}

}  // namespace

// A flags-changed event leaves the characters field empty instead of giving a length. A null
// mapping ends the line at matched=false.
std::string keyEventLogLine(const KeyEventInfo& event, std::optional<int64_t> windowsKey, const KeyMappingItem* mapping)
{
    const bool flagsChanged = event.type == KeyEventInfo::Type::flagsChanged;
    std::string line = "[KEYMAPPING] keyEvent type=" + std::to_string(static_cast<int>(event.type)) +
                       " characters=" + (flagsChanged ? std::string() : typedLength(event.charactersIgnoringModifiers)) +
                       " eventKeyCode=" + keyLength(std::optional<uint16_t>(event.keyCode)) +
                       " eventWindowsKey=" + keyLength(windowsKey);
    if (!mapping) return line + " matched=false";
    return line + " matched=true mappingKey=" + mapping->keyDisplayName + " mappingMacKeyCode=" +
           orNil(mapping->keyCode) + " mappingWindowsKey=" + orNil(mapping->windowsKey) +
           " mappingSecondWindowsKey=" + orNil(mapping->secondWindowsKey);
}

void logKeyEvent(const KeyEventInfo& event, std::optional<int64_t> windowsKey, const KeyMappingItem* mapping)
{
    std::cout << keyEventLogLine(event, windowsKey, mapping) << std::endl;
}

// ---- matching on the view model ----

namespace {

bool anyHeld(const std::map<uint16_t, CapturedKey>& held, const auto& predicate)
{
    return std::any_of(held.begin(), held.end(), [&](const auto& entry) { return predicate(entry.second); });
}

// For a combination the event's key must be one of the two and both must be held. With first key
// 65 and second key 16, either may go down first, and the later press matches. Another key pressed
// while both are held does not match, since it is neither of them.
bool tapTest(const KeyMappingItem& t, const CapturedKey& k, const std::map<uint16_t, CapturedKey>& held)
{
    if (!hasSecond(t.secondWindowsKey)) return firstKeyMatches(t.keyCode, t.windowsKey, k);
    const auto isSecond = [&](const CapturedKey& c) { return c.windowsKey && *c.windowsKey == *t.secondWindowsKey; };
    return (firstKeyMatches(t.keyCode, t.windowsKey, k) || isSecond(k)) &&
           anyHeld(held, [&](const CapturedKey& c) { return firstKeyMatches(t.keyCode, t.windowsKey, c); }) &&
           anyHeld(held, isSecond);
}

// Works like tapTest, but a direction binding also stores a mac code for its second key, so that
// key can be recognised by either code. Whether there is a second key is still decided by its
// Windows code.
bool directionTest(const KeyMappingKeyBinding& b, const CapturedKey& k, const std::map<uint16_t, CapturedKey>& held)
{
    if (!hasSecond(b.secondWindowsKey)) return firstKeyMatches(b.keyCode, b.windowsKey, k);
    const auto isSecond = [&](const CapturedKey& c) {
        return (b.secondKeyCode && *b.secondKeyCode == c.keyCode) ||
               (c.windowsKey && *c.windowsKey == *b.secondWindowsKey);
    };
    return (firstKeyMatches(b.keyCode, b.windowsKey, k) || isSecond(k)) &&
           anyHeld(held, [&](const CapturedKey& c) { return firstKeyMatches(b.keyCode, b.windowsKey, c); }) &&
           anyHeld(held, isSecond);
}

// Runs over the mappings once, looking only at those with a second key or only at those without,
// as `combination` says. The first hit wins, so plan order settles duplicates; within a move
// mapping the order is up, left, down, right.
std::optional<KeyMappingMatch> matchPass(const std::vector<KeyMappingItem>& mappings, const CapturedKey& k,
                                         const std::map<uint16_t, CapturedKey>& held, bool combination)
{
    for (const auto& m : mappings) {
        if (m.type == KeyMappingType::move) {
            for (KeyMappingDirection d : allKeyMappingDirections()) {
                auto it = m.directionBindings.find(d);
                // A move mapping may lack some directions, and those are passed over.
                if (it == m.directionBindings.end()) continue;
                if (it->second.secondWindowsKey.has_value() != combination) continue;
                if (directionTest(it->second, k, held)) return KeyMappingMatch{m, d};
            }
        } else if (m.secondWindowsKey.has_value() == combination && tapTest(m, k, held)) {
            return KeyMappingMatch{m, std::nullopt};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<KeyMappingMatch> KeyMappingViewModel::matchComboBinding(const CapturedKey& key) const
{
    return matchPass(appliedKeyMappings, key, currentlyPressedKeys, true);
}

std::optional<KeyMappingMatch> KeyMappingViewModel::matchSingleBinding(const CapturedKey& key) const
{
    return matchPass(appliedKeyMappings, key, currentlyPressedKeys, false);
}

// Tells whether the key is either half of some combination, whatever is held at the moment. This
// is what makes a modifier wait instead of acting at once.
bool KeyMappingViewModel::isKeyInComboBinding(uint16_t keyCode, std::optional<int64_t> windowsKey) const
{
    // Both values must be present. Comparing the optionals directly would make two absent codes
    // equal, and a key without a Windows code would then seem to belong to bindings that lack one
    // too.
    const auto eq = [](const auto& a, const auto& b) { return a && b && *a == *b; };
    const std::optional<uint16_t> c = keyCode;
    for (const auto& m : appliedKeyMappings) {
        if (m.type == KeyMappingType::move) {
            for (const auto& [d, b] : m.directionBindings) {
                if (!b.secondWindowsKey) continue;
                if (eq(b.keyCode, c) || eq(b.windowsKey, windowsKey) || eq(b.secondKeyCode, c) ||
                    eq(b.secondWindowsKey, windowsKey))
                    return true;
            }
        } else if (m.secondWindowsKey) {
            if (eq(m.keyCode, c) || eq(m.windowsKey, windowsKey) || eq(m.secondWindowsKey, windowsKey)) return true;
        }
    }
    return false;
}

// Combinations go first, so with both A and Shift+A mapped, pressing A while Shift is held gives
// Shift+A.
std::optional<KeyMappingMatch> KeyMappingViewModel::matchKeyMapping(const CapturedKey& key) const
{
    if (auto hit = matchComboBinding(key)) return hit;
    // A modifier used in some combination is not resolved as a single key here;
    // handleModifierChange decides that on release.
    if (isModifierWindowsKey(key.windowsKey) && isKeyInComboBinding(key.keyCode, key.windowsKey)) return std::nullopt;
    return matchSingleBinding(key);
}

// Marks the held-back modifiers that took part in this match, so that their release is not
// reported as a tap. A match on A alone leaves a waiting Shift unmarked, and Shift can still end
// as a tap.
void KeyMappingViewModel::consumeDeferredModifiers(const KeyMappingMatch& match)
{
    if (deferredModifierKeys.empty()) return;
    using Pair = std::pair<std::optional<uint16_t>, std::optional<int64_t>>;
    // The two keys of the matched binding, as mac and Windows codes. A tap mapping has no mac code
    // for its second key, so that slot stays empty.
    Pair pairs[2];
    const KeyMappingItem& m = match.mapping;
    auto binding = match.direction ? m.directionBindings.find(*match.direction) : m.directionBindings.end();
    if (m.type == KeyMappingType::move && binding != m.directionBindings.end()) {
        pairs[0] = {binding->second.keyCode, binding->second.windowsKey};
        pairs[1] = {binding->second.secondKeyCode, binding->second.secondWindowsKey};
    } else {
        pairs[0] = {m.keyCode, m.windowsKey};
        pairs[1] = {std::nullopt, m.secondWindowsKey};
    }
    for (const auto& [code, d] : deferredModifierKeys) {
        for (const auto& [keyCode, windowsKey] : pairs) {
            if ((keyCode && *keyCode == d.keyCode) || (windowsKey && d.windowsKey && *windowsKey == *d.windowsKey))
                consumedDeferredModifierKeyCodes.insert(code);
        }
    }
}

KeyMappingKeyDownResult KeyMappingViewModel::handleKeyDown(const KeyEventInfo& event)
{
    const CapturedKey k = capturedKey(event);
    // Recorded before matching, because a combination test needs this key among the held ones, and
    // before capture, so a captured key counts as held too.
    currentlyPressedKeys[event.keyCode] = k;
    if (captureKeyDown(event)) return {KeyMappingKeyDownResult::Kind::captured, std::nullopt, std::nullopt};
    auto m = matchKeyMapping(k);
    // The Windows code is handed back even without a match.
    if (!m) return {KeyMappingKeyDownResult::Kind::none, std::nullopt, k.windowsKey};
    consumeDeferredModifiers(*m);
    return {KeyMappingKeyDownResult::Kind::matched, std::move(m), k.windowsKey};
}

KeyMappingKeyUpResult KeyMappingViewModel::handleKeyUp(const KeyEventInfo& event)
{
    // While a capture is pending a release is reported as captured and not matched, but the key
    // must still leave the held set or it would seem pressed afterwards.
    if (pendingKeyCapture) {
        currentlyPressedKeys.erase(event.keyCode);
        return {KeyMappingKeyUpResult::Kind::captured, std::nullopt};
    }
    const CapturedKey k = capturedKey(event);
    // Matched while the key is still held. Erasing it first would keep Shift+A from being
    // recognised when A is released, and its release would go unreported.
    auto m = matchKeyMapping(k);
    if (m) consumeDeferredModifiers(*m);
    currentlyPressedKeys.erase(event.keyCode);
    if (!m) return {KeyMappingKeyUpResult::Kind::none, std::nullopt};
    return {KeyMappingKeyUpResult::Kind::matched, std::move(m)};
}

// Turns a change of modifier flags into a press, a release or a tap. Suppose Shift and Shift+A are
// both mapped. Pressing Shift gives none and defers it. Releasing it alone gives tapped with the
// Shift mapping. If A was pressed and released in between, Shift+A was matched and Shift is
// marked, so its release gives none.
KeyMappingModifierChangeResult KeyMappingViewModel::handleModifierChange(const KeyEventInfo& event)
{
    using Kind = KeyMappingModifierChangeResult::Kind;
    const auto modifier = modifierKeyForKeyCode(event.keyCode);
    if (!modifier) return {Kind::none, std::nullopt, std::nullopt};
    const CapturedKey& m = *modifier;
    // The event does not say whether the key went down or up; the flag's state after the change
    // does.
    if (isModifierDown(m.windowsKey, event.modifierFlags)) {
        currentlyPressedKeys[m.keyCode] = m;
        // Covers the modifier arriving last, as when A is already held and Shift completes
        // Shift+A.
        if (auto hit = matchComboBinding(m)) {
            consumeDeferredModifiers(*hit);
            return {Kind::pressed, std::move(hit), m.windowsKey};
        }
        if (isKeyInComboBinding(m.keyCode, m.windowsKey)) {
            deferredModifierKeys[m.keyCode] = m;
            // Clears a mark left by an earlier combination, so that this new press can still end
            // as a tap.
            consumedDeferredModifierKeyCodes.erase(m.keyCode);
            return {Kind::none, std::nullopt, std::nullopt};
        }
        if (auto hit = matchSingleBinding(m)) return {Kind::pressed, std::move(hit), m.windowsKey};
        return {Kind::none, std::nullopt, std::nullopt};
    }
    // Tested before the modifier leaves the held set, so letting go of Shift while A is down
    // releases the Shift+A mapping.
    if (auto hit = matchComboBinding(m)) {
        consumeDeferredModifiers(*hit);
        currentlyPressedKeys.erase(m.keyCode);
        return {Kind::released, std::move(hit), std::nullopt};
    }
    // The modifier was held back at its press and no combination is ending now. Both records are
    // removed here, then the mark decides between silence and a tap.
    if (deferredModifierKeys.erase(m.keyCode)) {
        const bool consumed = consumedDeferredModifierKeyCodes.erase(m.keyCode) > 0;
        currentlyPressedKeys.erase(m.keyCode);
        if (consumed) return {Kind::none, std::nullopt, std::nullopt};
        if (auto hit = matchSingleBinding(m)) return {Kind::tapped, std::move(hit), m.windowsKey};
        return {Kind::none, std::nullopt, std::nullopt};
    }
    // Reached by a modifier that was not held back: its press was reported at once, so its end is
    // a release, not a tap.
    auto hit = matchSingleBinding(m);
    currentlyPressedKeys.erase(m.keyCode);
    if (hit) return {Kind::released, std::move(hit), std::nullopt};
    return {Kind::none, std::nullopt, std::nullopt};
}
