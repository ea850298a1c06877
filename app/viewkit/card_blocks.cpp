/*
 * Turns raw figures into the texts, colours and widths the dashboard shows. Each function depends
 * on its arguments alone and keeps no state, so they can be called in any order. Missing figures
 * and values outside the normal range are settled here, before a widget sees them.
 */
#include "app/viewkit/card_blocks.h"

#include <cmath>
#include <algorithm>
#include <cstdio>

namespace corvane::app {

std::string uptimeText(double seconds)
{
    const auto s = static_cast<std::int64_t>(seconds);  // toward zero
    const std::int64_t m = s / 60;
    // Minutes into the current day: 90061 s is 1501 min, which leaves 61 and so reads "1d 1h".
    const std::int64_t d = m % 1440;
    const std::int64_t h = d / 60;
    if (s >= 86400) return std::to_string(s / 86400) + "d " + std::to_string(h) + "h";
    if (d >= 60) return std::to_string(h) + "h " + std::to_string(m % 60) + "m";
    return std::to_string(m) + "m";
}

std::string gigabytesText(std::uint64_t bytes)
{
    const double g = static_cast<double>(bytes) / 1073741824.0;
    // The limit is tested before rounding, so a value just under 100 prints "100.0 GB" and exactly
    // 100 prints "100 GB".
    if (g < 100) {
        char text[64];
        std::snprintf(text, sizeof text, "%.1f GB", g);
        return text;
    }
    return std::to_string(static_cast<std::uint64_t>(g)) + " GB";
}

std::string dashboardByteText(std::uint64_t bytes)
{
    constexpr double mb = 1024.0 * 1024.0;
    const char* units[] = {"MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / mb;
    int unit = 0;
    // Stops at the last unit, so 5000 TB stays in TB and the index stays inside the array.
    while (unit < 2 && value >= 1024) {
        value /= 1024;
        ++unit;
    }
    // At most three significant digits, no trailing zeros: "512 MB", "1.5 GB", "10.7 GB".
    char number[64];
    // "%.3g" would write 1010 as "1.01e+03", so values from 1000 on are printed whole.
    std::snprintf(number, sizeof number, value >= 1000 ? "%.0f" : "%.3g", value);
    return std::string(number) + " " + units[unit];
}

StatValueLook statValueLook(const HostStatCardContent& card)
{
    if (card.value) return {*card.value, ui::NamedColour::label};
    return {std::string(kMissingFigure), ui::NamedColour::secondaryLabel};
}

GaugeLook statGaugeLook(std::optional<double> fraction)
{
    GaugeLook look;
    if (!fraction) {
        look.tint = ui::NamedColour::secondaryLabel;
        look.opacity = 0.25;
        return look;
    }
    const double f = *fraction;
    // NaN is tested explicitly, since it would pass both range comparisons and reach the gauge.
    look.value = std::isnan(f) || f < 0 ? 0 : (f > 1 ? 1 : f);
    // The tint uses the unclamped fraction: 1.2 fills the gauge to 1 and is red.
    if (f >= 0.9) look.tint = ui::NamedColour::systemRed;
    else if (f >= 0.7) look.tint = ui::NamedColour::systemOrange;
    else look.tint = ui::NamedColour::accent;
    return look;
}

bool showsSparkline(const HostStatCardContent& card) { return card.history.size() >= 2; }

CapacityBarLook capacityBarLook(const CapacityBarContent& bar, double barWidth)
{
    CapacityBarLook look;
    const double f = bar.fraction;
    if (f > 1) {
        char number[64];
        std::snprintf(number, sizeof number, "%.1f", f);
        look.usedLabel = bar.usedText + " \u00B7 \u00D7" + number + " overcommitted";
        look.labelColour = ui::NamedColour::systemRed;
        look.showsNote = true;
    } else {
        look.usedLabel = bar.usedText;
    }
    // A nearly empty bar keeps a visible stub 4 wide: 0.01 of 200 would be 2.
    look.fillWidth = f >= 1 ? barWidth : std::max(f * barWidth, 4.0);
    // Exactly 1 is full but not overcommitted, so it is orange and has no note.
    if (f > 1) look.fillColour = ui::NamedColour::systemRed;
    else if (f >= 0.8) look.fillColour = ui::NamedColour::systemOrange;
    else look.fillColour = ui::NamedColour::accent;
    return look;
}

}  // namespace corvane::app
