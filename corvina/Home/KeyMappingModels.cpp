/*
 * Holds the value side of key mappings: the stored names of their enumerations, their identifiers,
 * their defaults and their JSON form. Reading goes through small helpers that treat a missing
 * field and a null one alike and throw std::runtime_error on a wrong type, so fromJson either
 * returns a complete item or throws. Defaults are set by the constructor first and then replaced
 * by what the JSON contains. The strings given by rawValue are written to saved plans, so changing
 * one makes earlier plans unreadable.
 */
#include "KeyMappingModels.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>

#include "KeyMappingLocalizer.h"
#include "Crypto.h"
#include "WindowsKeyTable.h"

namespace {

// Being noreturn, it lets the helpers below end in a call to it without a return value.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what);
}

// Returns a pointer into the caller's JSON, valid only while that object lives, or null for a
// missing or null field. Callers have checked beforehand that they hold an object.
const nlohmann::json* find(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A missing field gives an empty optional, but a present one must be an integer within T. For
// uint16_t, 65535 is accepted, while 65536, -1 and 13.0 throw.
template <typename T>
std::optional<T> optionalInteger(const nlohmann::json& object, const char* key)
{
    const auto* value = find(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_number_integer()) {
        // Unsigned and signed numbers are compared in their own type. Reading a huge unsigned
        // value as int64_t first could wrap it into a negative number before the range check.
        if (value->is_number_unsigned() ? value->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max())
                                        : value->get<int64_t>() >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                                              value->get<int64_t>() <= static_cast<int64_t>(std::numeric_limits<T>::max())) {
            return static_cast<T>(value->get<int64_t>());
        }
    }
    fail(std::string("\"") + key + "\": expected an integer that fits");
}

// Integers are accepted as well as fractions; `what` names the field in the error text.
double number(const nlohmann::json& value, const char* what)
{
    if (!value.is_number() || !std::isfinite(value.get<double>())) {
        fail(std::string(what) + ": expected a finite number");
    }
    return value.get<double>();
}

std::string requiredString(const nlohmann::json& object, const char* key)
{
    const auto* value = find(object, key);
    if (value == nullptr || !value->is_string()) {
        fail(std::string("\"") + key + "\": expected a string");
    }
    return value->get<std::string>();
}

// Absent codes are left out rather than written as null. The display name is written in any case,
// because bindingFromJson requires it.
nlohmann::json bindingToJson(const KeyMappingKeyBinding& binding)
{
    nlohmann::json out = nlohmann::json::object();
    if (binding.keyCode) out["keyCode"] = *binding.keyCode;
    if (binding.windowsKey) out["windowsKey"] = *binding.windowsKey;
    if (binding.secondKeyCode) out["secondKeyCode"] = *binding.secondKeyCode;
    if (binding.secondWindowsKey) out["secondWindowsKey"] = *binding.secondWindowsKey;
    out["displayName"] = binding.displayName;
    return out;
}

KeyMappingKeyBinding bindingFromJson(const nlohmann::json& json)
{
    if (!json.is_object()) {
        fail("binding: expected an object");
    }
    KeyMappingKeyBinding binding;
    binding.keyCode = optionalInteger<uint16_t>(json, "keyCode");
    binding.windowsKey = optionalInteger<int64_t>(json, "windowsKey");
    binding.secondKeyCode = optionalInteger<uint16_t>(json, "secondKeyCode");
    binding.secondWindowsKey = optionalInteger<int64_t>(json, "secondWindowsKey");
    binding.displayName = requiredString(json, "displayName");
    return binding;
}

}  // namespace

std::string_view rawValue(KeyMappingType type)
{
    switch (type) {
    case KeyMappingType::tap:
        return "tap";
    case KeyMappingType::move:
        return "move";
    case KeyMappingType::joystick:
        return "joystick";
    }
    // Reached only by a value outside the enumeration, which then counts as a tap.
    return "tap";
}

// Compares with rawValue's own output, so the two directions cannot drift apart. The comparison is
// case-sensitive, and a new type must also be added to this list to be readable.
std::optional<KeyMappingType> keyMappingTypeFromRaw(std::string_view raw)
{
    for (auto type : {KeyMappingType::tap, KeyMappingType::move, KeyMappingType::joystick}) {
        if (rawValue(type) == raw) {
            return type;
        }
    }
    return std::nullopt;
}

// This order is also the one in which matching tries the directions of a move mapping, so changing
// it changes which direction wins when two share a key.
const std::array<KeyMappingDirection, 4>& allKeyMappingDirections()
{
    static const std::array<KeyMappingDirection, 4> all{KeyMappingDirection::up, KeyMappingDirection::left,
                                                        KeyMappingDirection::down, KeyMappingDirection::right};
    return all;
}

