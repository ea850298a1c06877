/*
 * Turns byte counts into short texts in two stages: the value is divided until it fits its unit,
 * then a shared helper rounds it and trims zeros.
 */
#include "platform/foundation/format_bytes.h"

#include <cmath>
#include <cstdio>

namespace corvane::platform {

namespace {

// `value` in the unit `unit` with at most three significant digits and no
// trailing zeros.
std::string decimalText(double value, const char* unit) {
    const double magnitude = std::fabs(value);
    // The size picks the decimals: 4.294967296 gets two and reads "4.29", 10.7 gets one, 512 none.
    const int decimals = magnitude >= 100 ? 0 : magnitude >= 10 ? 1 : 2;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string number = text;
    // Without a decimal point nothing is trimmed, or "100" would become "1".
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    // Small negatives can round to "-0": -1 byte in kilobytes prints "-0.00".
    if (number == "-0") number = "0";
    return number + " " + unit;
}

constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};

}  // namespace

std::string formatByteCount(std::int64_t bytes) {
    if (bytes < 1000 && bytes > -1000) return std::to_string(bytes) + " bytes";
    double value = static_cast<double>(bytes);
    // Starts below the table; the early return guarantees at least one division, so the index ends
    // at 0 or more.
    int unit = -1;
    while (std::fabs(value) >= 1000 && unit < 3) {
        value /= 1000;
        ++unit;
    }
    return decimalText(value, kUnits[unit]);
}

namespace {

std::string kilobytesToGigabytes(std::int64_t bytes, double step) {
    double value = static_cast<double>(bytes) / step;
    int unit = 0;
    while (std::fabs(value) >= step && unit < 2) {
        value /= step;
        ++unit;
    }
    return decimalText(value, kUnits[unit]);
}

}  // namespace

std::string formatByteCountKBToGB(std::int64_t bytes) { return kilobytesToGigabytes(bytes, 1000); }

std::string formatBinaryByteCountKBToGB(std::int64_t bytes) { return kilobytesToGigabytes(bytes, 1024); }

}  // namespace corvane::platform
