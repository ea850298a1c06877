// One further virtual display of a VM, besides the primary display that the
// VM configuration describes with its own width, height and density.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/json_coding.h"

namespace corvane {

// The record checks nothing: zero or negative sizes are kept as they are and
// judged where the machine is built.
struct DisplayConfig {
    UUID id;
    std::int64_t widthInPixels = 0;
    std::int64_t heightInPixels = 0;
    std::int64_t pixelsPerInch = 0;

    Json toJSON() const;
    static DisplayConfig fromJSON(const Json& json, const CodingPath& path);

    friend bool operator==(const DisplayConfig&, const DisplayConfig&) = default;
};

}  // namespace corvane

template <>
struct std::hash<corvane::DisplayConfig> {
    std::size_t operator()(const corvane::DisplayConfig& value) const noexcept;
};