std::string_view rawValue(KeyMappingDirection direction)
{
    // Indexed by the enumerator's number, so the array must keep the enumeration's order. The
    // array in displayName depends on it in the same way.
    static constexpr std::array<std::string_view, 4> raw{"up", "left", "down", "right"};
    return raw[static_cast<size_t>(direction)];
}

std::optional<KeyMappingDirection> keyMappingDirectionFromRaw(std::string_view raw)
{
    for (auto direction : allKeyMappingDirections()) {
        if (rawValue(direction) == raw) {
            return direction;
        }
    }
    return std::nullopt;
}

std::string displayName(KeyMappingDirection direction)
{
    // These texts are the lookup keys for the localizer and mean up, left, down and right.
    static constexpr std::array<std::string_view, 4> source{"上", "左", "下", "右"};
    return keymapping::localizer()->localizedString(source[static_cast<size_t>(direction)]);
}

// The name is derived from the Windows code where there is one, so it follows the current
// language; the stored name serves only bindings without that code. With codes 87 and 16 the
// result is the name of 87, a plus sign and the name of 16.
std::string KeyMappingKeyBinding::displayText() const
{
    std::string text = windowsKey ? WindowsKeyTable::localizedWindowsKeyName(*windowsKey)
                                  : keymapping::localizer()->localizedString(displayName);
    if (secondWindowsKey && *secondWindowsKey > 0) {
        text += "+" + WindowsKeyTable::localizedWindowsKeyName(*secondWindowsKey);
    }
    return text;
}

KeyMappingId KeyMappingId::random()
{
    KeyMappingId id;
    if (!platform::crypto::RandomBytes(id.bytes.data(), id.bytes.size())) {
        // An identity only needs to be unique, not secret.
        std::random_device device;
        for (auto& byte : id.bytes) {
            // Keeps the low byte of the device's wider number.
            byte = static_cast<uint8_t>(device());
        }
    }
    // The masks keep the random low bits and set the fixed high ones: 0xAB in byte 6 becomes 0x4B,
    // and 0xFF in byte 8 becomes 0xBF.
    id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
    id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return id;
}

