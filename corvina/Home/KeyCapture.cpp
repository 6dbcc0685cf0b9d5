/*
 * Records up to two pressed keys for one slot, either a mapping's own key or one direction of a
 * move mapping, and writes them into keyMappings. beginKeyCapture opens the capture, key and
 * modifier events add to it, and the first key starts a delay; the second key or the end of the
 * delay commits. Keys are compared as sets of tokens, so press order does not matter and one
 * shared key is a conflict. A conflicting commit changes no mapping until the same keys are given
 * again for the same slot.
 */
#include <algorithm>
#include <set>

#include <QTimer>

#include "KeyMappingLocalizer.h"
#include "KeyMappingViewModel.h"
#include "WindowsKeyTable.h"

namespace {

// A Windows key of 1 or more wins over the key code: 65 gives "w65" whatever the key code is,
// while 0 with key code 12 gives "m12". With neither, the empty result tells the caller to add no
// token.
std::string token(const std::optional<int64_t>& windowsKey, const std::optional<uint16_t>& keyCode)
{
    if (windowsKey && *windowsKey >= 1) return "w" + std::to_string(*windowsKey);
    if (keyCode) return "m" + std::to_string(*keyCode);
    return "";
}

using Signature = std::set<std::string>;

// One common token is enough, so {w17, w65} overlaps {w65}. An unset slot has an empty set and
// overlaps nothing.
bool overlaps(const Signature& a, const Signature& b)
{
    return std::any_of(a.begin(), a.end(), [&](const std::string& t) { return b.count(t) > 0; });
}

KeyMappingSlot slotOf(const PendingKeyCapture& capture)
{
    if (capture.direction) return {KeyMappingSlot::Direction{capture.mappingID, *capture.direction}};
    return {KeyMappingSlot::Tap{capture.mappingID}};
}

// The reference points into the slot, which must outlive it.
const KeyMappingId& slotMapping(const KeyMappingSlot& slot)
{
    return std::visit([](const auto& s) -> const KeyMappingId& { return s.mappingId; }, slot.value);
}

}  // namespace

Signature keySignature(const std::vector<CapturedKey>& keys)
{
    Signature s;
    for (const auto& k : keys)
        s.insert(k.windowsKey ? "w" + std::to_string(*k.windowsKey) : "m" + std::to_string(k.keyCode));
    return s;
}

Signature mappingKeySignature(const KeyMappingItem& m)
{
    Signature s;
    if (auto t = token(m.windowsKey, m.keyCode); !t.empty()) s.insert(t);
    if (m.secondWindowsKey && *m.secondWindowsKey >= 1) s.insert("w" + std::to_string(*m.secondWindowsKey));
    return s;
}

Signature bindingKeySignature(const KeyMappingKeyBinding& b)
{
    Signature s;
    if (auto t = token(b.windowsKey, b.keyCode); !t.empty()) s.insert(t);
    if (auto t = token(b.secondWindowsKey, b.secondKeyCode); !t.empty()) s.insert(t);
    return s;
}

// Gives the same text for either press order: keys 66 then 65 and 65 then 66 both become
// "w65+w66". commitCapture relies on this to recognise a repeated combination.
std::string keySignatureText(const std::vector<CapturedKey>& keys)
{
    std::string out;
    for (const auto& t : keySignature(keys)) out += (out.empty() ? "" : "+") + t;  // a set is already sorted
    return out;
}

std::string capturedKeysDisplayText(const std::vector<CapturedKey>& keys)
{
    std::string out;
    for (const auto& k : keys) {
        if (!out.empty()) out += "+";
        out += k.windowsKey ? WindowsKeyTable::localizedWindowsKeyName(*k.windowsKey)
                            : keymapping::localizer()->localizedString(k.displayName);
    }
    return out;
}

void KeyMappingViewModel::beginKeyCapture(const KeyMappingId& mappingID, std::optional<KeyMappingDirection> direction)
{
    // A delay left from an earlier capture would otherwise commit the new capture's first key too
    // soon.
    if (keyCaptureCommitWorkItem) keyCaptureCommitWorkItem->cancel();
    keyCaptureCommitWorkItem.reset();
    pendingKeyCapture = PendingKeyCapture{mappingID, direction, {}};
    // Dropped so that the first press of a new capture cannot confirm a replacement announced in
    // an earlier one.
    pendingKeyConflict.reset();
    currentlyPressedKeys.clear();
    statusText = text("请按下键盘按键，最多支持 2 个组合键");
}

