/*
 * Builds QFonts from text styles and reads the scale back: the style overload and rootFont go
 * through scaledFont into the ScaledFont overload, and textScaleOf divides a root font's pixels by
 * the body size.
 */
#include "app/viewkit/widgets/scaled_font.h"

#include <cmath>

namespace corvane::app {

namespace {

QFont::Weight qtWeight(FontWeight weight)
{
    switch (weight) {
    case FontWeight::regular: return QFont::Normal;
    case FontWeight::medium: return QFont::Medium;
    case FontWeight::semibold: return QFont::DemiBold;
    case FontWeight::bold: return QFont::Bold;
    }
    return QFont::Normal;
}

}  // namespace

QFont qtFont(const ScaledFont& font)
{
    QFont qt(font.monospaced ? QStringLiteral("DejaVu Sans Mono") : QStringLiteral("DejaVu Sans"));
    // Pixel sizes are whole numbers; the scaled size is rounded only here.
    qt.setPixelSize(std::max(1, static_cast<int>(std::lround(font.pointSize))));
    qt.setWeight(qtWeight(font.weight));
    // Where the family isn't installed, the hint steers Qt to another fixed-width font.
    if (font.monospaced) qt.setStyleHint(QFont::Monospace);
    return qt;
}

QFont qtFont(TextStyle style, double scale, std::optional<FontWeight> weight, bool monospacedDigit, bool monospaced)
{
    return qtFont(scaledFont(style, scale, weight, monospacedDigit, monospaced));
}

QFont rootFont(double scale)
{
    return qtFont(scaledFont(TextStyle::body, scale));
}

double textScaleOf(const QFont& root)
{
    // QFont gives -1 when the size was set in points.
    if (root.pixelSize() <= 0) return 1.0;
    // The pixel size was rounded: at scale 1.25 the body's 16.25 became 16, so the result comes
    // out below 1.25.
    return root.pixelSize() / baseSize(TextStyle::body);
}

}  // namespace corvane::app
