// The named colours the runner window's models speak in: the palette table of
// platform/ui. The Qt views map each one to a palette colour; the models
// never see a pixel value.
#pragma once

#include "platform/ui/named_colour.h"

namespace corvane::runner {

using ui::NamedColour;

}  // namespace corvane::runner
