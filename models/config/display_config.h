// One further virtual display of a VM, besides the primary display that the
// VM configuration describes with its own width, height and density.
#pragma once

#include <cstdint>

#include "base/coding_fwd.h"

namespace corvane {

// The record checks nothing: zero or negative sizes are kept as they are and
// judged where the machine is built.
struct DisplayConfig {
    UUID id;
    std::int64_t widthInPixels = 0;
    std::int64_t heightInPixels = 0;
    std::int64_t pixelsPerInch = 0;

    CORVANE_RECORD(DisplayConfig)
};

}  // namespace corvane
