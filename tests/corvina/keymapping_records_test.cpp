// Key-mapping records and the Windows virtual-key table: the 84 rows written out here once as
// data, the lookups and names over them, new mappings and their serialised form.
#include <set>

#include <gtest/gtest.h>

#include "KeyMappingModels.h"
#include "WindowsKeyTable.h"
#include "keymapping_test_support.h"

namespace {

using testsupport::ScopedLocalizer;

// The Mac code is a signed int so that -1 can mark a row without one. Zero could not serve as the
// mark, since it is the real code of A.
struct Row {
    int64_t windows;
    const char* name;
    int mac;  // -1: none
};

// Typed in from the table of the key vocabulary, not generated from the code.
const Row kRows[] = {
    {1, "鼠标左键", -1}, {2, "鼠标右键", -1}, {5, "鼠标侧键1", -1}, {6, "鼠标侧键2", -1}, {8, "Backspace", 51},
    {9, "Tab", 48},     {13, "Enter", 36},   {16, "Shift", 56},    {17, "Ctrl", 59},      {18, "Alt", 58},
    {20, "Caps", 57},   {27, "Esc", 53},     {32, "\xE2\x90\xA3", 49}, {33, "PageUp", 116}, {34, "PageDown", 121},
    {35, "End", 119},   {36, "Home", 115},   {37, "←", 123},       {38, "↑", 126},        {39, "→", 124},
    {40, "↓", 125},     {46, "Delete", 117}, {48, "0", 29},        {49, "1", 18},         {50, "2", 19},
    {51, "3", 20},      {52, "4", 21},       {53, "5", 23},        {54, "6", 22},         {55, "7", 26},
    {56, "8", 28},      {57, "9", 25},       {65, "A", 0},         {66, "B", 11},         {67, "C", 8},
    {68, "D", 2},       {69, "E", 14},       {70, "F", 3},         {71, "G", 5},          {72, "H", 4},
    {73, "I", 34},      {74, "J", 38},       {75, "K", 40},        {76, "L", 37},         {77, "M", 46},
    {78, "N", 45},      {79, "O", 31},       {80, "P", 35},        {81, "Q", 12},         {82, "R", 15},
    {83, "S", 1},       {84, "T", 17},       {85, "U", 32},        {86, "V", 9},          {87, "W", 13},
    {88, "X", 7},       {89, "Y", 16},       {90, "Z", 6},         {91, "Cmd", 55},       {112, "F1", 122},
    {113, "F2", 120},   {114, "F3", 99},     {115, "F4", 118},     {116, "F5", 96},       {117, "F6", 97},
    {118, "F7", 98},    {119, "F8", 100},    {120, "F9", 101},     {121, "F10", 109},     {122, "F11", 103},
    {123, "F12", 111},  {154, "滚轮下", -1}, {155, "滚轮上", -1},  {186, ";", 41},        {187, "=", 24},
    {188, ",", 43},     {189, "-", 27},      {190, ".", 47},       {191, "/", 44},        {192, "\x60", 50},
    {219, "[", 33},     {220, "\x5C", 42},   {221, "]", 30},       {222, "'", 39},
};

// Equal counts plus a successful find for each typed row, whose Windows codes all differ, leave no
// room for an extra or a missing row in the table.
TEST(WindowsKeyTable, HoldsExactlyTheEightyFourRowsWithUniqueMacCodes)
{
    ASSERT_EQ(std::size(kRows), 84u);
    ASSERT_EQ(WindowsKeyTable::rows().size(), 84u);
    std::set<int> macCodes;
    for (const auto& row : kRows) {
        const auto it = WindowsKeyTable::rows().find(row.windows);
        // Has to stop the test on a miss, because the next lines dereference the iterator.
        ASSERT_NE(it, WindowsKeyTable::rows().end()) << row.windows;
        EXPECT_EQ(it->second.name, row.name) << row.windows;
        // The test is on the sign, not on zero: A has Mac code 0 and must compare as a present
        // value.
        EXPECT_EQ(it->second.macKeyCode, row.mac < 0 ? std::nullopt : std::optional<uint16_t>(row.mac)) << row.windows;
        if (row.mac >= 0) {
            // insert reports false for a code already seen; a shared code would make the reverse
            // lookup below ambiguous. The six rows with -1 stay out of the set, where they would
            // collide with each other.
            EXPECT_TRUE(macCodes.insert(row.mac).second) << "mac code twice: " << row.mac;
            // Every mac code leads back to its own row.
            EXPECT_EQ(WindowsKeyTable::windowsKey(static_cast<uint16_t>(row.mac)), row.windows);
        }
    }
}

// A Windows code without a row still gets a name, VK followed by the signed decimal number, and no
// Mac code: 300 gives VK300 and -3 gives VK-3. The reverse lookup has no such fallback and answers
// nullopt.
TEST(WindowsKeyTable, LookupsByWindowsAndMacCode)
{
    struct Case {
        int64_t windows;
        const char* name;
        std::optional<uint16_t> mac;
    };
    // 124 is the first code after F12, just past the end of the function keys. Code 1 does have a
    // row, but one without a Mac code.
    for (const auto& c : {Case{87, "W", 13}, Case{1, "鼠标左键", std::nullopt}, Case{300, "VK300", std::nullopt},
                          Case{124, "VK124", std::nullopt}, Case{-3, "VK-3", std::nullopt}}) {
        const auto row = WindowsKeyTable::windowsKeyName(c.windows);
        EXPECT_EQ(row.name, c.name);
        EXPECT_EQ(row.macKeyCode, c.mac);
    }
    EXPECT_EQ(WindowsKeyTable::windowsKey(49), 32);
    EXPECT_EQ(WindowsKeyTable::windowsKey(55), 91);
    // The right Command key has no row of its own; key capture maps it itself.
    EXPECT_EQ(WindowsKeyTable::windowsKey(54), std::nullopt);
    EXPECT_EQ(WindowsKeyTable::windowsKey(65535), std::nullopt);
}

// The « and » marks show which pieces passed through the localiser. In a combination both names
// are marked and the plus is not, so the parts are translated one by one and joined afterwards.
TEST(WindowsKeyTable, NamesAndBindingTextsGoThroughTheLocaliser)
{
    ScopedLocalizer localizer(std::make_shared<testsupport::MarkingLocalizer>());
    EXPECT_EQ(WindowsKeyTable::localizedWindowsKeyName(1), "«鼠标左键»");
    EXPECT_EQ(WindowsKeyTable::localizedWindowsKeyName(500), "«VK500»");
    struct Case {
        KeyMappingKeyBinding binding;
        const char* text;
    };
    // A binding lists the Mac and Windows code of the main key, then those of the second key, then
    // a stored name. With a main Windows code the name comes from the table and the stored one is
    // ignored; without it the stored name is shown. The second key is appended for 87 but not for
    // 0 or -5.
    const Case cases[] = {
        {{56, 16, 13, 87, "ignored"}, "«Shift»+«W»"},
        {{56, 16, std::nullopt, 0, "ignored"}, "«Shift»"},
        {{56, 16, std::nullopt, -5, "ignored"}, "«Shift»"},
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "左摇杆"}, "«左摇杆»"},
        {{std::nullopt, std::nullopt, std::nullopt, 87, "组合"}, "«组合»+«W»"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.binding.displayText(), c.text);
    }
    EXPECT_EQ(displayName(KeyMappingDirection::up), "«上»");
    EXPECT_EQ(displayName(KeyMappingDirection::left), "«左»");
    EXPECT_EQ(displayName(KeyMappingDirection::down), "«下»");
    EXPECT_EQ(displayName(KeyMappingDirection::right), "«右»");
}

