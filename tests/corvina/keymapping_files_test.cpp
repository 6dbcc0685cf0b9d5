// Plan files: reading entries into mappings and the mouse configuration, the index and the
// selected-plan file, file names, and the writer (pinned against JSON written out here, and read
// back for what a written plan keeps and drops).
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "KeyMappingError.h"
#include "KeyMappingFiles.h"
#include "KeyMappingText.h"
#include "keymapping_test_support.h"

namespace {

using json = nlohmann::json;
using testsupport::ScopedLocalizer;
using namespace keymapping;

// Wraps one entry in a plan text, decodes it and hands the class with the decoded data to
// importedMappings, so the JSON reader and the mapping step are tested together. Both strings are
// pasted in as they are: cls must need no escaping and data must itself be JSON. front() relies on
// the decoder keeping the entry even when its class is unknown.
std::vector<ImportedKeyMapping> Read(const std::string& cls, const std::string& data)
{
    return importedMappings({cls, decodePlanEntries(R"({"keyboardMappings":[{"class":")" + cls + R"(","data":)" + data +
                                                    "}]}")
                                      .front()
                                      .data});
}

// Unlike Read, this takes the whole array with its brackets, because the mouse configuration is
// built from all entries together and a later one can replace an earlier one.
ImportedMouseConfiguration Mouse(const std::string& entries)
{
    return importedMouseConfiguration(decodePlanEntries(R"({"keyboardMappings":)" + entries + "}"));
}

TEST(PlanEntries, KeyboardEntriesBecomeMappings)
{
    ScopedLocalizer localizer;
    // Plan coordinates count ten-thousandths, so 5000 and 2500 become 0.5 and 0.25. The data also
    // carries a ucid, which leaves no trace in the mapping.
    auto tap = Read("ClassKeyboardPoint", R"({"key":87,"point":{"x":5000,"y":2500},"description":"开火","ucid":"x"})");
    ASSERT_EQ(tap.size(), 1u);
    EXPECT_EQ(tap[0].type, ImportedKeyMapping::MappingType::tap);
    EXPECT_EQ(tap[0].windowsKey, 87);
    EXPECT_EQ(tap[0].macKeyCode, 13);
    EXPECT_EQ(tap[0].displayName, "W");
    // A tap without a second key reports 0 here, whereas a missing mac code or description is an
    // empty optional.
    EXPECT_EQ(tap[0].secondWindowsKey, 0);
    EXPECT_EQ(tap[0].actionDescription, "开火");
    EXPECT_EQ(tap[0].normalizedPoint, (KeyMappingPoint{0.5, 0.25}));
    EXPECT_TRUE(tap[0].directionBindings.empty());
    EXPECT_FALSE(tap[0].moveRadius);

    // Held within 0 to 1; an empty description is none; a key without a mac code keeps none.
    auto clamped = Read("ClassKeyboardPoint", R"({"key":1,"secondKey":16,"point":{"x":12000,"y":-5},"description":""})");
    ASSERT_EQ(clamped.size(), 1u);
    // 12000 / 10000 = 1.2 is cut to 1, and -5 / 10000 = -0.0005 is raised to 0.
    EXPECT_EQ(clamped[0].normalizedPoint, (KeyMappingPoint{1.0, 0.0}));
    EXPECT_EQ(clamped[0].secondWindowsKey, 16);
    EXPECT_FALSE(clamped[0].actionDescription);
    EXPECT_FALSE(clamped[0].macKeyCode);
    EXPECT_EQ(clamped[0].displayName, "鼠标左键");

    auto curve = Read("ClassKeyboardCurve", R"({"key":65,"curve":[{"x":1000,"y":2000,"timing":5},{"x":9000,"y":9000}]})");
    ASSERT_EQ(curve.size(), 1u);
    // A curve is reduced to its first point: 1000 and 2000 give 0.1 and 0.2, while the timing and
    // the second point are dropped.
    EXPECT_EQ(curve[0].normalizedPoint, (KeyMappingPoint{0.1, 0.2}));

    auto disc = Read("ClassKeyboardDisc",
                     R"({"origin":{"x":2000,"y":7000},"upKey":87,"leftKey":65,"downKey":300,"radius":1200,"secondKey":16})");
    ASSERT_EQ(disc.size(), 1u);
    EXPECT_EQ(disc[0].type, ImportedKeyMapping::MappingType::move);
    // Left comes before up when choosing the primary key.
    EXPECT_EQ(disc[0].windowsKey, 65);
    // 0 is a real mac key code, that of A, so a missing code must be an empty optional and cannot
    // be told by a zero.
    EXPECT_EQ(disc[0].macKeyCode, 0);
    EXPECT_EQ(disc[0].displayName, "A");
    // The disc's data does hold a secondKey of 16, but only a tap takes it over; a move mapping
    // keeps 0.
    EXPECT_EQ(disc[0].secondWindowsKey, 0);
    EXPECT_DOUBLE_EQ(*disc[0].moveRadius, 0.12);
    EXPECT_EQ(disc[0].normalizedPoint, (KeyMappingPoint{0.2, 0.7}));
    // The right direction has no key in the data and therefore no binding at all, not an empty
    // one. Key 300 is kept although it has no mac code, and its name falls back to "VK" and the
    // number.
    const KeyMappingBindings bindings = {
        {KeyMappingDirection::up, {13, 87, std::nullopt, std::nullopt, "W"}},
        {KeyMappingDirection::left, {0, 65, std::nullopt, std::nullopt, "A"}},
        {KeyMappingDirection::down, {std::nullopt, 300, std::nullopt, std::nullopt, "VK300"}},
    };
    EXPECT_EQ(disc[0].directionBindings, bindings);
    // A radius is not held within 0 to 1.
    EXPECT_DOUBLE_EQ(*Read("ClassKeyboardDisc", R"({"origin":{"x":0,"y":0},"rightKey":68,"radius":25000})")[0].moveRadius, 2.5);
    // With down as the only bound direction its key becomes the primary one, so the choice goes on
    // past the unbound directions.
    EXPECT_EQ(Read("ClassKeyboardDisc", R"({"origin":{"x":0,"y":0},"downKey":83})")[0].windowsKey, 83);

    // Entries that lack what their class needs give nothing, without error.
    for (const auto& [cls, data] : std::vector<std::pair<std::string, std::string>>{
             {"ClassKeyboardPoint", R"({"point":{"x":5000,"y":2500}})"},
             {"ClassKeyboardPoint", R"({"key":87})"},
             {"ClassKeyboardCurve", R"({"key":87,"curve":[]})"},
             {"ClassKeyboardCurve", R"({"curve":[{"x":1,"y":1}]})"},
             {"ClassKeyboardDisc", R"({"origin":{"x":1,"y":1}})"},
             {"ClassKeyboardDisc", R"({"upKey":87})"},
             {"ClassKeyboardPointX", R"({"key":87,"point":{"x":1,"y":1}})"},
             {"ClassMouseTrigger", R"({"key":87,"point":{"x":1,"y":1}})"},
         }) {
        // The last two rows have complete data, so the class alone rules them out:
        // ClassKeyboardPointX is unknown, and ClassMouseTrigger counts for the mouse
        // configuration, not for the mappings.
        EXPECT_TRUE(Read(cls, data).empty()) << cls << " " << data;
    }
}

TEST(PlanEntries, MouseConfigurationTakesTheLastEntryOfEachKind)
{
    struct Case {
        const char* data;
        std::optional<std::pair<double, double>> sensitivities;  // none: no drag
    };
    // One step of the plan's sensitivity is a factor of 1.1 counted from 6: 7 gives 1.1, 8 gives
    // 1.21 and 5 gives 1 / 1.1.
    const double step = 1.1;
    // A missing sensitivity counts as 6, and a missing sensitivity_y follows sensitivity. The
    // sensitivityex pair is taken as plain factors and wins over the steps, but with a 0 in y the
    // whole pair is passed over, so 2 and 0 fall back to 1.1 for both axes. In the last four rows
    // an unknown mode or a missing mode, key or origin means no drag, without an error.
    const Case cases[] = {
        {R"({"key":2,"origin":{"x":5000,"y":5000},"mode":0,"sensitivity":6})", std::pair{1.0, 1.0}},
        {R"({"key":2,"origin":{"x":5000,"y":5000},"mode":0})", std::pair{1.0, 1.0}},
        {R"({"key":2,"origin":{"x":5000,"y":5000},"mode":1,"sensitivity":7,"sensitivity_y":5})", std::pair{step, 1 / step}},
        {R"({"key":2,"origin":{"x":5000,"y":5000},"mode":1,"sensitivity":8})", std::pair{step * step, step * step}},
        {R"({"key":2,"origin":{"x":5000,"y":5000},"mode":0,"sensitivity":7,"sensitivityex_x":2,"sensitivityex_y":0})",
         std::pair{step, step}},
        {R"({"key":2,"origin":{"x":5000,"y":5000},"mode":0,"sensitivity":7,"sensitivityex_x":2,"sensitivityex_y":0.5})",
         std::pair{2.0, 0.5}},
        {R"({"key":2,"origin":{"x":5000,"y":5000},"mode":2})", std::nullopt},
        {R"({"key":2,"origin":{"x":5000,"y":5000}})", std::nullopt},
        {R"({"origin":{"x":5000,"y":5000},"mode":0})", std::nullopt},
        {R"({"key":2,"mode":0})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto mouse = Mouse(std::string(R"([{"class":"ClassMouseDrag","data":)") + c.data + "}]");
        // Must end the test on a mismatch, because the lines below dereference the drag whenever
        // the row expects one.
        ASSERT_EQ(mouse.drag.has_value(), c.sensitivities.has_value()) << c.data;
        if (c.sensitivities) {
            // The factors come from powers of 1.1, whose last bits depend on how they are
            // computed, hence a tolerance instead of equality.
            EXPECT_NEAR(mouse.drag->sensitivityX, c.sensitivities->first, 1e-12) << c.data;
            EXPECT_NEAR(mouse.drag->sensitivityY, c.sensitivities->second, 1e-12) << c.data;
            EXPECT_EQ(mouse.drag->windowsKey, 2);
            EXPECT_EQ(mouse.drag->normalizedPoint, (KeyMappingPoint{0.5, 0.5}));
        }
    }
    // "Last" means the last usable entry: the drag with mode 7 does not displace key 5 before it,
    // and the trigger without a point does not clear the one at 2000, 4000.
    const auto later = Mouse(R"([{"class":"ClassMouseTrigger","data":{"point":{"x":1000,"y":1000}}},
        {"class":"ClassMouseDrag","data":{"key":2,"origin":{"x":1000,"y":1000},"mode":0}},
        {"class":"ClassMouseDrag","data":{"key":5,"origin":{"x":3000,"y":3000},"mode":1}},
        {"class":"ClassMouseDrag","data":{"key":6,"origin":{"x":3000,"y":3000},"mode":7}},
        {"class":"ClassMouseTrigger","data":{"point":{"x":2000,"y":4000}}},
        {"class":"ClassMouseTrigger","data":{}}])");
    EXPECT_EQ(later.triggerPoint, (KeyMappingPoint{0.2, 0.4}));
    ASSERT_TRUE(later.drag);
    EXPECT_EQ(later.drag->windowsKey, 5);
    EXPECT_EQ(later.drag->mode, ImportedMouseConfiguration::DragMode::view);
}

TEST(PlanFiles, MalformedPlansAreRefusedWithTheReadersError)
{
    // A hundred thousand open brackets: nesting this deep has to end in a reader error and not in
    // an exhausted stack.
    std::string deep(100000, '[');
    std::string huge = R"({"keyboardMappings":[)";
    // The shift binds tighter than the comparison, so the text grows until it reaches 10 * 1048576
    // = 10485760 bytes.
    while (huge.size() < 10u << 20) {
        huge += R"({"class":"ClassKeyboardPoint","data":{"key":87,"point":{"x":1,"y":1}}},)";
    }
    // This entry has no trailing comma and the brackets are closed, which leaves well-formed JSON:
    // size is the only ground for refusing it.
    huge += R"({"class":"x","data":{}}]})";
    // Where a missing member only makes an entry give nothing, a member of the wrong kind fails
    // the whole plan, as do a point with only one coordinate and an entry without class or data.
    // 1e999 is valid JSON but lies beyond the largest double, about 1.8e308.
    const std::string cases[] = {
        R"({"keyboardMappings":[{"class":"ClassKeyboardPoint","data":{"key":87,"point":{"x":1,)",  // truncated
        "",
        "[]",
        R"({"keyboardMappings":{}})",
        R"({"keyboardMappings":[{"data":{}}]})",
        R"({"keyboardMappings":[{"class":"ClassKeyboardPoint"}]})",
        R"({"keyboardMappings":[{"class":"ClassKeyboardPoint","data":[]}]})",
        R"({"keyboardMappings":[{"class":"ClassKeyboardPoint","data":{"key":"87"}}]})",
        R"({"keyboardMappings":[{"class":"ClassKeyboardPoint","data":{"key":87.5}}]})",
        R"({"keyboardMappings":[{"class":"ClassKeyboardPoint","data":{"key":true}}]})",
        R"({"keyboardMappings":[{"class":"ClassKeyboardPoint","data":{"point":{"x":"1","y":1}}}]})",
        R"({"keyboardMappings":[{"class":"ClassKeyboardPoint","data":{"point":{"x":1}}}]})",
        R"({"keyboardMappings":[{"class":"ClassKeyboardCurve","data":{"curve":[{"x":1,"y":1,"timing":"t"}]}}]})",
        R"({"keyboardMappings":[{"class":"ClassMouseDrag","data":{"sensitivity":"6"}}]})",
        R"({"keyboardMappings":[{"class":"ClassKeyboardPoint","data":{"point":{"x":1e999,"y":1}}}]})",
        deep,
        huge,
    };
    for (const auto& text : cases) {
        // Caught by hand because the error's domain matters too, which EXPECT_THROW cannot look
        // at. Messages quote 80 characters at most, to keep the ten-megabyte case out of the
        // output.
        try {
            parsePlan(text, "a.kmp", "com.a", KeyMappingPlanSource::packageConfigs);
            ADD_FAILURE() << "read: " << text.substr(0, 80);
        } catch (const KeyMappingFailure& failure) {
            EXPECT_EQ(failure.error.domain, KeyMappingError::kJsonReaderDomain) << text.substr(0, 80);
        }
    }
    // Keys it does not know, and a missing entry list, are fine; an integral 87.0 is an integer.
    const auto plan = parsePlan(R"({"other":1})", "a.kmp", "com.a", KeyMappingPlanSource::custom);
    EXPECT_TRUE(plan.mappings.empty());
    EXPECT_TRUE(plan.mouseConfiguration.isEmpty());
    EXPECT_EQ(parsePlan(R"({"keyboardMappings":[{"class":"ClassKeyboardPoint","data":{"key":87.0,"point":{"x":1,"y":1}}}]})",
                        "a.kmp", "p", KeyMappingPlanSource::custom)
                  .mappings.at(0)
                  .windowsKey,
              87);
}

TEST(PlanFiles, IndexKeepsRowsWithPatternAndFileName)
{
    // Rows one, three and six remain. packageNamePatternWj stands in only when packageNamePattern
    // is absent: row two has an empty packageNamePattern, so com.c is not used and the row goes.
    // Row four has no pattern and row five an empty file name.
    const auto rows = decodeIndex(R"({"kmps":[
        {"packageNamePattern":"com.a|com.b","priority":3,"fileName":"a.kmp","resolutionType":1,
         "resolutionPattern":{"width":1920,"height":1080}},
        {"packageNamePattern":"","packageNamePatternWj":"com.c","fileName":"c.kmp"},
        {"packageNamePatternWj":"com.d","fileName":"d.kmp"},
        {"fileName":"e.kmp"},
        {"packageNamePattern":"com.f","fileName":""},
        {"packageNamePattern":"com.g","fileName":"sub/g.kmp","unknown":[1]}]})");
    ASSERT_EQ(rows.size(), 3u);
    // In this initializer 1 is the resolution type and 3 the priority, the reverse of their order
    // in the JSON row.
    EXPECT_EQ(rows[0], (KMPIndexEntry{"com.a|com.b", 1, KMPIndexEntry::Resolution{1920, 1080}, 3, "a.kmp"}));
    EXPECT_EQ(rows[1].packageNamePattern, "com.d");
    EXPECT_EQ(rows[2].fileName, "sub/g.kmp");
    EXPECT_FALSE(rows[2].priority);
    // One bad row fails the whole index. An empty fileName merely drops its row, but a missing one
    // throws, and so do a fractional priority and a resolution without height.
    for (const char* bad : {R"({})", R"({"kmps":{}})", R"({"kmps":[{"packageNamePattern":"a"}]})",
                            R"({"kmps":[{"packageNamePattern":"a","fileName":"a","priority":1.5}]})",
                            R"({"kmps":[{"packageNamePattern":"a","fileName":"a","resolutionPattern":{"width":1}}]})",
                            R"({"kmps":[{"packageNamePattern":3,"fileName":"a"}]})", R"({"kmps":[1]})"}) {
        EXPECT_THROW(decodeIndex(bad), KeyMappingFailure) << bad;
    }
}

