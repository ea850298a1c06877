#include "platform/foundation/format_bytes.h"

#include <cmath>
#include <cstdio>

namespace corvane::platform {

std::string formatByteCount(std::int64_t bytes) {
    if (bytes < 1000 && bytes > -1000) return std::to_string(bytes) + " bytes";
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = -1;
    while (std::fabs(value) >= 1000 && unit < 3) {
        value /= 1000;
        ++unit;
    }
    const double magnitude = std::fabs(value);
    const int decimals = magnitude >= 100 ? 0 : magnitude >= 10 ? 1 : 2;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string number = text;
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return number + " " + kUnits[unit];
}

}  // namespace corvane::platform
