/*
 * Both functions are pure: they keep no state, take sizes as plain numbers and return their
 * results in input order.
 */
#include "app/detail/live_drawings.h"

#include <algorithm>
#include <cmath>

namespace corvane::app {

std::vector<SparklinePoint> sparklinePoints(const std::vector<double>& values, int maxCount, double width,
                                            double height)
{
    std::vector<SparklinePoint> points;
    if (values.size() < 2) return points;
    const double slot = width / std::max(maxCount - 1, 1);
    points.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        double v = values[i];
        // Needs its own not-a-number test, because both range comparisons are false for it and it
        // would reach y.
        if (std::isnan(v) || v < 0) v = 0;
        if (v > 1) v = 1;
        points.push_back({slot * static_cast<double>(i), height * (1 - v)});
    }
    return points;
}

std::vector<double> segmentWidths(const std::vector<std::int64_t>& bytes, std::int64_t capacity, double width)
{
    if (std::isnan(width) || width < 0) width = 0;
    // The floor of 1 keeps the division below defined for an empty or negative capacity.
    const double whole = static_cast<double>(std::max<std::int64_t>(capacity, 1));
    std::vector<double> widths;
    widths.reserve(bytes.size());
    for (const auto size : bytes) widths.push_back(width * static_cast<double>(size) / whole);
    return widths;
}

}  // namespace corvane::app