TEST(PlanFiles, SelectedPlanFileIsPinnedAndStrict)
{
    const std::string written = encodeSelectedPlan("com.a_My plan.kmp");
    // Written without spaces and with sorted keys, so the whole text can be compared. Only
    // keyboardId depends on the argument; the rest is fixed.
    EXPECT_EQ(written,
              R"({"joystickFirstGreet":true,"joystickIgnoreVersion":0,"joystickShowGreet":true,"joystickShowHints":true,)"
              R"("keyboardFirstGreet":true,"keyboardIgnoreVersion":0,"keyboardShowGreet":true,"keyboardShowHints":true,)"
              R"("noticeHash":0,"noticeTimes":0,"reduceInertia":true,)"
              R"("resolutionRelatives":{"joystickId":"","keyboardId":"com.a_My plan.kmp"}})");
    EXPECT_EQ(decodeSelectedPlan(written), "com.a_My plan.kmp");
    // An empty name is a valid file content and survives the round trip; it is how a cleared
    // selection is stored.
    EXPECT_EQ(decodeSelectedPlan(encodeSelectedPlan("")), "");
    // Each variant changes one member of a good file: one removed, one a number where a boolean
    // belongs, one removed from the nested object. None is replaced by a default.
    auto without = json::parse(written);
    without.erase("noticeHash");
    EXPECT_THROW(decodeSelectedPlan(without.dump()), KeyMappingFailure);
    auto wrongKind = json::parse(written);
    wrongKind["reduceInertia"] = 1;
    EXPECT_THROW(decodeSelectedPlan(wrongKind.dump()), KeyMappingFailure);
    auto noJoystick = json::parse(written);
    noJoystick["resolutionRelatives"].erase("joystickId");
    EXPECT_THROW(decodeSelectedPlan(noJoystick.dump()), KeyMappingFailure);
}

