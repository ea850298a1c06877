/*
 * Checks the drawings' arithmetic with sizes that give round numbers: 290 over 30 slots puts the
 * points 10 apart. The change and bar tests run tables of cases, each row with its inputs and the
 * expected result.
 */
#include "app/viewkit/live_drawings.h"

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
    // Half of the height of 26.
    EXPECT_DOUBLE_EQ(points.front().y, 13);
    std::vector<double> thirty(30, 0);
    // A full history reaches the right edge exactly, and zeros lie on the bottom, at y = 26.
    EXPECT_DOUBLE_EQ(sparklinePoints(thirty, 30, 290, 26).back().x, 290);
    EXPECT_DOUBLE_EQ(sparklinePoints(thirty, 30, 290, 26).back().y, 26);
}

TEST(Sparkline, ClampsAndGuardsTheSlotCount)
{
    // With maxCount 1 the slot is the whole width of 100, so the later points lie at 100 and 200:
    // x isn't clamped to the width, only the values are. 1.3 draws at the top; -0.4 and
    // not-a-number draw at the bottom.
    const auto points = sparklinePoints({1.3, -0.4, std::nan("")}, 1, 100, 20);
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0], (SparklinePoint{0, 0}));
    EXPECT_EQ(points[1], (SparklinePoint{100, 20}));
    EXPECT_EQ(points[2], (SparklinePoint{200, 20}));
}

TEST(Sparkline, WhatANewHistoryChanges)
{
    using Span = std::optional<SparklineSpan>;
    // 290 wide over 30 slots: value i at x = 10 i.
    const std::vector<double> three{0.5, 0.5, 0.5};
    // The spans follow from the neighbours of the moved points: a change at index 2 of five
    // reaches from x = 10 to 30, and one at index 0 has no left neighbour and spans 0 to 10.
    struct Case {
        std::vector<double> before, after;
        Span span;
    } cases[] = {
        {three, three, std::nullopt},
        {{}, {0.5}, std::nullopt},                     // neither draws anything
        {{0.5}, three, SparklineSpan{0, 290}},         // a line appears
        {three, {0.5}, SparklineSpan{0, 290}},         // it goes
        {three, {0.5, 0.5, 0.5, 0.1}, SparklineSpan{20, 30}},  // a new last point
        {{0.5, 0.5, 0.5, 0.1}, three, SparklineSpan{20, 30}},  // one fewer
        {{0.5, 0.5, 0.5, 0.5, 0.5}, {0.5, 0.5, 0.9, 0.5, 0.5}, SparklineSpan{10, 30}},
        {{0.1, 0.5, 0.5, 0.5}, {0.2, 0.5, 0.5, 0.5}, SparklineSpan{0, 10}},
        {three, {0.5, 0.5, 0.5 + 1e-5}, std::nullopt},  // 0.00026 of a point: within the tolerance
        {{1.0, 0.5, 0.5}, {1.5, 0.5, 0.5}, std::nullopt},  // clamped: 1.5 draws as 1.0
    };
    for (const auto& c : cases) {
        const auto span = sparklineChange(c.before, c.after, 30, 290, 26, 0.01);
        ASSERT_EQ(span.has_value(), c.span.has_value()) << c.before.size() << " to " << c.after.size();
        // Two absent spans are a match, and there is nothing to dereference.
        if (!span) continue;
        EXPECT_DOUBLE_EQ(span->from, c.span->from);
        EXPECT_DOUBLE_EQ(span->to, c.span->to);
    }
}

TEST(SegmentedBar, WidthsAgainstTheCapacity)
{
    // In the first row 50 of 100 bytes take half of the width of 200. The rows with a capacity
    // below 1 show that a segment may come out wider than the bar: 10 × 2 ÷ 1 = 20.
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
    for (const auto& c : cases) EXPECT_EQ(segmentWidths(c.bytes, c.capacity, c.width), c.widths);
}

}  // namespace
}  // namespace corvane::app
