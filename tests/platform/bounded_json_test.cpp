// The depth check every outside JSON text passes before it is parsed.
#include <gtest/gtest.h>

#include "BoundedJson.h"
#include "deep_json.h"

namespace {

using testsupport::NestedArrays;

TEST(BoundedJson, DepthIsCountedOutsideStringsOnly)
{
    static_assert(BoundedJson::kMaxDepth == 256);
    struct Case {
        std::string text;
        bool within;
    };
    const std::string atLimit = NestedArrays(255, "{\"a\":1}");
    const std::vector<Case> cases = {
        {"", true},
        {"1", true},
        {NestedArrays(256), true},
        {NestedArrays(257), false},
        {atLimit, true},
        {NestedArrays(256, "{}"), false},
        // Brackets inside strings, escaped quotes included, are text.
        {"[\"" + std::string(1000, '[') + "\"]", true},
        {"[\"\\\"" + std::string(1000, '{') + "\"]", true},
        {"[\"\\\\\"" + std::string(300, '[') + "]", false},
        // Closing brackets never make the depth negative: what follows still counts from zero.
        {std::string(10, ']') + NestedArrays(257), false},
        {NestedArrays(200) + NestedArrays(200), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BoundedJson::depthWithin(c.text), c.within) << c.text.substr(0, 40);
    }
    // A limit of its own moves the boundary with it.
    EXPECT_TRUE(BoundedJson::depthWithin(NestedArrays(3), 3));
    EXPECT_FALSE(BoundedJson::depthWithin(NestedArrays(4), 3));
}

TEST(BoundedJson, ParseRefusesWithAReasonAndNeverThrows)
{
    struct Case {
        std::string text;
        std::string error;  // empty: parsed
    };
    const std::vector<Case> cases = {
        {NestedArrays(256), ""},
        {R"({"k":[1,"x",{"t":null}]})", ""},
        {NestedArrays(257), "nested deeper than 256 levels"},
        {NestedArrays(testsupport::kStackBreakingDepth), "nested deeper than 256 levels"},
        {"{\"password\":\"hunter2\"", "not JSON (byte 22)"},
        {"[1e999]", "not JSON that can be read"},
        {"", "not JSON (byte 1)"},
    };
    for (const auto& c : cases) {
        std::string error = "unchanged";
        const auto parsed = BoundedJson::parse(c.text, &error);
        EXPECT_EQ(parsed.is_discarded(), !c.error.empty()) << c.text.substr(0, 40);
        EXPECT_EQ(error, c.error.empty() ? "unchanged" : c.error) << c.text.substr(0, 40);
        EXPECT_EQ(BoundedJson::parse(c.text).is_discarded(), !c.error.empty());
    }
    EXPECT_EQ(BoundedJson::parse(R"({"k":[1,"x"]})"), nlohmann::json({{"k", {1, "x"}}}));
    EXPECT_EQ(BoundedJson::depthError(), "nested deeper than 256 levels");
}

}  // namespace
