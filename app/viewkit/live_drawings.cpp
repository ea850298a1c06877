/*
 * Computes coordinates for a sparkline and widths for a segmented bar, with y growing downwards.
 * sparklineChange runs both histories through sparklinePoints and compares the results, so it
 * judges by what would be drawn and not by the raw values.
 */
#include "app/viewkit/live_drawings.h"

#include <algorithm>
#include <cmath>

namespace corvane::app {

std::vector<SparklinePoint> sparklinePoints(const std::vector<double>& values, int maxCount, double width,
                                            double height)
{
    std::vector<SparklinePoint> points;
    if (values.size() < 2) return points;
    // The points are the ends of the slots, so 30 of them over 290 lie 10 apart. The lower bound
    // of 1 avoids dividing by zero when maxCount is 1.
    const double slot = width / std::max(maxCount - 1, 1);
    points.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        double v = values[i];
        // Not-a-number needs its own test, as it compares false with everything and would pass
        // both clamps.
        if (std::isnan(v) || v < 0) v = 0;
        if (v > 1) v = 1;
        points.push_back({slot * static_cast<double>(i), height * (1 - v)});
    }
    return points;
}

std::optional<SparklineSpan> sparklineChange(const std::vector<double>& before, const std::vector<double>& after,
                                             int maxCount, double width, double height, double tolerance)
{
    const auto old = sparklinePoints(before, maxCount, width, height);
    const auto now = sparklinePoints(after, maxCount, width, height);
    if (old.empty() && now.empty()) return std::nullopt;
    if (old.empty() || now.empty()) return SparklineSpan{0, width};
    // Both lists use the same slot, so index i has the same x in either, and the longer one also
    // covers points that came or went.
    const auto& longer = old.size() >= now.size() ? old : now;
    std::optional<SparklineSpan> span;
    for (std::size_t i = 0; i < longer.size(); ++i) {
        // The two size checks must stay first: they keep the indexing after them within both
        // lists.
        const bool moved = i >= old.size() || i >= now.size() || std::abs(old[i].x - now[i].x) > tolerance ||
                           std::abs(old[i].y - now[i].y) > tolerance;
        if (!moved) continue;
        // A point shapes the segments on either side of it, and the area
        // under them down to the bottom.
        const double from = longer[i == 0 ? 0 : i - 1].x;
        // A fourth point added at x = 30 gives the span 20 to 30: back to the point before it, and
        // no further than the last.
        const double to = longer[std::min(i + 1, longer.size() - 1)].x;
        if (!span) span = SparklineSpan{from, to};
        span->from = std::min(span->from, from);
        span->to = std::max(span->to, to);
    }
    return span;
}

std::vector<double> segmentWidths(const std::vector<std::int64_t>& bytes, std::int64_t capacity, double width)
{
    if (std::isnan(width) || width < 0) width = 0;
    const double whole = static_cast<double>(std::max<std::int64_t>(capacity, 1));
    std::vector<double> widths;
    widths.reserve(bytes.size());
    for (const auto size : bytes) widths.push_back(width * static_cast<double>(size) / whole);
    return widths;
}

}  // namespace corvane::app
