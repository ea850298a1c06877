// The palette table: each named colour in the light and the dark appearance.
#pragma once

#include <QColor>
#include <QPalette>

#include "platform/ui/named_colour.h"

namespace corvane::ui {

// Dark when the palette's window colour has a lightness below 128.
Appearance appearanceOf(const QPalette& palette);
// Text colours follow the palette's own text; the others come from the
// table of the palette's appearance. `none` is the invalid colour.
QColor namedColour(NamedColour colour, const QPalette& palette);
QColor namedColour(NamedColour colour, Appearance appearance);
// A Fusion palette of the appearance, for the application and screenshots.
QPalette paletteFor(Appearance appearance);

}  // namespace corvane::ui
