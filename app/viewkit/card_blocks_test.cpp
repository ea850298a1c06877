/*
 * Pins the dashboard's formats and looks at the values where they change: unit steps, rounding
 * limits, colour thresholds and missing figures. The cases call the plain functions directly, so
 * no application or widget is needed.
 */
#include "app/viewkit/card_blocks.h"

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

using ui::NamedColour;

// The pairs sit on both sides of the minute, hour and day steps. 59.9 gives "0m" because fractions
// are cut, and 86400 gives "1d 0h" because the hours are shown even when zero.
TEST(DashboardBlocks, UptimeText)
{
    const std::pair<double, const char*> cases[] = {
        {59, "0m"},       {3599, "59m"},      {3700, "1h 1m"}, {86399, "23h 59m"},
        {86400, "1d 0h"}, {90061, "1d 1h"},   {59.9, "0m"},    {0, "0m"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(uptimeText(seconds), text) << seconds;
}

// One byte separates "100.0 GB" from "100 GB": the lower count is still below the limit and only
// rounds up when printed.
TEST(DashboardBlocks, GigabytesCountInUnitsOfTwoToTheThirty)
{
    const std::pair<std::uint64_t, const char*> cases[] = {
        {17179869184ull, "16.0 GB"},
        {137438953472ull, "128 GB"},
        {107374182400ull, "100 GB"},
        {107374182399ull, "100.0 GB"},
        {0, "0.0 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(gigabytesText(bytes), text) << bytes;
}

// 1536 MB is divided once and reads "1.5 GB". The last case has four digits and no larger unit to
// move to, so it must appear whole and without an exponent.
TEST(DashboardBlocks, ByteCountsInBinaryMegaGigaAndTerabytes)
{
    EXPECT_EQ(dashboardByteText(512ull << 20), "512 MB");
    EXPECT_EQ(dashboardByteText(1536ull << 20), "1.5 GB");
    EXPECT_EQ(dashboardByteText(64ull << 30), "64 GB");
    EXPECT_EQ(dashboardByteText(2ull << 40), "2 TB");
    EXPECT_EQ(dashboardByteText(5000ull << 40), "5000 TB");
}

TEST(DashboardBlocks, StatCardWithoutFigures)
{
    // Value and fraction are empty, while the history holds a single point, one short of a
    // sparkline.
    HostStatCardContent card{"CPU", "cpu", "8 cores", {}, {}, {0.5}};
    const auto value = statValueLook(card);
    EXPECT_EQ(value.text, "\u2014");
    EXPECT_EQ(value.colour, NamedColour::secondaryLabel);
    const auto gauge = statGaugeLook(card.fraction);
    EXPECT_EQ(gauge.value, 0);
    EXPECT_EQ(gauge.tint, NamedColour::secondaryLabel);
    // The faded track tells a missing figure from a measured zero, which keeps full opacity.
    EXPECT_EQ(gauge.opacity, 0.25);
    EXPECT_FALSE(showsSparkline(card));
    card.history.push_back(0.6);
    EXPECT_TRUE(showsSparkline(card));
}

// Covers the limits 0.7 and 0.9 themselves, which belong to the stronger colour, and fractions
// outside 0 to 1, where the value is clamped.
TEST(DashboardBlocks, GaugeTints)
{
    struct Case {
        double fraction;
        double value;
        NamedColour tint;
    } cases[] = {
        {1.2, 1, NamedColour::systemRed},   {0.9, 0.9, NamedColour::systemRed},
        {0.75, 0.75, NamedColour::systemOrange}, {0.7, 0.7, NamedColour::systemOrange},
        {0.69, 0.69, NamedColour::accent},  {-0.2, 0, NamedColour::accent},
    };
    for (const auto& c : cases) {
        const auto look = statGaugeLook(c.fraction);
        EXPECT_DOUBLE_EQ(look.value, c.value) << c.fraction;
        EXPECT_EQ(look.tint, c.tint) << c.fraction;
        EXPECT_EQ(look.opacity, 1);
    }
}

TEST(DashboardBlocks, CapacityBars)
{
    const auto look = [](double fraction) {
        // A width of 200 makes the expected fills easy to check: a fraction of 0.5 gives 100.
        return capacityBarLook({"Memory", "8.0 GB of 16.0 GB", fraction, "The note."}, 200);
    };
    // The boundary case: the bar is full, yet label and note stay as for a bar with room left.
    const auto full = look(1);
    EXPECT_EQ(full.usedLabel, "8.0 GB of 16.0 GB");
    EXPECT_EQ(full.labelColour, NamedColour::label);
    EXPECT_EQ(full.fillWidth, 200);
    EXPECT_EQ(full.fillColour, NamedColour::systemOrange);
    EXPECT_FALSE(full.showsNote);

    // Above 1 the fill stays at the bar's width, and the excess shows only in label, colour and
    // note.
    const auto twice = look(2);
    EXPECT_EQ(twice.usedLabel, "8.0 GB of 16.0 GB \u00B7 \u00D72.0 overcommitted");
    EXPECT_EQ(twice.labelColour, NamedColour::systemRed);
    EXPECT_EQ(twice.fillWidth, 200);
    EXPECT_EQ(twice.fillColour, NamedColour::systemRed);
    EXPECT_TRUE(twice.showsNote);
    EXPECT_EQ(look(1.5).usedLabel, "8.0 GB of 16.0 GB \u00B7 \u00D71.5 overcommitted");

    // Zero still draws the minimum stub of 4.
    const auto empty = look(0);
    EXPECT_EQ(empty.fillWidth, 4);
    EXPECT_EQ(empty.fillColour, NamedColour::accent);
    EXPECT_EQ(look(0.5).fillWidth, 100);
    EXPECT_EQ(look(0.8).fillColour, NamedColour::systemOrange);
}

}  // namespace
}  // namespace corvane::app
