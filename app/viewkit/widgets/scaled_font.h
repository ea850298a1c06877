// The Qt font of a named text style at the application's text scale: DejaVu
// Sans (its digits are of equal width) or DejaVu Sans Mono, sized in pixels
// so that one point of the design is one device-independent pixel.
#pragma once

#include <QFont>

#include "app/viewkit/text_size.h"

namespace corvane::app {

QFont qtFont(const ScaledFont& font);
QFont qtFont(TextStyle style, double scale, std::optional<FontWeight> weight = std::nullopt,
             bool monospacedDigit = false, bool monospaced = false);
// The window root's default font: 13 points times the scale.
QFont rootFont(double scale);
// The scale a root font was made at (1 for a font without a pixel size).
double textScaleOf(const QFont& root);

}  // namespace corvane::app