TEST(KeyMappingRecords, NewMappingsCarryTheirDefaults)
{
    const KeyMappingItem move(KeyMappingType::move, {0.3, 0.4});
    EXPECT_EQ(move.moveRadius, 0.12);
    EXPECT_EQ(move.keyDisplayName, "未设置");
    EXPECT_FALSE(move.keyCode || move.windowsKey || move.secondWindowsKey || move.actionDescription);
    // The codes agree with the table above: W is Mac 13 and Windows 87, A is 0 and 65, S is 1 and
    // 83, D is 2 and 68.
    const KeyMappingBindings wasd = {
        {KeyMappingDirection::up, {13, 87, std::nullopt, std::nullopt, "W"}},
        {KeyMappingDirection::left, {0, 65, std::nullopt, std::nullopt, "A"}},
        {KeyMappingDirection::down, {1, 83, std::nullopt, std::nullopt, "S"}},
        {KeyMappingDirection::right, {2, 68, std::nullopt, std::nullopt, "D"}},
    };
    EXPECT_EQ(move.directionBindings, wasd);
    // Direction keys and a radius belong to move mappings; the other two types start without them
    // but share the same placeholder name.
    for (auto type : {KeyMappingType::tap, KeyMappingType::joystick}) {
        const KeyMappingItem item(type, {0.5, 0.5});
        EXPECT_TRUE(item.directionBindings.empty());
        EXPECT_FALSE(item.moveRadius.has_value());
        EXPECT_EQ(item.keyDisplayName, "未设置");
    }
    // Identity: a copy is equal, a mapping with the same fields and another id is not.
    const KeyMappingItem a(KeyMappingType::tap, {0.5, 0.5});
    // Built from the same arguments as a, so the generated id is the one thing that can make the
    // two unequal.
    const KeyMappingItem b(KeyMappingType::tap, {0.5, 0.5});
    const KeyMappingItem copy = a;
    EXPECT_EQ(copy, a);
    EXPECT_NE(a, b);
    EXPECT_NE(a.id().toString(), b.id().toString());
    // Random identities are RFC 4122 version 4.
    const std::string text = a.id().toString();
    // 32 hexadecimal digits and four hyphens. Index 14 starts the third group and holds the
    // version; index 19 starts the fourth, whose top two bits are fixed to 10, which leaves 8, 9,
    // A or B.
    EXPECT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
    EXPECT_TRUE(ImportedMouseConfiguration{}.isEmpty());
    EXPECT_FALSE(ImportedMouseConfiguration{}.triggerPoint || ImportedMouseConfiguration{}.drag);
}

