// The size rules of the device window by value: minimum sizes, the picture rule, resizing for a
// ratio, drag steps, turns and the first size.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CommandProcessor.h"
#include "DeviceWindowSizing.h"
#include "NotificationCenter.h"

namespace S = DeviceWindowSizing;
using Axis = S::LiveResizeAxis;

namespace {

// The long side, at 16:9, of a picture whose short side is the minimum of 175: 175 × 16 / 9 =
// 311.11. It is the least content height in portrait and the least picture width in landscape.
constexpr double kLong = 175.0 * 16.0 / 9.0;  // 311.111...
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The expected sizes are fractions such as 1271.11, so both sides are compared within a millionth.
// The text in what names the table row that failed.
void ExpectSize(QSizeF actual, double w, double h, const std::string& what)
{
    EXPECT_NEAR(actual.width(), w, 1e-6) << what;
    EXPECT_NEAR(actual.height(), h, 1e-6) << what;
}

TEST(DeviceWindowSizingTest, MinimumContentSizes)
{
    // The picture's 175 and the sidebar's 40 make 215, and the open panel's 280 makes 495. In
    // landscape the 40 goes on the long side: 351.11 × 175.
    ExpectSize(S::minimumContentSize(false, false), 215, kLong, "portrait");
    ExpectSize(S::minimumContentSize(false, true), 495, kLong, "portrait with panel");
    ExpectSize(S::minimumContentSize(true, false), kLong + 40, 175, "landscape");
    EXPECT_NEAR(kLong, 311.11, 0.01);
}

TEST(DeviceWindowSizingTest, PictureRuleIsTheLargestCentredRectangleOfTheRatio)
{
    // The ratio is width over height. In 400 × 400 at 0.5625 the full height gives a width of 225,
    // and the 175 left over becomes two bars of 87.5. In 300 × 1000 the full height would need
    // 562.5, so the width bounds: 533.33 high, starting at 233.33.
    struct Case {
        QSizeF container;
        double ratio;
        bool landscape;
        QRectF picture;
    } cases[] = {
        {{400, 400}, 0.5625, false, {87.5, 0, 225, 400}},           // height bounds: bars left and right
        {{300, 1000}, 0.5625, false, {0, 1000.0 / 2 - 300 / 0.5625 / 2, 300, 300 / 0.5625}},  // width leads
        {{400, 400}, kNaN, false, {87.5, 0, 225, 400}},             // unusable ratio: 9:16 in portrait
        {{800, 450}, 0, true, {0, 0, 800, 450}},                    // and 16:9 in landscape
        {{800, 300}, -2, true, {400 - 300 * 16.0 / 9 / 2, 0, 300 * 16.0 / 9, 300}},
        {{0, 0}, 0.5625, false, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const QRectF r = S::pictureRect(c.container, c.ratio, c.landscape);
        EXPECT_NEAR(r.x(), c.picture.x(), 1e-6) << c.container.width() << "x" << c.container.height();
        EXPECT_NEAR(r.y(), c.picture.y(), 1e-6) << c.container.width() << "x" << c.container.height();
        EXPECT_NEAR(r.width(), c.picture.width(), 1e-6) << c.container.width() << "x" << c.container.height();
        EXPECT_NEAR(r.height(), c.picture.height(), 1e-6) << c.container.width() << "x" << c.container.height();
    }
}

TEST(DeviceWindowSizingTest, ContentSizeForAnAspectRatio)
{
    // With an empty height the short side of the picture is 715. Otherwise the width follows the
    // height: 400 × 0.5625 + 40 = 265. A picture that is too narrow is widened at the same height
    // and so leaves the ratio: at 0.3 its 120 becomes 175 and the content 215.
    struct Case {
        std::optional<double> height;
        double ratio;
        bool landscape;
        bool panel;
        double width;
        double outHeight;
    } cases[] = {
        {400, 0.5625, false, false, 265, 400},
        {400, 0.3, false, false, 215, 400},            // picture 120 ≤ 175: the minimum width
        {400, 0.4375, false, false, 215, 400},         // exactly 175 counts as the minimum
        {400, 0.5625, false, true, 545, 400},          // the open panel adds 280
        {100, 0.5625, false, false, 215, kLong},       // raised to the minimum height
        {-5, 0.5625, false, false, 215, kLong},
        {std::nullopt, 0.5625, false, false, 755, 715.0 * 16 / 9},  // no content yet
        {std::nullopt, 16.0 / 9, true, false, 715 * 16.0 / 9 + 40, 715},
        {175, 1.0, true, false, kLong + 40, 175},      // landscape picture 175 ≤ 311.11
        {400, 7.0 / 3, true, false, 400 * 7.0 / 3 + 40, 400},
        {400, kNaN, true, false, 400 * 16.0 / 9 + 40, 400},
    };
    for (const auto& c : cases) {
        ExpectSize(S::contentSizeForAspectRatio(c.height, c.ratio, c.landscape, c.panel), c.width, c.outHeight,
                   std::to_string(c.height.value_or(-1)) + " ratio " + std::to_string(c.ratio));
    }
}

TEST(DeviceWindowSizingTest, DragStepsKeepTheRatioAlongTheLeadingAxis)
{
    // With no axis stored, the side that changed more leads. From 265 × 400 to 305 × 420 the width
    // gained 40 against 20, so it stays and the height becomes (305 - 40) / 0.5625 = 471.11. A
    // stored height axis holds even where the width moved by 235 and the height not at all.
    struct Case {
        const char* name;
        QSizeF proposed;
        QSizeF current;
        bool landscape;
        bool panel;
        std::optional<Axis> axisBefore;
        Axis axisAfter;
        QSizeF result;
    } cases[] = {
        {"width leads", {305, 420}, {265, 400}, false, false, {}, Axis::width, {305, 265 / 0.5625}},
        {"height leads", {275, 500}, {265, 400}, false, false, {}, Axis::height, {500 * 0.5625 + 40, 500}},
        {"a tie goes to the width", {285, 420}, {265, 400}, false, false, {}, Axis::width, {285, 245 / 0.5625}},
        {"width minimum", {100, 400}, {265, 400}, false, false, {}, Axis::width, {215, kLong}},
        {"height minimum", {265, 100}, {265, 400}, false, false, {}, Axis::height, {215, kLong}},
        {"a stored axis holds", {500, 400}, {265, 400}, false, false, Axis::height, Axis::height, {265, 400}},
        {"panel", {585, 420}, {545, 400}, false, true, {}, Axis::width, {585, 265 / 0.5625}},
        {"landscape", {831, 400}, {751, 400}, true, false, {}, Axis::width, {831, 791 * 9.0 / 16}},
        {"landscape minimum", {200, 100}, {751, 400}, true, false, {}, Axis::width, {kLong + 40, 175}},
        {"not finite keeps the size", {kInf, 400}, {265, 400}, false, false, {}, Axis::width, {265, 400}},
    };
    for (const auto& c : cases) {
        // The call reads this axis and writes its choice back, so each row works on a copy. An
        // infinite width leaves the size alone but still stores the width axis.
        std::optional<Axis> axis = c.axisBefore;
        // The product is 0 in landscape, a ratio that cannot be used, so those rows also check the
        // fallback to 16:9: 791 × 9 / 16 = 444.94.
        const QSizeF out = S::constrainedLiveResizeSize(c.proposed, c.current, 0.5625 * !c.landscape, c.landscape,
                                                        c.panel, axis);
        ExpectSize(out, c.result.width(), c.result.height(), c.name);
        EXPECT_EQ(axis, c.axisAfter) << c.name;
    }
}

// Where a drag takes a 300 × 600 frame (y up from its bottom): each edge's band is 24 points deep
// and ends 24 points before the corners, both bounds included on the edge side and excluded at
// the corners.
TEST(DeviceWindowSizingTest, ThePointerDecidesTheAxisAlongTheEdgesOnly)
{
    // On the right edge x = 276 is in the band and 275 is not. Near a corner one point decides:
    // (24, 25) belongs to the left edge, (25, 24) to the bottom one and (24, 24) to neither.
    const QSizeF frame(300, 600);
    struct Case {
        QPointF at;
        std::optional<Axis> axis;
    } cases[] = {
        {{300, 300}, Axis::width},  {{276, 300}, Axis::width},   {{275, 300}, {}},            {{0, 300}, Axis::width},
        {{24, 300}, Axis::width},   {{25, 300}, {}},             {{150, 0}, Axis::height},    {{150, 24}, Axis::height},
        {{150, 25}, {}},            {{150, 576}, Axis::height},  {{150, 575}, {}},            {{150, 600}, Axis::height},
        {{300, 24}, {}},            {{300, 25}, Axis::width},    {{300, 575}, Axis::width},   {{300, 576}, {}},
        {{24, 24}, {}},             {{290, 590}, {}},            {{24, 25}, Axis::width},     {{25, 24}, Axis::height},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S::liveResizeAxisFor(c.at, frame), c.axis) << c.at.x() << "," << c.at.y();
    }
}

TEST(DeviceWindowSizingTest, OrientationValuesAndQuarterTurns)
{
    // Value 3 gives -90 and not 270, and a value outside 1 to 3 counts as upright.
    const std::pair<int, double> angles[] = {{1, 90}, {2, 180}, {3, -90}, {7, 0}, {0, 0}, {-1, 0}};
    for (const auto& [value, degrees] : angles) EXPECT_EQ(S::orientationAngle(value), degrees) << value;
    // The sign and full circles do not matter: 450 is 360 + 90. A fraction above the quarter turn
    // still counts, as in 90.7, while 89.9 falls short.
    const std::pair<double, bool> turns[] = {{90, true},   {270, true},  {-90, true},  {-270, true}, {450, true},
                                             {90.7, true}, {0, false},   {180, false}, {-180, false}, {89.9, false},
                                             {kNaN, false}};
    for (const auto& [degrees, quarter] : turns) EXPECT_EQ(S::isQuarterTurn(degrees), quarter) << degrees;
}

TEST(DeviceWindowSizingTest, PictureAfterATurn)
{
    // These are picture sizes without the sidebar. Going to landscape, the old width becomes the
    // height, and a width of 100 is raised to 175.
    ExpectSize(S::pictureSizeAfterTurn({715, 715 * 16.0 / 9}, false, true), 715 * 16.0 / 9, 715, "value 1 on the default");
    ExpectSize(S::pictureSizeAfterTurn({715 * 16.0 / 9, 715}, true, false), 715, 715 * 16.0 / 9, "and back");
    ExpectSize(S::pictureSizeAfterTurn({100, 150}, false, true), kLong, 175, "small to landscape");
    // Going to portrait, the old height becomes the width and the old width is not used: 400 × 176
    // gives 176 × 312.89.
    ExpectSize(S::pictureSizeAfterTurn({311, 175}, true, false), 175, kLong, "height 175 to portrait");
    ExpectSize(S::pictureSizeAfterTurn({400, 176}, true, false), 176, 176 / 0.5625, "just above");
    // 90° to -90° and 0° to 180°: the shape and the height stay.
    ExpectSize(S::pictureSizeAfterTurn({715 * 16.0 / 9, 715}, true, true), 715 * 16.0 / 9, 715, "landscape half turn");
    ExpectSize(S::pictureSizeAfterTurn({715, 715 * 16.0 / 9}, false, false), 715, 715 * 16.0 / 9, "portrait half turn");
    ExpectSize(S::pictureSizeAfterTurn({300, 100}, true, true), kLong, 175, "small landscape half turn");
}

TEST(DeviceWindowSizingTest, FirstSizeKeepsItsShapeAndFitsTheScreen)
{
    // The default is a picture 715 wide plus the sidebar. A screen 700 high leaves 700 × 0.5625 +
    // 40 = 433.75 of width, and one 300 wide leaves 260 for the picture and so 462.22 of height.
    // The minimum beats the screen, so 100 × 100 still gives 215 × 311.11.
    ExpectSize(S::initialContentSize(std::nullopt), 755, 715 * 16.0 / 9, "no screen");
    ExpectSize(S::initialContentSize(QSizeF(2560, 1400)), 755, 715 * 16.0 / 9, "a tall screen");
    ExpectSize(S::initialContentSize(QSizeF(1024, 700)), 700 * 0.5625 + 40, 700, "a short screen");
    ExpectSize(S::initialContentSize(QSizeF(300, 2000)), 300, 260 / 0.5625, "a narrow screen");
    ExpectSize(S::initialContentSize(QSizeF(100, 100)), 215, kLong, "never below the minimum");
}

TEST(AspectRatioCommandTest, RatiosInMenuOrderAndTheirNotification)
{
    using R = CommandProcessor::AspectRatio;
    const std::vector<std::pair<std::string, double>> expected = {
        {"9:16", 0.5625}, {"3:4", 0.75}, {"1:1", 1.0}, {"4:3", 4.0 / 3}, {"16:9", 16.0 / 9}, {"21:9", 7.0 / 3}};
    const auto& all = CommandProcessor::allAspectRatios();
    ASSERT_EQ(all.size(), expected.size());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(CommandProcessor::rawValue(all[i]), expected[i].first);
        EXPECT_DOUBLE_EQ(CommandProcessor::value(all[i]), expected[i].second);
        EXPECT_EQ(CommandProcessor::aspectRatio(expected[i].first), all[i]);
    }
    for (const char* raw : {"21:10", "16:9 ", "", "9：16"}) EXPECT_FALSE(CommandProcessor::aspectRatio(raw)) << raw;

    NotificationCenter center;
    std::vector<Notification> seen;
    auto observation = center.observe("aspectRatioCommand", [&](const Notification& n) { seen.push_back(n); });
    CommandProcessor::postAspectRatioCommand(R::landscape_21_9, 0, center);
    ASSERT_EQ(seen.size(), 1u);
    // The ratio travels as a number, 7 / 3 as a double, and not as the menu's text.
    EXPECT_EQ(seen[0].userInfo, nlohmann::json::parse(R"({"aspectRatio": 2.3333333333333335, "deviceID": 0})"));
}

}  // namespace
