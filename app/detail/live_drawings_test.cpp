/*
 * Checks the drawing geometry with small numbers worked out by hand, covering the ordinary spacing
 * as well as the inputs the functions clamp.
 */
#include "app/detail/live_drawings.h"

#include <cmath>

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

TEST(Sparkline, NothingUnderTwoValues)
{
    EXPECT_TRUE(sparklinePoints({}, 30, 290, 26).empty());
    EXPECT_TRUE(sparklinePoints({0.5}, 30, 290, 26).empty());
}

TEST(Sparkline, ValuesOneSlotApartFromTheLeft)
{
    std::vector<double> ten(10, 0.5);
    const auto points = sparklinePoints(ten, 30, 290, 26);
    ASSERT_EQ(points.size(), 10u);
    EXPECT_DOUBLE_EQ(points.back().x, 90);  // nine twenty-ninths of 290
    // Half of the height of 26, since 0.5 lies midway.
    EXPECT_DOUBLE_EQ(points.front().y, 13);
    std::vector<double> thirty(30, 0);
    // Thirty values span 29 slots of 10, so a full history ends exactly at the right edge, and
    // zeros lie on the bottom.
    EXPECT_DOUBLE_EQ(sparklinePoints(thirty, 30, 290, 26).back().x, 290);
    EXPECT_DOUBLE_EQ(sparklinePoints(thirty, 30, 290, 26).back().y, 26);
}

TEST(Sparkline, ClampsAndGuardsTheSlotCount)
{
    // A count of 1 makes the divisor 1, so a slot is the whole width and the third point lands at
    // 200.
    const auto points = sparklinePoints({1.3, -0.4, std::nan("")}, 1, 100, 20);
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0], (SparklinePoint{0, 0}));
    EXPECT_EQ(points[1], (SparklinePoint{100, 20}));
    EXPECT_EQ(points[2], (SparklinePoint{200, 20}));
}

TEST(SegmentedBar, WidthsAgainstTheCapacity)
{
    struct Case {
        std::vector<std::int64_t> bytes;
        std::int64_t capacity;
        double width;
        std::vector<double> widths;
    } cases[] = {
        {{50, 25, 0}, 100, 200, {100, 50, 0}},
        {{2}, 0, 10, {20}},    // a capacity of 0 counts as one byte
        {{2}, -5, 10, {20}},
        {{50}, 100, -3, {0}},  // a negative width counts as 0
        {{50}, 100, std::nan(""), {0}},
    };
    // Exact comparison works because these quotients are whole numbers.
    for (const auto& c : cases) EXPECT_EQ(segmentWidths(c.bytes, c.capacity, c.width), c.widths);
}

}  // namespace
}  // namespace corvane::app
