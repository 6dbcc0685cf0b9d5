#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

// The value types of key mapping: the editable mapping, the small types of key capture and
// matching, and a plan as imported from a plan file. Points are normalised: x from the left and y
// from the top of the device picture, each 0 to 1, so they do not depend on the window size.

struct KeyMappingPoint {
    double x = 0;
    double y = 0;
    bool operator==(const KeyMappingPoint&) const = default;
};

enum class KeyMappingType { tap, move, joystick };
std::string_view rawValue(KeyMappingType type);
std::optional<KeyMappingType> keyMappingTypeFromRaw(std::string_view raw);

enum class KeyMappingDirection { up, left, down, right };
// up, left, down, right: the order every list of directions follows.
const std::array<KeyMappingDirection, 4>& allKeyMappingDirections();
std::string_view rawValue(KeyMappingDirection direction);
std::optional<KeyMappingDirection> keyMappingDirectionFromRaw(std::string_view raw);
// The localised "上", "左", "下" or "右".
std::string displayName(KeyMappingDirection direction);

struct KeyMappingKeyBinding {
    std::optional<uint16_t> keyCode;        // mac key code of the first key
    std::optional<int64_t> windowsKey;      // Windows virtual-key code of the first key
    std::optional<uint16_t> secondKeyCode;  // mac key code of the second key of a combination
    std::optional<int64_t> secondWindowsKey;
    std::string displayName;

    bool operator==(const KeyMappingKeyBinding&) const = default;
    // The key as shown: the table's localised name (or the stored name when there is no Windows
    // code), with "+" and the second key's name when there is one, as in "Shift+W".
    std::string displayText() const;
};

using KeyMappingBindings = std::map<KeyMappingDirection, KeyMappingKeyBinding>;

// A 128-bit identity in its canonical upper-case text form.
struct KeyMappingId {
    std::array<uint8_t, 16> bytes{};
    static KeyMappingId random();
    static std::optional<KeyMappingId> fromString(std::string_view text);
    std::string toString() const;  // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
    bool operator==(const KeyMappingId&) const = default;
    auto operator<=>(const KeyMappingId&) const = default;
};

struct KeyMappingItem {
    static constexpr const char* kUnsetName = "未设置";
    static constexpr double kDefaultMoveRadius = 0.12;

    // A new mapping of the type at the point: a fresh id, no key, "未设置"; a move mapping gets
    // the W/A/S/D bindings and radius 0.12.
    KeyMappingItem(KeyMappingType type, KeyMappingPoint point);

    const KeyMappingId& id() const { return id_; }
    KeyMappingType type;
    std::optional<uint16_t> keyCode;
    std::optional<int64_t> windowsKey;
    std::optional<int64_t> secondWindowsKey;
    std::string keyDisplayName = kUnsetName;
    std::optional<std::string> actionDescription;
    KeyMappingBindings directionBindings;
    std::optional<double> moveRadius;
    KeyMappingPoint normalizedPoint;

    bool operator==(const KeyMappingItem&) const = default;

    static KeyMappingBindings defaultDirectionBindings();
    nlohmann::json toJson() const;
    // Throws std::runtime_error when a required key is missing or a value has the wrong kind.
    static KeyMappingItem fromJson(const nlohmann::json& json);

private:
    KeyMappingItem(KeyMappingId id, KeyMappingType type, KeyMappingPoint point);
    KeyMappingId id_;
};

struct CapturedKey {
    uint16_t keyCode = 0;
    std::optional<int64_t> windowsKey;
    std::string displayName;
    bool operator==(const CapturedKey&) const = default;
};

// A place a key can be bound to: the key of a tap (or joystick) mapping, or one direction of a
// move mapping.
struct KeyMappingSlot {
    struct Tap {
        KeyMappingId mappingId;
        bool operator==(const Tap&) const = default;
    };
    struct Direction {
        KeyMappingId mappingId;
        KeyMappingDirection direction;
        bool operator==(const Direction&) const = default;
    };
    std::variant<Tap, Direction> value;
    bool operator==(const KeyMappingSlot&) const = default;
};

struct KeyMappingMatch {
    KeyMappingItem mapping;
    std::optional<KeyMappingDirection> direction;
};

struct ImportedKeyMapping {
    enum class MappingType { tap, move, joystick };
    MappingType type = MappingType::tap;
    int64_t windowsKey = 0;
    int64_t secondWindowsKey = 0;
    std::string displayName;
    std::optional<std::string> actionDescription;
    std::optional<uint16_t> macKeyCode;
    KeyMappingBindings directionBindings;
    std::optional<double> moveRadius;
    KeyMappingPoint normalizedPoint;
    bool operator==(const ImportedKeyMapping&) const = default;
};

struct ImportedMouseConfiguration {
    enum class DragMode { sight = 0, view = 1 };
    struct Drag {
        int64_t windowsKey = 0;
        DragMode mode = DragMode::sight;
        KeyMappingPoint normalizedPoint;
        double sensitivityX = 1.0;
        double sensitivityY = 1.0;
        bool operator==(const Drag&) const = default;
    };
    std::optional<KeyMappingPoint> triggerPoint;
    std::optional<Drag> drag;
    bool isEmpty() const { return !triggerPoint && !drag; }
    bool operator==(const ImportedMouseConfiguration&) const = default;
};

enum class KeyMappingPlanSource { packageConfigs, custom };
std::string_view rawValue(KeyMappingPlanSource source);

struct ImportedKeyMappingPlan {
    std::string fileName;
    std::string packagePattern;
    std::vector<ImportedKeyMapping> mappings;
    ImportedMouseConfiguration mouseConfiguration;
    KeyMappingPlanSource source = KeyMappingPlanSource::custom;

    // The source's raw value, "|" and the file name: two plans are the same plan when these agree.
    std::string identifier() const;
    bool operator==(const ImportedKeyMappingPlan&) const = default;
};
