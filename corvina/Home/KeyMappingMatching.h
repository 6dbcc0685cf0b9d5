#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>
#include <string>

#include "KeyEvent.h"
#include "KeyMappingModels.h"

// What a key event did to key mapping: the results of matching against the applied mappings.
struct KeyMappingKeyDownResult {
    enum class Kind { none, matched, captured };
    Kind kind = Kind::none;
    std::optional<KeyMappingMatch> match;
    std::optional<int64_t> windowsKey;
};

struct KeyMappingKeyUpResult {
    enum class Kind { matched, none, captured };
    Kind kind = Kind::none;
    std::optional<KeyMappingMatch> match;
};

struct KeyMappingModifierChangeResult {
    enum class Kind { pressed, tapped, released, none };
    Kind kind = Kind::none;
    std::optional<KeyMappingMatch> match;
    std::optional<int64_t> windowsKey;
};

// Key identity of an event: the table's Windows code, the right-hand modifiers, else a digit or
// letter from the characters.
std::optional<int64_t> windowsKeyCode(const KeyEventInfo& event);
std::string keyDisplayName(const KeyEventInfo& event);
CapturedKey capturedKey(const KeyEventInfo& event);
// The first of Control, Shift, Option, Command held in the event's flags.
std::optional<CapturedKey> modifierKeyFromFlags(const KeyEventInfo& event);
// The modifier a modifier key stands for, under the key code of its Windows code (left and right
// keys share it); none for Caps Lock and every other key.
std::optional<CapturedKey> modifierKeyForKeyCode(uint16_t keyCode);
bool isModifierDown(std::optional<int64_t> windowsKey, uint64_t flags);
// The "[KEYMAPPING] keyEvent" trace line.
std::string keyEventLogLine(const KeyEventInfo& event, std::optional<int64_t> windowsKey,
                            const KeyMappingItem* mapping);
void logKeyEvent(const KeyEventInfo& event, std::optional<int64_t> windowsKey, const KeyMappingItem* mapping);

// Key tokens of capture and conflicts: "w" + Windows code, else "m" + mac key code.
std::set<std::string> keySignature(const std::vector<CapturedKey>& keys);
std::set<std::string> mappingKeySignature(const KeyMappingItem& mapping);
std::set<std::string> bindingKeySignature(const KeyMappingKeyBinding& binding);
std::string keySignatureText(const std::vector<CapturedKey>& keys);
// "Shift+A": the localised names of the keys.
std::string capturedKeysDisplayText(const std::vector<CapturedKey>& keys);