namespace {

void appendKey(std::vector<CapturedKey>& keys, const CapturedKey& key)
{
    // A repeated key is not added again, so holding one key down does not fill the second place.
    // With two keys present a third is cut off: [A, B] plus C stays [A, B].
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    if (keys.size() > 2) keys.resize(2);
}

}  // namespace

bool KeyMappingViewModel::captureKeyDown(const KeyEventInfo& event)
{
    if (!pendingKeyCapture) return false;
    PendingKeyCapture capture = *pendingKeyCapture;
    const CapturedKey k = capturedKey(event);
    // A modifier held along with the key goes in ahead of it. If the event is the modifier itself
    // the codes are equal, and it is added once, below.
    if (auto m = modifierKeyFromFlags(event); m && m->keyCode != event.keyCode) {
        if (std::find(capture.capturedKeys.begin(), capture.capturedKeys.end(), *m) == capture.capturedKeys.end()) {
            currentlyPressedKeys[m->keyCode] = *m;
            capture.capturedKeys.push_back(*m);
        }
    }
    currentlyPressedKeys[event.keyCode] = k;
    appendKey(capture.capturedKeys, k);
    return keyAdded(std::move(capture));
}

bool KeyMappingViewModel::captureModifierKey(const KeyEventInfo& event)
{
    if (!pendingKeyCapture) return false;
    auto m = modifierKeyFromFlags(event);
    if (!m) return true;  // the last modifier went up
    PendingKeyCapture capture = *pendingKeyCapture;
    currentlyPressedKeys[m->keyCode] = *m;
    appendKey(capture.capturedKeys, *m);
    return keyAdded(std::move(capture));
}

bool KeyMappingViewModel::keyAdded(PendingKeyCapture capture)
{
    if (capture.capturedKeys.size() == 1) {
        const std::string name = capturedKeysDisplayText(capture.capturedKeys);
        pendingKeyCapture = std::move(capture);
        scheduleCaptureCommit();
        statusText = format("已捕获 {按键名}，1.5 秒内继续按第二个键可设置组合键", {{"{按键名}", name}});
        if (onChange) onChange();
        return true;
    }
    if (keyCaptureCommitWorkItem) keyCaptureCommitWorkItem->cancel();
    keyCaptureCommitWorkItem.reset();
    // The pair is not stored in pendingKeyCapture, which keeps what it had before this event.
    // After A then B ran into a conflict it still holds A, so pressing B again gives the same pair
    // and confirms the replacement.
    return commitCapture(capture.capturedKeys, slotOf(capture));
}

void KeyMappingViewModel::scheduleCaptureCommit()
{
    if (keyCaptureCommitWorkItem) keyCaptureCommitWorkItem->cancel();
    keyCaptureCommitWorkItem = CancellableWorkItem{};
    std::weak_ptr<bool> cancelled = keyCaptureCommitWorkItem->cancelled;
    std::weak_ptr<bool> alive = alive_;
    // The callback can fire after it was cancelled or after the view model is gone, so both weak
    // pointers are checked before this is used.
    auto run = [this, cancelled, alive] {
        auto flag = cancelled.lock();
        if (!flag || *flag || alive.expired()) return;
        commitPendingCapture();
    };
    if (scheduleAfter) scheduleAfter(captureCommitDelay, std::move(run));
    else QTimer::singleShot(captureCommitDelay, std::move(run));
}

bool KeyMappingViewModel::commitPendingCapture()
{
    if (keyCaptureCommitWorkItem) keyCaptureCommitWorkItem->cancel();
    keyCaptureCommitWorkItem.reset();
    if (!pendingKeyCapture || pendingKeyCapture->capturedKeys.empty()) return false;
    // The delay ends with one key captured, so only the first is committed. The capture is read
    // before commitCapture resets it.
    return commitCapture({pendingKeyCapture->capturedKeys.front()}, slotOf(*pendingKeyCapture));
}

