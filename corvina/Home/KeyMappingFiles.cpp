/*
 * Translates key-mapping plans, their index and the selection file between JSON and the program's
 * own types. Reading goes from parseObject through typed readers that throw on a wrong kind, then
 * into raw Windows entries, and from there into imported mappings and a mouse configuration.
 * Writing goes the other way, from mappings and mouse settings to JSON text. Files use logic units
 * while the program uses fractions of kLogicSize, so each coordinate is divided on the way in and
 * multiplied on the way out. Malformed data fails the whole document, while well-formed entries
 * that lack what they need are skipped.
 */
#include "KeyMappingFiles.h"

#include <cmath>
#include <limits>

#include "BoundedJson.h"
#include "KeyMappingError.h"
#include "KeyMappingText.h"
#include "WindowsKeyTable.h"

namespace keymapping {
namespace {

using json = nlohmann::json;

[[noreturn]] void fail(const std::string& detail)
{
    throw KeyMappingFailure(KeyMappingError::jsonReader(detail));
}

json parseObject(std::string_view bytes, size_t cap)
{
    // Tested before parsing, so oversized input costs no parsing work. Input of exactly `cap`
    // bytes is still accepted.
    if (bytes.size() > cap) {
        fail("larger than " + std::to_string(cap) + " bytes");
    }
    std::string error;
    const json root = BoundedJson::parse(bytes, &error);
    // A failed parse is reported as a discarded value with its reason in `error`, and becomes the
    // same failure as any other format problem.
    if (root.is_discarded()) {
        fail(error);
    }
    if (!root.is_object()) {
        fail("expected an object at the top");
    }
    return root;
}

// Treats an explicit null like a missing key, so callers need one test for both. The pointer leads
// into `object` and is valid only as long as that document lives.
const json* find(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

const json& required(const json& object, const char* key)
{
    const auto* value = find(object, key);
    if (value == nullptr) {
        fail(std::string("\"") + key + "\" is missing");
    }
    return *value;
}

// A whole number in range; a fraction, a boolean or a text is the wrong kind.
int64_t integer(const json& value, const char* key)
{
    // Non-negative literals are stored as unsigned, and one above INT64_MAX would turn negative
    // when converted. Such a value is no float either, so it falls through to the failure at the
    // end.
    if (value.is_number_integer() &&
        !(value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
        return value.get<int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Below 9.0e15 a double still holds whole numbers exactly, so the cast neither rounds nor
        // overflows. 3.0 is read as 3, while 3.5 fails.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15) {
            return static_cast<int64_t>(d);
        }
    }
    fail(std::string("\"") + key + "\": expected an integer");
}

double number(const json& value, const char* key)
{
    // Integers pass as well as fractions. Every coordinate and sensitivity read from a file comes
    // through here, so later arithmetic starts from finite values.
    if (!value.is_number() || !std::isfinite(value.get<double>())) {
        fail(std::string("\"") + key + "\": expected a finite number");
    }
    return value.get<double>();
}

std::string text(const json& value, const char* key)
{
    if (!value.is_string()) {
        fail(std::string("\"") + key + "\": expected a string");
    }
    return value.get<std::string>();
}

bool boolean(const json& value, const char* key)
{
    if (!value.is_boolean()) {
        fail(std::string("\"") + key + "\": expected a boolean");
    }
    return value.get<bool>();
}

const json& object(const json& value, const char* key)
{
    if (!value.is_object()) {
        fail(std::string("\"") + key + "\": expected an object");
    }
    return value;
}

const json& array(const json& value, const char* key)
{
    if (!value.is_array()) {
        fail(std::string("\"") + key + "\": expected an array");
    }
    return value;
}

// Optional means that the field may be absent or null, not that it may be malformed: a present
// value of the wrong kind still throws from `read`. The key is passed on for the error message.
template <typename T, typename Read>
std::optional<T> optional(const json& object, const char* key, Read read)
{
    const auto* value = find(object, key);
    return value == nullptr ? std::nullopt : std::optional<T>(read(*value, key));
}

std::optional<int64_t> optionalInteger(const json& o, const char* key) { return optional<int64_t>(o, key, integer); }
std::optional<double> optionalNumber(const json& o, const char* key) { return optional<double>(o, key, number); }
std::optional<std::string> optionalText(const json& o, const char* key) { return optional<std::string>(o, key, text); }

LogicPoint logicPoint(const json& value, const char* key)
{
    const auto& o = object(value, key);
    return {number(required(o, "x"), "x"), number(required(o, "y"), "y")};
}

// Reads every known field whatever the entry's class, so a wrong kind in a field the class does
// not use still fails the plan. Which fields an entry needs is decided later, in importedMappings
// and importedMouseConfiguration.
WindowsKeyboardMappingData decodeData(const json& o)
{
    WindowsKeyboardMappingData data;
    data.key = optionalInteger(o, "key");
    data.secondKey = optionalInteger(o, "secondKey");
    data.point = optional<LogicPoint>(o, "point", logicPoint);
    data.origin = optional<LogicPoint>(o, "origin", logicPoint);
    if (const auto* curve = find(o, "curve")) {
        std::vector<LogicPoint> points;
        for (const auto& point : array(*curve, "curve")) {
            const auto& p = object(point, "curve");
            // The timing is checked for its kind and then dropped. The find() guard is required,
            // because operator[] on a const object must not be given a missing key.
            if (find(p, "timing") != nullptr) {
                number(p["timing"], "timing");
            }
            points.push_back(logicPoint(p, "curve"));
        }
        // An empty array gives a present but empty list, unlike a missing curve; importedMappings
        // tests for both.
        data.curve = std::move(points);
    }
    data.leftKey = optionalInteger(o, "leftKey");
    data.upKey = optionalInteger(o, "upKey");
    data.rightKey = optionalInteger(o, "rightKey");
    data.downKey = optionalInteger(o, "downKey");
    data.description = optionalText(o, "description");
    data.moreDescription = optionalText(o, "moreDescription");
    data.radius = optionalNumber(o, "radius");
    data.mode = optionalInteger(o, "mode");
    data.sensitivity = optionalNumber(o, "sensitivity");
    data.sensitivityY = optionalNumber(o, "sensitivity_y");
    data.sensitivityExX = optionalNumber(o, "sensitivityex_x");
    data.sensitivityExY = optionalNumber(o, "sensitivityex_y");
    return data;
}

// Divided by the logic size and held within 0 to 1.
double normalized(double coordinate)
{
    const double value = coordinate / kLogicSize;
    // Half of kLogicSize gives 0.5, twice kLogicSize is held at 1 and a negative coordinate at 0.
    // Points outside the area therefore move to its edge instead of being refused.
    return value <= 0 ? 0 : (value > 1 ? 1 : value);
}

KeyMappingPoint normalizedPoint(const LogicPoint& point)
{
    return {normalized(point.x), normalized(point.y)};
}

// Turns an empty description into none. The exporter does the reverse and writes none as an empty
// text, so both forms survive a round trip as none.
std::optional<std::string> nonEmpty(const std::optional<std::string>& description)
{
    return description && !description->empty() ? description : std::nullopt;
}

// The point is passed separately because a curve supplies its first point here instead of
// data.point. A missing second key becomes 0, the same value the exporter writes for none.
ImportedKeyMapping tapMapping(int64_t key, const WindowsKeyboardMappingData& data, const LogicPoint& point)
{
    ImportedKeyMapping mapping;
    mapping.type = ImportedKeyMapping::MappingType::tap;
    mapping.windowsKey = key;
    mapping.secondWindowsKey = data.secondKey.value_or(0);
    mapping.displayName = WindowsKeyTable::localizedWindowsKeyName(key);
    mapping.actionDescription = nonEmpty(data.description);
    mapping.macKeyCode = WindowsKeyTable::windowsKeyName(key).macKeyCode;
    mapping.normalizedPoint = normalizedPoint(point);
    return mapping;
}

// The integer nearest to the coordinate in logic units, halves away from zero.
int64_t logicUnits(double value, const char* what)
{
    const double scaled = value * kLogicSize;
    // llround has no defined result outside the range of its type, so infinities, NaN and huge
    // values are refused first. Unlike normalized(), this does not clamp: a value of 1.5 is
    // written as one and a half times kLogicSize.
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.0e15) {
        throw KeyMappingFailure(KeyMappingError::jsonWriter(std::string(what) + " is not a finite number"));
    }
    return std::llround(scaled);
}

// The JSON library writes NaN and infinity as null, which find() would later take for a missing
// field. Failing here prevents a sensitivity from silently falling back to another value.
double finite(double value, const char* what)
{
    if (!std::isfinite(value)) {
        throw KeyMappingFailure(KeyMappingError::jsonWriter(std::string(what) + " is not a finite number"));
    }
    return value;
}

json logicPointDictionary(const KeyMappingPoint& point, const char* what)
{
    return {{"x", logicUnits(point.x, what)}, {"y", logicUnits(point.y, what)}};
}

json hintOffset()
{
    return {{"x", 0}, {"y", 0}};
}

// Drops the dashes and lowers the letters, so "AB-12" becomes "ab12". The cast to unsigned char is
// needed because tolower is undefined for negative values other than EOF.
std::string ucid(const KeyMappingId& id)
{
    std::string out;
    for (char c : id.toString()) {
        if (c != '-') {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return out;
}

// Builds a disc entry for a move pad and a point entry for any other type. An item of another type
// without a Windows key has nothing to write and gives nullopt, which the exporter skips.
std::optional<json> windowsMappingEntry(const KeyMappingItem& item)
{
    const std::string description = item.actionDescription.value_or("");
    if (item.type == KeyMappingType::move) {
        json data = {{"type", 0},
                     {"origin", logicPointDictionary(item.normalizedPoint, "a pad's centre")},
                     {"radius", item.moveRadius ? logicUnits(*item.moveRadius, "a pad's radius") : 1200},
                     {"description", description},
                     {"moreDescription", ""},
                     {"extraData", ""},
                     {"hintVisible", true},
                     {"hintOffset", hintOffset()}};
        for (auto [direction, key] : {std::pair{KeyMappingDirection::left, "leftKey"},
                                      std::pair{KeyMappingDirection::up, "upKey"},
                                      std::pair{KeyMappingDirection::right, "rightKey"},
                                      std::pair{KeyMappingDirection::down, "downKey"}}) {
            const auto it = item.directionBindings.find(direction);
            // All four direction fields are written; a direction with no binding, or with a
            // binding that has no Windows key, gets 0.
            data[key] = it != item.directionBindings.end() && it->second.windowsKey ? *it->second.windowsKey : 0;
        }
        return json{{"ucid", ucid(item.id())}, {"class", "ClassKeyboardDisc"}, {"data", std::move(data)}};
    }
    if (!item.windowsKey) {
        return std::nullopt;
    }
    json data = {{"key", *item.windowsKey},
                 {"secondKey", item.secondWindowsKey.value_or(0)},
                 {"point", logicPointDictionary(item.normalizedPoint, "a key's point")},
                 {"type", 0},
                 {"downDuration", 0},
                 {"upDuration", 0},
                 {"downDurationEx", 0},
                 {"upDurationEx", 0},
                 {"description", description},
                 {"moreDescription", ""},
                 {"hintVisible", true},
                 {"hintOffset", hintOffset()},
                 {"extraData", ""}};
    return json{{"ucid", ucid(item.id())}, {"class", "ClassKeyboardPoint"}, {"data", std::move(data)}};
}

std::vector<json> windowsMouseEntries(const ImportedMouseConfiguration& mouse)
{
    std::vector<json> entries;
    // Fields shared by both mouse entries, copied into each before its own are added. Unlike the
    // keyboard entries, these carry no ucid.
    const json common = {{"hintVisible", true}, {"hintOffset", hintOffset()}, {"description", ""},
                         {"moreDescription", ""}, {"extraData", ""}};
    if (mouse.triggerPoint) {
        json data = common;
        data["point"] = logicPointDictionary(*mouse.triggerPoint, "the mouse trigger's point");
        entries.push_back({{"class", "ClassMouseTrigger"}, {"data", std::move(data)}});
    }
    if (mouse.drag) {
        const auto& drag = *mouse.drag;
        json data = common;
        data["key"] = drag.windowsKey;
        // The enum's number goes into the file as it is. The importer reads 0 as sight and 1 as
        // view and ignores other modes, so the enum values must agree with that.
        data["mode"] = static_cast<int>(drag.mode);
        data["origin"] = logicPointDictionary(drag.normalizedPoint, "the mouse drag's origin");
        // Written as direct factors under the "ex" names. On import a positive pair is used as it
        // stands, without the power formula applied to the plain sensitivity fields.
        data["sensitivityex_x"] = finite(drag.sensitivityX, "the horizontal sensitivity");
        data["sensitivityex_y"] = finite(drag.sensitivityY, "the vertical sensitivity");
        entries.push_back({{"class", "ClassMouseDrag"}, {"data", std::move(data)}});
    }
    return entries;
}

}  // namespace

std::vector<KMPIndexEntry> decodeIndex(std::string_view bytes)
{
    const json root = parseObject(bytes, kMaxIndexBytes);
    std::vector<KMPIndexEntry> rows;
    for (const auto& value : array(required(root, "kmps"), "kmps")) {
        const auto& row = object(value, "kmps");
        KMPIndexEntry entry;
        // The second key counts only when the first is absent, even when the first is empty.
        if (auto pattern = optionalText(row, "packageNamePattern")) {
            entry.packageNamePattern = std::move(*pattern);
        } else if (auto fallback = optionalText(row, "packageNamePatternWj")) {
            entry.packageNamePattern = std::move(*fallback);
        }
        entry.resolutionType = optionalInteger(row, "resolutionType");
        // A row may leave the resolution out, but one that is given needs both width and height.
        if (const auto* resolution = find(row, "resolutionPattern")) {
            const auto& o = object(*resolution, "resolutionPattern");
            entry.resolutionPattern =
                KMPIndexEntry::Resolution{number(required(o, "width"), "width"), number(required(o, "height"), "height")};
        }
        entry.priority = optionalInteger(row, "priority");
        entry.fileName = text(required(row, "fileName"), "fileName");
        // Runs after all fields are read, so a row with an empty pattern or file name is dropped
        // only if it is otherwise well formed. A missing fileName fails the whole index, while an
        // empty one only loses its row.
        if (!entry.packageNamePattern.empty() && !entry.fileName.empty()) {
            rows.push_back(std::move(entry));
        }
    }
    return rows;
}

std::vector<WindowsKeyboardMapping> decodePlanEntries(std::string_view bytes)
{
    const json root = parseObject(bytes, kMaxPlanBytes);
    std::vector<WindowsKeyboardMapping> entries;
    // A plan without this list is valid and gives no entries, whereas an index must have its
    // "kmps" list.
    if (const auto* list = find(root, "keyboardMappings")) {
        for (const auto& value : array(*list, "keyboardMappings")) {
            const auto& entry = object(value, "keyboardMappings");
            // Any class name is accepted here; the importers later ignore the ones they do not
            // handle.
            entries.push_back({text(required(entry, "class"), "class"), decodeData(object(required(entry, "data"), "data"))});
        }
    }
    return entries;
}

// Checks the complete set of fields although only the keyboard plan's name is returned, so a file
// with one of them missing or of the wrong kind is refused. A field added to these checks must
// also be written by encodeSelectedPlan, or its output could no longer be read.
std::string decodeSelectedPlan(std::string_view bytes)
{
    const json root = parseObject(bytes, kMaxSelectionBytes);
    for (const char* key : {"reduceInertia", "keyboardShowGreet", "joystickShowGreet", "keyboardFirstGreet",
                            "joystickFirstGreet", "keyboardShowHints", "joystickShowHints"}) {
        boolean(required(root, key), key);
    }
    for (const char* key : {"keyboardIgnoreVersion", "joystickIgnoreVersion", "noticeTimes", "noticeHash"}) {
        integer(required(root, key), key);
    }
    const auto& relatives = object(required(root, "resolutionRelatives"), "resolutionRelatives");
    text(required(relatives, "joystickId"), "joystickId");
    return text(required(relatives, "keyboardId"), "keyboardId");
}

std::string encodeSelectedPlan(const std::string& keyboardId)
{
    // Supplies every field decodeSelectedPlan requires. Apart from the keyboard plan's name the
    // values are fixed, and nothing is taken over from an earlier selection file.
    const json file = {{"reduceInertia", true},
                       {"keyboardShowGreet", true},
                       {"joystickShowGreet", true},
                       {"keyboardFirstGreet", true},
                       {"joystickFirstGreet", true},
                       {"keyboardShowHints", true},
                       {"joystickShowHints", true},
                       {"keyboardIgnoreVersion", 0},
                       {"joystickIgnoreVersion", 0},
                       {"noticeTimes", 0},
                       {"noticeHash", 0},
                       {"resolutionRelatives", {{"keyboardId", keyboardId}, {"joystickId", ""}}}};
    try {
        // dump() throws type_error when a string is not valid UTF-8, which a file name can be. The
        // catch turns it into the failure type used by the rest of the file work.
        return file.dump();
    } catch (const json::type_error& e) {
        throw KeyMappingFailure(KeyMappingError::jsonWriter("a file name that is not UTF-8"));
    }
}

// Gives one mapping or none. An unhandled class or a missing field yields an empty list, so a
// single unusable entry does not cost the user the rest of the plan.
std::vector<ImportedKeyMapping> importedMappings(const WindowsKeyboardMapping& entry)
{
    const auto& data = entry.data;
    if (entry.className == "ClassKeyboardPoint") {
        if (!data.key || !data.point) {
            return {};
        }
        return {tapMapping(*data.key, data, *data.point)};
    }
    if (entry.className == "ClassKeyboardCurve") {
        if (!data.key || !data.curve || data.curve->empty()) {
            return {};
        }
        // A curve is reduced to a tap at its first point; the remaining points are not kept.
        return {tapMapping(*data.key, data, data.curve->front())};
    }
    if (entry.className != "ClassKeyboardDisc" || !data.origin) {
        return {};
    }
    ImportedKeyMapping mapping;
    std::optional<int64_t> primary;
    // The order decides the primary key, which is the first direction present. With only up and
    // right bound, the up key names the pad, while directionBindings still holds both.
    for (auto [direction, key] : {std::pair{KeyMappingDirection::left, data.leftKey},
                                  std::pair{KeyMappingDirection::up, data.upKey},
                                  std::pair{KeyMappingDirection::right, data.rightKey},
                                  std::pair{KeyMappingDirection::down, data.downKey}}) {
        if (!key) {
            continue;
        }
        primary = primary ? primary : key;
        mapping.directionBindings[direction] = {WindowsKeyTable::windowsKeyName(*key).macKeyCode, *key, std::nullopt,
                                                std::nullopt, WindowsKeyTable::localizedWindowsKeyName(*key)};
    }
    // A pad with no direction keys at all cannot be operated and is left out.
    if (!primary) {
        return {};
    }
    mapping.type = ImportedKeyMapping::MappingType::move;
    mapping.windowsKey = *primary;
    mapping.secondWindowsKey = 0;
    mapping.displayName = WindowsKeyTable::localizedWindowsKeyName(*primary);
    mapping.actionDescription = nonEmpty(data.description);
    mapping.macKeyCode = WindowsKeyTable::windowsKeyName(*primary).macKeyCode;
    if (data.radius) {
        // Scaled like a coordinate but not clamped. A radius of 1200 becomes 1200 / kLogicSize and
        // is multiplied back to 1200 on export; an absent one stays unset.
        mapping.moveRadius = *data.radius / kLogicSize;
    }
    mapping.normalizedPoint = normalizedPoint(*data.origin);
    return {mapping};
}

// Scans all entries and lets later ones win: a second usable trigger or drag replaces the first
// completely, with no merging of fields. Entries lacking a needed field leave the earlier result
// in place.
ImportedMouseConfiguration importedMouseConfiguration(const std::vector<WindowsKeyboardMapping>& entries)
{
    ImportedMouseConfiguration mouse;
    for (const auto& entry : entries) {
        const auto& data = entry.data;
        if (entry.className == "ClassMouseTrigger" && data.point) {
            // A drag with any other mode, such as 2, is ignored as a whole.
            mouse.triggerPoint = normalizedPoint(*data.point);
        } else if (entry.className == "ClassMouseDrag" && data.key && data.origin && data.mode &&
                   (*data.mode == 0 || *data.mode == 1)) {
            ImportedMouseConfiguration::Drag drag;
            drag.windowsKey = *data.key;
            drag.mode = *data.mode == 0 ? ImportedMouseConfiguration::DragMode::sight
                                        : ImportedMouseConfiguration::DragMode::view;
            drag.normalizedPoint = normalizedPoint(*data.origin);
            // Each step changes the factor by ten percent around the neutral value 6: 6 gives 1.0,
            // 7 gives 1.1, 8 gives 1.21 and 5 about 0.91. A missing horizontal value means 1.0,
            // and a missing vertical one follows the horizontal.
            drag.sensitivityX = data.sensitivity ? std::pow(1.1, *data.sensitivity - 6) : 1.0;
            drag.sensitivityY = data.sensitivityY ? std::pow(1.1, *data.sensitivityY - 6) : drag.sensitivityX;
            // The direct factors override the computed ones only as a pair. If one is absent, zero
            // or negative, both axes keep the computed values.
            if (data.sensitivityExX && data.sensitivityExY && *data.sensitivityExX > 0 && *data.sensitivityExY > 0) {
                drag.sensitivityX = *data.sensitivityExX;
                drag.sensitivityY = *data.sensitivityExY;
            }
            mouse.drag = drag;
        }
    }
    return mouse;
}

// Decodes the bytes once and walks the entries twice, for keys and then for the mouse. The two
// importers handle different class names, so no entry is counted in both, and mappings keep the
// order of the file.
ImportedKeyMappingPlan parsePlan(std::string_view bytes, const std::string& fileName, const std::string& packagePattern,
                                 KeyMappingPlanSource source)
{
    const auto entries = decodePlanEntries(bytes);
    ImportedKeyMappingPlan plan;
    plan.fileName = fileName;
    plan.packagePattern = packagePattern;
    plan.source = source;
    for (const auto& entry : entries) {
        for (auto& mapping : importedMappings(entry)) {
            plan.mappings.push_back(std::move(mapping));
        }
    }
    plan.mouseConfiguration = importedMouseConfiguration(entries);
    return plan;
}

std::string exportWindowsKeyMappingData(const std::vector<KeyMappingItem>& mappings,
                                        const ImportedMouseConfiguration& mouse)
{
    // Starts as an array so that a plan with nothing to export is written as [] and not as null.
    json entries = json::array();
    for (const auto& item : mappings) {
        if (auto entry = windowsMappingEntry(item)) {
            entries.push_back(std::move(*entry));
        }
    }
    // Mouse entries follow the keyboard entries, and importing does not depend on that order.
    for (auto& entry : windowsMouseEntries(mouse)) {
        entries.push_back(std::move(entry));
    }
    try {
        // Text encoding is checked only at this point, so an invalid description surfaces here and
        // not while the entries are built.
        return json{{"keyboardMappings", std::move(entries)}}.dump(2);
    } catch (const json::type_error&) {
        throw KeyMappingFailure(KeyMappingError::jsonWriter("a description that is not UTF-8"));
    }
}

std::string customPlanFileName(const std::string& packageName, const std::optional<std::string>& planName)
{
    std::string name;
    if (planName) {
        // Everything from the last dot on is taken as the extension: "Duel.kmp" gives "Duel". A
        // name of just ".kmp" leaves nothing and gets the default name below, as does one made
        // only of blanks.
        const auto dot = planName->rfind('.');
        name = trimmed(dot == std::string::npos ? *planName : planName->substr(0, dot));
    }
    if (name.empty()) {
        name = "自定义方案";
    }
    const std::string prefix = packageName + "_";
    // The prefix is added once. For package "com.app", both "Duel.kmp" and "com.app_Duel.kmp" lead
    // to the base "com.app_Duel".
    const std::string base = name.starts_with(prefix) ? name : prefix + name;
    // The extension is appended after the name is sanitized, so that step cannot alter it.
    return sanitizedPlanName(base) + ".kmp";
}

std::string selectedPlanFileName(const std::string& packageName)
{
    return sanitizedPlanName(packageName) + ".smp";
}

}  // namespace keymapping
