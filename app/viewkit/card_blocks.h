// The small pieces the library dashboard is made of, as plain values: the two
// number formats, the stat card's value and gauge, the capacity bar's label,
// fill and colour, and the summary tile. The widgets only lay these out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/named_colour.h"

namespace corvane::app {

inline constexpr std::string_view kMissingFigure = "\u2014";  // a host figure that can't be measured
inline constexpr std::string_view kPendingValue = "\u2026";   // a value still pending
inline constexpr std::string_view kAbsentField = "-";         // a field the service didn't report

// "59m", "1h 1m", "1d 0h" from a number of seconds.
std::string uptimeText(double seconds);
// Bytes in units of 2^30 written "GB": one decimal below 100, else whole.
std::string gigabytesText(std::uint64_t bytes);
// Percentages are the task table's percentText: truncated toward zero.
// The dashboard's byte counts: powers of 1024 in MB, GB or TB.
std::string dashboardByteText(std::uint64_t bytes);

struct HostStatCardContent {
    std::string title;
    std::string symbol;
    std::string caption;
    std::optional<std::string> value;
    std::optional<double> fraction;
    std::vector<double> history;
    friend bool operator==(const HostStatCardContent&, const HostStatCardContent&) = default;
};

// The stat card's value line: the value, or "—" in the secondary colour.
struct StatValueLook {
    std::string text;
    ui::NamedColour colour = ui::NamedColour::label;
};
StatValueLook statValueLook(const HostStatCardContent& card);
// Its gauge: the fraction clamped to 0…1, tinted by the unclamped one.
struct GaugeLook {
    double value = 0;
    ui::NamedColour tint = ui::NamedColour::accent;
    double opacity = 1;
    friend bool operator==(const GaugeLook&, const GaugeLook&) = default;
};
GaugeLook statGaugeLook(std::optional<double> fraction);
// The sparkline shows from two values on.
bool showsSparkline(const HostStatCardContent& card);

struct CapacityBarContent {
    std::string title;
    std::string usedText;
    double fraction = 0;
    std::string overcommitNote;
    friend bool operator==(const CapacityBarContent&, const CapacityBarContent&) = default;
};
struct CapacityBarLook {
    std::string usedLabel;
    ui::NamedColour labelColour = ui::NamedColour::label;
    double fillWidth = 0;
    ui::NamedColour fillColour = ui::NamedColour::accent;
    bool showsNote = false;
};
// For a bar `barWidth` wide: an overcommitted one reads "<used> · ×<f> overcommitted" in red.
CapacityBarLook capacityBarLook(const CapacityBarContent& bar, double barWidth);

struct SummaryTileContent {
    std::string title;
    std::string value;
    std::string systemImage;
    ui::NamedColour tint = ui::NamedColour::secondaryLabel;
    friend bool operator==(const SummaryTileContent&, const SummaryTileContent&) = default;
};

// A title and value pair of the panels' grids.
struct MetricLineContent {
    std::string title;
    std::string value;
    friend bool operator==(const MetricLineContent&, const MetricLineContent&) = default;
};

}  // namespace corvane::app