void KeyMappingViewModel::clearSlot(const KeyMappingSlot& slot)
{
    // The mapping may have been removed since the conflict was recorded; then there is nothing to
    // clear.
    auto index = indexOfKeyMapping(slotMapping(slot));
    if (!index) return;
    KeyMappingItem& m = keyMappings[*index];
    if (auto* d = std::get_if<KeyMappingSlot::Direction>(&slot.value)) {
        m.directionBindings.erase(d->direction);
    } else {
        // The whole combination goes, even if just one of its keys was in conflict. The mapping
        // itself stays, without a key.
        m.keyCode.reset();
        m.windowsKey.reset();
        m.secondWindowsKey.reset();
        m.keyDisplayName = KeyMappingItem::kUnsetName;
    }
}

void KeyMappingViewModel::assignKeys(const std::vector<CapturedKey>& keys, const KeyMappingSlot& slot)
{
    auto index = indexOfKeyMapping(slotMapping(slot));
    if (!index || keys.empty()) return;
    KeyMappingItem& m = keyMappings[*index];
    const CapturedKey& f = keys[0];
    // Null for a single key, which then also wipes the second key of a former combination.
    const CapturedKey* t = keys.size() > 1 ? &keys[1] : nullptr;
    if (auto* d = std::get_if<KeyMappingSlot::Direction>(&slot.value)) {
        m.directionBindings[d->direction] =
            KeyMappingKeyBinding{f.keyCode, f.windowsKey, t ? std::optional<uint16_t>(t->keyCode) : std::nullopt,
                                 t ? t->windowsKey : std::nullopt, capturedKeysDisplayText(keys)};
    } else {
        m.keyCode = f.keyCode;
        m.windowsKey = f.windowsKey;
        m.secondWindowsKey = t ? t->windowsKey : std::nullopt;
        m.keyDisplayName = f.displayName;
    }
}

bool KeyMappingViewModel::commitCapture(const std::vector<CapturedKey>& keys, const KeyMappingSlot& slot)
{
    const auto finish = [this] {
        pendingKeyCapture.reset();
        pendingKeyConflict.reset();
        if (keyCaptureCommitWorkItem) keyCaptureCommitWorkItem->cancel();
        keyCaptureCommitWorkItem.reset();
    };
    // The same keys for the same slot a second time count as consent. Other keys fall through to a
    // new check, whose result replaces the recorded conflict or ends it.
    if (pendingKeyConflict && pendingKeyConflict->target == slot &&
        keySignatureText(pendingKeyConflict->keys) == keySignatureText(keys)) {
        for (const auto& s : pendingKeyConflict->conflictingSlots) clearSlot(s);
        assignKeys(keys, slot);
        finish();
        statusText = text("已替换冲突键位");
        if (onChange) onChange();
        return true;
    }
    const Signature g = keySignature(keys);
    std::vector<KeyMappingSlot> conflicts;
    for (const auto& m : keyMappings) {
        if (m.type == KeyMappingType::move) {
            for (KeyMappingDirection d : allKeyMappingDirections()) {
                auto it = m.directionBindings.find(d);
                if (it == m.directionBindings.end()) continue;
                KeyMappingSlot s{KeyMappingSlot::Direction{m.id(), d}};
                // The slot being set is skipped, so giving it its present key again is no
                // conflict. Other directions of the same mapping do count.
                if (!(s == slot) && overlaps(bindingKeySignature(it->second), g)) conflicts.push_back(s);
            }
        } else {
            KeyMappingSlot s{KeyMappingSlot::Tap{m.id()}};
            if (!(s == slot) && overlaps(mappingKeySignature(m), g)) conflicts.push_back(s);
        }
    }
    if (!conflicts.empty()) {
        // The capture stays open here, without finish, so that the next press can confirm.
        pendingKeyConflict = PendingKeyConflict{slot, keys, std::move(conflicts)};
        statusText = text("键位冲突，再按一次清空原键位");
    } else {
        assignKeys(keys, slot);
        finish();
        statusText = format("已设置按键：{按键名}", {{"{按键名}", capturedKeysDisplayText(keys)}});
    }
    if (onChange) onChange();
    return true;
}
