#include "models/config/display_config.h"

#include "base/field_table.h"

namespace corvane {

CORVANE_DEFINE_RECORD(DisplayConfig,
    field("id", &DisplayConfig::id),
    field("widthInPixels", &DisplayConfig::widthInPixels),
    field("heightInPixels", &DisplayConfig::heightInPixels),
    field("pixelsPerInch", &DisplayConfig::pixelsPerInch))

}  // namespace corvane