TEST(KeyMappingRecords, SerialisedFormIsPinnedAndReadsBackWithDefaults)
{
    const auto id = KeyMappingId::fromString("0F8FAD5B-D9CB-469F-A165-70867728950E");
    ASSERT_TRUE(id.has_value());
    // Gives just the three required fields, so the bindings, radius and name checked next come
    // from the defaults for a move mapping.
    KeyMappingItem move = KeyMappingItem::fromJson(nlohmann::json::parse(R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E",
        "type":"move","normalizedPoint":[0.25,0.75]})"));
    EXPECT_EQ(move.id(), *id);
    EXPECT_EQ(move.directionBindings, KeyMappingItem::defaultDirectionBindings());
    EXPECT_EQ(move.moveRadius, 0.12);
    EXPECT_EQ(move.keyDisplayName, "未设置");
    move.actionDescription = "走";
    // Sets the second Windows code without a second Mac code, so the expected text gains one
    // member for up and not two.
    move.directionBindings[KeyMappingDirection::up].secondWindowsKey = 16;
    // The bindings are a flat array of direction and binding in turn, so their order up, left,
    // down, right is pinned too. The order of members inside an object does not matter to the
    // comparison. Unset values are left out, not written as null.
    const auto expected = nlohmann::json::parse(R"({
        "id": "0F8FAD5B-D9CB-469F-A165-70867728950E", "type": "move", "keyDisplayName": "未设置",
        "actionDescription": "走", "moveRadius": 0.12, "normalizedPoint": [0.25, 0.75],
        "directionBindings": ["up", {"keyCode": 13, "windowsKey": 87, "secondWindowsKey": 16, "displayName": "W"},
                              "left", {"keyCode": 0, "windowsKey": 65, "displayName": "A"},
                              "down", {"keyCode": 1, "windowsKey": 83, "displayName": "S"},
                              "right", {"keyCode": 2, "windowsKey": 68, "displayName": "D"}]})");
    EXPECT_EQ(move.toJson(), expected);
    EXPECT_EQ(KeyMappingItem::fromJson(move.toJson()), move);

    // Reading turns the joystick type into tap, so the result has no direction keys and no radius.
    // The point [0,1] lies on the border of the range and is accepted.
    const auto joystick = KeyMappingItem::fromJson(nlohmann::json::parse(
        R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","type":"joystick","normalizedPoint":[0,1],"windowsKey":87})"));
    EXPECT_EQ(joystick.type, KeyMappingType::tap);
    EXPECT_TRUE(joystick.directionBindings.empty());
    EXPECT_FALSE(joystick.moveRadius.has_value());
    EXPECT_EQ(joystick.windowsKey, 87);

    // In order: no id, no type, no point, a malformed id, an unknown type, a key code above the
    // 16-bit limit of 65535, a Windows code given as text, and a direction binding holding nothing
    // but a Windows code.
    for (const char* bad : {
             R"({"type":"tap","normalizedPoint":[0,0]})",
             R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","normalizedPoint":[0,0]})",
             R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","type":"tap"})",
             R"({"id":"not-a-uuid","type":"tap","normalizedPoint":[0,0]})",
             R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","type":"slide","normalizedPoint":[0,0]})",
             R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","type":"tap","normalizedPoint":[0,0],"keyCode":70000})",
             R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","type":"tap","normalizedPoint":[0,0],"windowsKey":"87"})",
             R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","type":"move","normalizedPoint":[0,0],
                 "directionBindings":["up",{"windowsKey":87}]})",
         }) {
        // The JSON library's own exceptions do not derive from std::runtime_error, so one of them
        // escaping from fromJson would fail this check.
        EXPECT_THROW(KeyMappingItem::fromJson(nlohmann::json::parse(bad)), std::runtime_error) << bad;
    }
}

}  // namespace
