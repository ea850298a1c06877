// The geometry of the two small live drawings: a sparkline over a history of
// fractions and a bar of byte segments against a capacity. Plain numbers, so
// the drawings' rules are tested without a display.
#pragma once

#include <cstdint>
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

// Each segment's width: w × bytes ÷ max(capacity, 1), a negative or
// not-a-number width counting as 0.
std::vector<double> segmentWidths(const std::vector<std::int64_t>& bytes, std::int64_t capacity, double width);

}  // namespace corvane::app
