// The device's pushed notifications as the device window reads them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "CloudPhonePushMessage.h"
#include "deep_json.h"

namespace {

using Push = CloudPhonePushMessage;

struct Case {
    std::optional<std::string> text;
    // Either a fault with its reason, or the members read.
    std::optional<Push::Fault> fault;
    std::string reason;
    std::optional<int64_t> type;
    std::optional<std::string> description;
};

std::string Describe(const std::optional<std::string>& text)
{
    if (!text) {
        return "(none)";
    }
    return text->size() > 80 ? text->substr(0, 80) + "… (" + std::to_string(text->size()) + " bytes)" : *text;
}

}  // namespace

TEST(CloudPhonePushMessage, ReadsTypeAndDescriptionOrSaysWhyNot)
{
    constexpr auto kMax = std::numeric_limits<int64_t>::max();
    constexpr auto kMin = std::numeric_limits<int64_t>::min();
    const std::string depthError = "nested deeper than 256 levels";
    const Case cases[] = {
        // Notifications as the device sends them, and with members missing or added.
        {R"({"type":6,"desc":"rebooting"})", {}, "", 6, "rebooting"},
        {R"({"type":11})", {}, "", 11, {}},
        {R"({"desc":"only a text"})", {}, "", {}, "only a text"},
        {R"({})", {}, "", {}, {}},
        {R"({"type":3,"desc":"","extra":[1,{"a":null}],"type2":6})", {}, "", 3, ""},
        {" \r\n{\"type\" : -4 }\t", {}, "", -4, {}},
        // Members of another JSON type are absent.
        {R"({"type":"6","desc":5})", {}, "", {}, {}},
        {R"({"type":6.0,"desc":{"text":"x"}})", {}, "", {}, {}},
        {R"({"type":true,"desc":["x"]})", {}, "", {}, {}},
        {R"({"type":null,"desc":null})", {}, "", {}, {}},
        {R"({"Type":6,"DESC":"x"})", {}, "", {}, {}},
        // Integers at both ends of the 64-bit range, and beyond it.
        {R"({"type":9223372036854775807})", {}, "", kMax, {}},
        {R"({"type":-9223372036854775808})", {}, "", kMin, {}},
        {R"({"type":9223372036854775808})", {}, "", {}, {}},
        {R"({"type":18446744073709551615})", {}, "", {}, {}},
        {R"({"type":-9223372036854775809})", {}, "", {}, {}},
        {R"({"type":1e308})", {}, "", {}, {}},
        {R"({"type":1e400})", Push::Fault::notJson, "not JSON that can be read", {}, {}},
        {R"({"type":6,"desc":"x","n":-1e400})", Push::Fault::notJson, "not JSON that can be read", {}, {}},
        // No text.
        {std::nullopt, Push::Fault::empty, "", {}, {}},
        {"", Push::Fault::empty, "", {}, {}},
        // Not JSON: the reason gives a position, never the text.
        {" ", Push::Fault::notJson, "not JSON (byte 2)", {}, {}},
        {"{not json", Push::Fault::notJson, "not JSON (byte 3)", {}, {}},
        {R"({"type":6,"desc":"secret-value")", Push::Fault::notJson, "not JSON (byte 32)", {}, {}},
        {R"({"type":6} {"type":11})", Push::Fault::notJson, "not JSON (byte 12)", {}, {}},
        {"{\"desc\":\"\xff\"}", Push::Fault::notJson, "not JSON (byte 10)", {}, {}},
        // JSON, but no object.
        {R"([{"type":6}])", Push::Fault::notObject, "", {}, {}},
        {R"("{\"type\":6}")", Push::Fault::notObject, "", {}, {}},
        {"6", Push::Fault::notObject, "", {}, {}},
        {"null", Push::Fault::notObject, "", {}, {}},
        // Nesting: the object is one level, so a member may nest 255 more; one level deeper, and
        // a text that breaks a recursive walk, are refused before any value is built.
        {R"({"type":6,"desc":)" + testsupport::NestedArrays(255) + "}", {}, "", 6, {}},
        {R"({"type":6,"desc":)" + testsupport::NestedArrays(256) + "}", Push::Fault::notJson, depthError, {}, {}},
        {R"({"type":6,"desc":)" + testsupport::NestedArrays(testsupport::kStackBreakingDepth) + "}",
         Push::Fault::notJson, depthError, {}, {}},
        {std::string(testsupport::kStackBreakingDepth, '{'), Push::Fault::notJson, depthError, {}, {}},
        // Brackets inside a text do not nest.
        {R"({"type":6,"desc":")" + std::string(1000, '[') + R"("})", {}, "", 6, std::string(1000, '[')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Describe(c.text));
        const Push::Result result = Push::parse(c.text);
        if (c.fault) {
            const auto* error = std::get_if<Push::Error>(&result);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->fault, *c.fault);
            EXPECT_EQ(error->reason, c.reason);
        } else {
            const auto* push = std::get_if<Push>(&result);
            ASSERT_NE(push, nullptr) << std::get<Push::Error>(result).reason;
            EXPECT_EQ(push->type, c.type);
            EXPECT_EQ(push->description, c.description);
        }
    }
}
