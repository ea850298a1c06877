// The named colours the runner window's models speak in. The Qt views map
// each one to a palette colour; the models never see a pixel value.
#pragma once

namespace corvane::runner {

enum class NamedColour {
    none,            // the control's own colour (an untinted symbol)
    label,           // ordinary text
    secondaryLabel,  // less important text and symbols
    tertiaryLabel,   // disabled or absent things
    accent,          // the user's accent colour: something is active
    systemGreen,
    systemOrange,    // attention: outdated agent, failed forwards
};

}  // namespace corvane::runner
