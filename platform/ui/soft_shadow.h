// The soft shadow a raised surface (a sheet, a card) casts on the window
// below it. The window system draws none here (there may be no compositor
// at all), and a graphics effect on the surface would render its children
// through a cached picture that their own updates (a scroll bar's thumb)
// don't always reach, so the window under the surface paints it.
#pragma once

class QColor;
class QPainter;
class QRect;

namespace corvane::ui {

// Shades rings around `surface` (in the painter's coordinates) out to
// `spread` points, `drop` points lower, adding up to `colour` at its edge.
void drawSoftShadow(QPainter& painter, const QRect& surface, int spread, int drop, const QColor& colour);

}  // namespace corvane::ui