// Accepts upper and lower case digits but no braces or other spellings. The version and variant
// bits are not checked, so identifiers made elsewhere can be read too.
std::optional<KeyMappingId> KeyMappingId::fromString(std::string_view text)
{
    // 32 hex digits and 4 dashes. This check also keeps the reads below within the text.
    if (text.size() != 36) {
        return std::nullopt;
    }
    KeyMappingId id;
    size_t byte = 0;
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int high = nibble(text[i]);
        // The groups between dashes have even lengths (8, 4, 4, 4 and 12), so a pair does not
        // straddle a dash and i + 1 is at most 35. "3F" gives 3 and 15, which combine to 63.
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        id.bytes[byte++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    return id;
}

std::string KeyMappingId::toString() const
{
    // 36 characters and the terminating zero. The digits are upper case, so an identifier read in
    // lower case is written back in upper case.
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return out;
}

KeyMappingItem::KeyMappingItem(KeyMappingType type, KeyMappingPoint point)
    : KeyMappingItem(KeyMappingId::random(), type, point)
{
}

// Takes a known identity, as when reading a saved plan. A move mapping starts with usable keys and
// a radius; the other types start with no direction bindings.
KeyMappingItem::KeyMappingItem(KeyMappingId id, KeyMappingType type, KeyMappingPoint point)
    : type(type), normalizedPoint(point), id_(id)
{
    if (type == KeyMappingType::move) {
        directionBindings = defaultDirectionBindings();
        moveRadius = kDefaultMoveRadius;
    }
}

// The first number is the mac key code, the second the Windows code, which for a letter is its
// upper-case ASCII value. The mac code of A is 0, so whether a key is set must be tested on the
// optional and not on the number.
KeyMappingBindings KeyMappingItem::defaultDirectionBindings()
{
    return {
        {KeyMappingDirection::up, {13, 87, std::nullopt, std::nullopt, "W"}},
        {KeyMappingDirection::left, {0, 65, std::nullopt, std::nullopt, "A"}},
        {KeyMappingDirection::down, {1, 83, std::nullopt, std::nullopt, "S"}},
        {KeyMappingDirection::right, {2, 68, std::nullopt, std::nullopt, "D"}},
    };
}

// Optional fields without a value are omitted. The bindings array is written even when empty, so a
// move mapping whose directions were removed is read back without them instead of with the
// defaults.
nlohmann::json KeyMappingItem::toJson() const
{
    nlohmann::json out = nlohmann::json::object();
    out["id"] = id_.toString();
    out["type"] = std::string(rawValue(type));
    if (keyCode) out["keyCode"] = *keyCode;
    if (windowsKey) out["windowsKey"] = *windowsKey;
    if (secondWindowsKey) out["secondWindowsKey"] = *secondWindowsKey;
    out["keyDisplayName"] = keyDisplayName;
    if (actionDescription) out["actionDescription"] = *actionDescription;
    // A keyed container of an enumeration key: key and value alternate in one array.
    nlohmann::json bindings = nlohmann::json::array();
    // Two bindings give an array of four elements, such as "up", its object, "left", its object.
    for (const auto& [direction, binding] : directionBindings) {
        bindings.push_back(std::string(rawValue(direction)));
        bindings.push_back(bindingToJson(binding));
    }
    out["directionBindings"] = std::move(bindings);
    if (moveRadius) out["moveRadius"] = *moveRadius;
    out["normalizedPoint"] = nlohmann::json::array({normalizedPoint.x, normalizedPoint.y});
    return out;
}

// Unknown fields are ignored. The identifier, type and point are required; the rest may be missing
// and then keep what the constructor set. A mapping saved as a joystick is therefore written as a
// tap the next time.
KeyMappingItem KeyMappingItem::fromJson(const nlohmann::json& json)
{
    if (!json.is_object()) {
        fail("mapping: expected an object");
    }
    const auto id = KeyMappingId::fromString(requiredString(json, "id"));
    if (!id) {
        fail("\"id\": expected a UUID");
    }
    const auto type = keyMappingTypeFromRaw(requiredString(json, "type"));
    if (!type) {
        fail("\"type\": unknown value");
    }
    const auto* point = find(json, "normalizedPoint");
    // The point must have exactly two elements. They have to be finite, but no range is imposed on
    // them here.
    if (point == nullptr || !point->is_array() || point->size() != 2) {
        fail("\"normalizedPoint\": expected [x, y]");
    }
    // A joystick mapping is a single-key mapping: it is read back as a tap.
    const KeyMappingType readType = *type == KeyMappingType::joystick ? KeyMappingType::tap : *type;
    KeyMappingItem item(*id, readType, {number((*point)[0], "normalizedPoint"), number((*point)[1], "normalizedPoint")});
    item.keyCode = optionalInteger<uint16_t>(json, "keyCode");
    item.windowsKey = optionalInteger<int64_t>(json, "windowsKey");
    item.secondWindowsKey = optionalInteger<int64_t>(json, "secondWindowsKey");
    // A missing or null name is accepted, while one of another type throws in requiredString.
    if (find(json, "keyDisplayName") != nullptr) {
        item.keyDisplayName = requiredString(json, "keyDisplayName");
    }
    if (find(json, "actionDescription") != nullptr) {
        item.actionDescription = requiredString(json, "actionDescription");
    }
    if (const auto* bindings = find(json, "directionBindings")) {
        // An odd count would leave a direction without its binding, and the loop below reads
        // elements in pairs.
        if (!bindings->is_array() || bindings->size() % 2 != 0) {
            fail("\"directionBindings\": expected alternating keys and bindings");
        }
        // A list in the JSON replaces the default directions instead of adding to them: one that
        // holds only "up" gives a mapping with that single direction. If a direction occurs twice,
        // the later binding wins.
        item.directionBindings.clear();
        for (size_t i = 0; i < bindings->size(); i += 2) {
            const auto& key = (*bindings)[i];
            const auto direction = key.is_string() ? keyMappingDirectionFromRaw(key.get<std::string>()) : std::nullopt;
            if (!direction) {
                fail("\"directionBindings\": unknown direction");
            }
            item.directionBindings[*direction] = bindingFromJson((*bindings)[i + 1]);
        }
    }
    if (const auto* radius = find(json, "moveRadius")) {
        item.moveRadius = number(*radius, "\"moveRadius\"");
    }
    return item;
}

std::string_view rawValue(KeyMappingPlanSource source)
{
    return source == KeyMappingPlanSource::packageConfigs ? "packageConfigs" : "custom";
}

// The source comes first, so files of the same name from two sources stay distinct:
// "custom|a.json" and "packageConfigs|a.json".
std::string ImportedKeyMappingPlan::identifier() const
{
    return std::string(rawValue(source)) + "|" + fileName;
}
