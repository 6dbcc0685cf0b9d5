// The touch marker of the simulator's test pattern: where it lands for points inside, at and
// beyond the edges, that it never hides the picture number, and that garbage coordinates from
// the network draw it somewhere harmless.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "VideoGenerator.h"

namespace {

using media_gen::VideoGenerator;

struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // [left, right) x [top, bottom)
    int pixels = 0;
};

struct Picture {
    int width, height;
    std::vector<uint8_t> y, u, v;
    Picture(int w, int h, int index) : width(w), height(h), y(w * h), u(w * h / 4), v(w * h / 4)
    {
        VideoGenerator::DrawPattern(index, w, h, y.data(), u.data(), v.data());
    }
    void Mark(double x, double yy) { VideoGenerator::DrawMarker(x, yy, width, height, y.data(), u.data(), v.data()); }
    // Pixels whose chroma is the marker's (the pattern's chroma stays within 96..159).
    Box Marker() const
    {
        Box b;
        for (int row = 0; row < height; ++row) {
            for (int col = 0; col < width; ++col) {
                const int c = (row / 2) * (width / 2) + col / 2;
                if (u[c] == 202 && v[c] == 222) {
                    EXPECT_EQ(y[row * width + col], 106) << "luma and chroma of the marker disagree at " << col << "," << row;
                    b.left = std::min(b.left, col);
                    b.top = std::min(b.top, row);
                    b.right = std::max(b.right, col + 1);
                    b.bottom = std::max(b.bottom, row + 1);
                    ++b.pixels;
                }
            }
        }
        return b;
    }
};

TEST(PatternMarker, NoMarkerUntilDrawnThenASquareCentredOnThePoint)
{
    EXPECT_EQ(Picture(360, 640, 7).Marker().pixels, 0);
    const int side = VideoGenerator::MarkerSide(360, 640);
    EXPECT_EQ(side, 18);  // a twentieth of the shorter side, even
    EXPECT_EQ(VideoGenerator::MarkerSide(64, 64), 8);  // and never under 8

    struct Case {
        double x, y;
        int left, top;  // the square's corner: centred, kept inside, on even pixels
    };
    const Case cases[] = {
        {0.5, 0.5, 170, 310},
        {0.3, 0.7, 98, 438},    // centre (108, 448) less 9, down to even
        {0.0, 0.5, 0, 310},     // at the left edge: kept inside
        {1.0, 1.0, 342, 622},   // the far corner
        {-3.0, 7.0, 0, 622},    // beyond the edges: clamped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        Picture p(360, 640, 7);
        p.Mark(c.x, c.y);
        const Box b = p.Marker();
        EXPECT_EQ(b.left, c.left);
        EXPECT_EQ(b.top, c.top);
        EXPECT_EQ(b.right - b.left, side);
        EXPECT_EQ(b.bottom - b.top, side);
        EXPECT_EQ(b.pixels, side * side);
    }
}

TEST(PatternMarker, NeverCoversThePictureNumberAndSurvivesGarbage)
{
    const int blocks = std::min(360 / 16, 640 / 4);  // rows of the number blocks
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double points[][2] = {{0.5, 0.0}, {0.02, 0.01}, {nan, nan}, {inf, -inf}};
    for (const auto& at : points) {
        SCOPED_TRACE(testing::Message() << at[0] << "," << at[1]);
        Picture p(360, 640, 0xA5C3);
        p.Mark(at[0], at[1]);
        const Box b = p.Marker();
        if (b.pixels > 0) {
            EXPECT_GE(b.top, blocks) << "the marker reaches into the number's blocks";
        }
        EXPECT_EQ(VideoGenerator::ReadPatternNumber(p.y.data(), 360, 360, 640), 0xA5C3);
    }
}

}  // namespace
