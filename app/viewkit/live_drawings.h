// The geometry of the two small live drawings: a sparkline over a history of
// fractions and a bar of byte segments against a capacity. Plain numbers, so
// the drawings' rules are tested without a display.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::app {

struct SparklinePoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const SparklinePoint&, const SparklinePoint&) = default;
};

// Value i at x = i × width ÷ max(maxCount − 1, 1) and y = (1 − v) × height,
// v clamped to 0…1 (not-a-number as 0); none under two values.
std::vector<SparklinePoint> sparklinePoints(const std::vector<double>& values, int maxCount, double width,
                                            double height);

// The columns a new history changes in a sparkline drawn from the old one:
// the x span, in the drawing's own units, of every segment with an end
// that moved by more than `tolerance` (or came or went), from the point
// before it to the point after it. None when the two draw the same; the
// whole width when one of them draws nothing and the other something.
struct SparklineSpan {
    double from = 0;
    double to = 0;
    friend bool operator==(const SparklineSpan&, const SparklineSpan&) = default;
};
std::optional<SparklineSpan> sparklineChange(const std::vector<double>& before, const std::vector<double>& after,
                                             int maxCount, double width, double height, double tolerance);

// Each segment's width: w × bytes ÷ max(capacity, 1), a negative or
// not-a-number width counting as 0.
std::vector<double> segmentWidths(const std::vector<std::int64_t>& bytes, std::int64_t capacity, double width);

}  // namespace corvane::app