TEST(PlanFiles, FileNames)
{
    struct Case {
        std::optional<std::string> planName;
        const char* fileName;
    };
    // The text after the last dot is cut as an extension, so "1.2" becomes "1" and ".kmp" becomes
    // empty and takes the default name. In "../../etc/passwd" the last dot is the fourth one:
    // "../." remains, the slash turns into "_", and with prefix and extension that gives
    // "com.game_.._..kmp". A package prefix already there is not added twice.
    const Case cases[] = {
        {"My plan.kmp", "com.game_My plan.kmp"},
        {"com.game_My plan.kmp", "com.game_My plan.kmp"},
        {std::nullopt, "com.game_自定义方案.kmp"},
        {"  \n", "com.game_自定义方案.kmp"},
        {".kmp", "com.game_自定义方案.kmp"},
        {"a/b:c", "com.game_a_b_c.kmp"},
        {"1.2", "com.game_1.kmp"},
        {"  spaced  .kmp", "com.game_spaced.kmp"},
        {"../../etc/passwd", "com.game_.._..kmp"},
        {"tab\there\u200Bzw\u2028x\\y", "com.game_tab_here_zw_x_y.kmp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(customPlanFileName("com.game", c.planName), c.fileName) << c.planName.value_or("(none)");
    }
    EXPECT_EQ(selectedPlanFileName("com/game:x"), "com_game_x.smp");
    // The literals are split because a hex escape takes in every hex digit after it: "\x01b" would
    // be a single character. C2 85 is one control character in two bytes and gives one underscore;
    // the lone FF is not valid UTF-8 and gives one as well.
    EXPECT_EQ(sanitizedPlanName("a\x01" "b\x7F" "c\xC2\x85" "d\xFF" "e"), "a_b_c_d_e");
    EXPECT_EQ(sanitizedPlanName("中文 名"), "中文 名");
    EXPECT_EQ(trimmed("\u3000 x y \u2029"), "x y");
    EXPECT_EQ(graphemeCount("com.*"), 5u);
    // An e with a combining accent and a flag made of two regional indicators count as one each,
    // so the count follows what is seen, not code points or bytes.
    EXPECT_EQ(graphemeCount("e\u0301🇨🇳"), 2u);
}

// Sets the Windows key alone; every other member keeps what the constructor gave it, so a test
// sees only the fields it fills in itself.
KeyMappingItem Tap(int64_t key, KeyMappingPoint point)
{
    KeyMappingItem item(KeyMappingType::tap, point);
    item.windowsKey = key;
    return item;
}

TEST(PlanWriter, EntriesArePinned)
{
    // A new move item comes with W, A, S and D bound. Here the radius is emptied, down is removed
    // and right loses its key: the writer puts 1200 for the missing radius and 0 for both
    // directions.
    KeyMappingItem move(KeyMappingType::move, {0.5, 0.25});
    move.moveRadius.reset();
    move.directionBindings.erase(KeyMappingDirection::down);
    move.directionBindings[KeyMappingDirection::right].windowsKey.reset();
    KeyMappingItem tap = Tap(87, {0.03125, -0.03125});  // 312.5 units: halves go away from zero
    tap.secondWindowsKey = 16;
    tap.actionDescription = "开火";
    // A joystick item has no entry in the expected output. It stands between the other two to show
    // that skipping it does not disturb their order.
    const KeyMappingItem unbound(KeyMappingType::joystick, {0.1, 0.1});
    ImportedMouseConfiguration mouse;
    mouse.triggerPoint = KeyMappingPoint{0.5, 0.5};
    mouse.drag = ImportedMouseConfiguration::Drag{2, ImportedMouseConfiguration::DragMode::view, {0.25, 0.75}, 1.5, 0.5};

    const std::string text = exportWindowsKeyMappingData({move, unbound, tap}, mouse);
    // The written ucid is the item's id in lower case without dashes, so the expected text has to
    // be derived from the same item.
    auto ucid = [](const KeyMappingItem& item) {
        std::string out;
        for (char c : item.id().toString()) {
            if (c != '-') out.push_back(static_cast<char>(std::tolower(c)));
        }
        return out;
    };
    const json hint = {{"x", 0}, {"y", 0}};
    // Mappings come first in the order given, then the trigger, then the drag; the two mouse
    // entries carry no ucid. The drag's factors go out as sensitivityex_x and sensitivityex_y,
    // which the reader takes unchanged, and not as steps of 1.1.
    const json expected = {{"keyboardMappings", json::array({
        {{"ucid", ucid(move)}, {"class", "ClassKeyboardDisc"},
         {"data", {{"type", 0}, {"origin", {{"x", 5000}, {"y", 2500}}}, {"radius", 1200}, {"leftKey", 65}, {"upKey", 87},
                   {"rightKey", 0}, {"downKey", 0}, {"description", ""}, {"moreDescription", ""}, {"extraData", ""},
                   {"hintVisible", true}, {"hintOffset", hint}}}},
        {{"ucid", ucid(tap)}, {"class", "ClassKeyboardPoint"},
         {"data", {{"key", 87}, {"secondKey", 16}, {"point", {{"x", 313}, {"y", -313}}}, {"type", 0},
                   {"downDuration", 0}, {"upDuration", 0}, {"downDurationEx", 0}, {"upDurationEx", 0},
                   {"description", "开火"}, {"moreDescription", ""}, {"hintVisible", true}, {"hintOffset", hint},
                   {"extraData", ""}}}},
        {{"class", "ClassMouseTrigger"},
         {"data", {{"point", {{"x", 5000}, {"y", 5000}}}, {"hintVisible", true}, {"hintOffset", hint},
                   {"description", ""}, {"moreDescription", ""}, {"extraData", ""}}}},
        {{"class", "ClassMouseDrag"},
         {"data", {{"key", 2}, {"mode", 1}, {"origin", {{"x", 2500}, {"y", 7500}}}, {"sensitivityex_x", 1.5},
                   {"sensitivityex_y", 0.5}, {"hintVisible", true}, {"hintOffset", hint}, {"description", ""},
                   {"moreDescription", ""}, {"extraData", ""}}}}})}};
    // Comparing parsed values ignores indentation and member order but not the order of the array;
    // the checks on the raw text below cover the first two.
    EXPECT_EQ(json::parse(text), expected);
    EXPECT_EQ(ucid(tap).size(), 32u);
    // Indented by two, keys in sorted order.
    EXPECT_EQ(text.rfind("{\n  \"keyboardMappings\": [\n    {\n      \"class\": \"ClassKeyboardDisc\",\n      \"data\": {", 0), 0u)
        << text.substr(0, 120);
    EXPECT_LT(text.find("\"downKey\""), text.find("\"extraData\""));
}

TEST(PlanWriter, WrittenPlanReadsBackKeepingWhatTheFormatHolds)
{
    ScopedLocalizer localizer;
    // 0.33333 * 10000 = 3333.3 is rounded to 3333, so the point reads back as 0.3333: positions
    // keep four decimals.
    KeyMappingItem tap = Tap(16, {0.33333, 0.5});
    tap.secondWindowsKey = 87;
    tap.keyCode = 999;
    tap.keyDisplayName = "my own name";
    tap.actionDescription = "跳";
    KeyMappingItem move(KeyMappingType::move, {0.2, 0.8});
    move.moveRadius = 0.15;
    move.directionBindings[KeyMappingDirection::up].secondWindowsKey = 16;
    move.directionBindings[KeyMappingDirection::up].secondKeyCode = 56;
    ImportedMouseConfiguration mouse;
    mouse.triggerPoint = KeyMappingPoint{0.1, 0.9};
    mouse.drag = ImportedMouseConfiguration::Drag{5, ImportedMouseConfiguration::DragMode::sight, {0.4, 0.6}, 1.21, 0.9};

    const auto plan = parsePlan(exportWindowsKeyMappingData({tap, move}, mouse), "x.kmp", "p", KeyMappingPlanSource::custom);
    ASSERT_EQ(plan.mappings.size(), 2u);
    const auto& readTap = plan.mappings[0];
    EXPECT_EQ(readTap.windowsKey, 16);
    EXPECT_EQ(readTap.secondWindowsKey, 87);
    EXPECT_EQ(readTap.normalizedPoint, (KeyMappingPoint{0.3333, 0.5}));
    EXPECT_EQ(readTap.actionDescription, "跳");
    EXPECT_EQ(readTap.macKeyCode, 56);        // from the table, not the item's 999
    EXPECT_EQ(readTap.displayName, "Shift");  // the key's name, not the item's
    const auto& readMove = plan.mappings[1];
    EXPECT_EQ(readMove.type, ImportedKeyMapping::MappingType::move);
    EXPECT_DOUBLE_EQ(*readMove.moveRadius, 0.15);
    EXPECT_EQ(readMove.normalizedPoint, (KeyMappingPoint{0.2, 0.8}));
    // The writer puts an empty string for a missing description and the reader turns an empty one
    // into none, so the absence survives.
    EXPECT_FALSE(readMove.actionDescription);
    // A direction's second key is not part of the format.
    EXPECT_EQ(readMove.directionBindings.at(KeyMappingDirection::up),
              (KeyMappingKeyBinding{13, 87, std::nullopt, std::nullopt, "W"}));
    // Exact equality holds because these points are whole ten-thousandths and the factors 1.21 and
    // 0.9 are written as plain numbers, not rounded to steps.
    EXPECT_EQ(plan.mouseConfiguration, mouse);
}

TEST(PlanWriter, NonFiniteValuesFailTheWrite)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<std::pair<std::vector<KeyMappingItem>, ImportedMouseConfiguration>> cases;
    cases.push_back({{Tap(87, {nan, 0.5})}, {}});
    cases.push_back({{Tap(87, {0.5, inf})}, {}});
    // Finite, but 1e300 * 10000 = 1e304 fits no integer type, so the conversion to plan units has
    // to refuse it.
    cases.push_back({{Tap(87, {1e300, 0.5})}, {}});
    KeyMappingItem move(KeyMappingType::move, {0.5, 0.5});
    move.moveRadius = inf;
    cases.push_back({{move}, {}});
    ImportedMouseConfiguration trigger;
    trigger.triggerPoint = KeyMappingPoint{nan, 0};
    cases.push_back({{}, trigger});
    ImportedMouseConfiguration drag;
    drag.drag = ImportedMouseConfiguration::Drag{2, ImportedMouseConfiguration::DragMode::sight, {0.5, 0.5}, inf, 1};
    cases.push_back({{}, drag});
    // push_back stored a copy, so the previous case keeps its infinite x. With x finite here, only
    // y can make this one fail.
    drag.drag->sensitivityX = 1;
    drag.drag->sensitivityY = nan;
    cases.push_back({{}, drag});
    for (size_t i = 0; i < cases.size(); ++i) {
        try {
            // JSON has no form for these numbers, and nlohmann would write null in their place, so
            // the export has to check them itself.
            exportWindowsKeyMappingData(cases[i].first, cases[i].second);
            ADD_FAILURE() << "case " << i << " was written";
        } catch (const KeyMappingFailure& failure) {
            EXPECT_EQ(failure.error.domain, KeyMappingError::kJsonWriterDomain) << i;
        }
    }
    // FF and FE occur in no valid UTF-8 text. The JSON library's own exception must not get
    // through: callers are to see a KeyMappingFailure here too.
    KeyMappingItem badText = Tap(87, {0.5, 0.5});
    badText.actionDescription = std::string("\xFF\xFE");
    EXPECT_THROW(exportWindowsKeyMappingData({badText}, {}), KeyMappingFailure);
}

}  // namespace
