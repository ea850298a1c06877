/*
 * Measures and paints single lines of text, symbols and badges straight onto a QPainter. Measuring
 * and drawing both get their font from qtFont at the current text scale, so a width asked for in
 * advance fits what is drawn later at the same scale. Badges and section headers end in
 * drawTextLine. Painter changes sit between save and restore, so the caller's pen, font and brush
 * survive.
 */
#include "app/viewkit/widgets/sidebar_list_painting.h"

#include <cmath>

#include <QFontMetrics>
#include <QPainterPath>
#include <QPalette>

#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

QString qtString(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// Returns the width of the text as shown, after eliding, so with left alignment the next item can
// be placed right behind it. The colour none stands for the label colour.
int drawTextLine(QPainter& painter, const QRect& rect, std::string_view text, TextStyle style,
                 ui::NamedColour colour, const QPalette& palette, std::optional<FontWeight> weight,
                 Qt::TextElideMode elide, Qt::Alignment align, bool monospacedDigits)
{
    const QFont font = qtFont(style, currentTextScale(), weight, monospacedDigits);
    const QFontMetrics metrics(font);
    const QString shown = metrics.elidedText(qtString(text), elide, rect.width());
    painter.save();
    painter.setFont(font);
    painter.setPen(ui::namedColour(colour == ui::NamedColour::none ? ui::NamedColour::label : colour, palette));
    painter.drawText(rect, static_cast<int>(align | Qt::TextSingleLine), shown);
    painter.restore();
    return metrics.horizontalAdvance(shown);
}

int lineHeight(TextStyle style, std::optional<FontWeight> weight)
{
    return QFontMetrics(qtFont(style, currentTextScale(), weight)).height();
}

// Width of the whole text, with no eliding, so it can exceed what drawTextLine returns for a
// narrow rect.
int textWidth(std::string_view text, TextStyle style, std::optional<FontWeight> weight)
{
    return QFontMetrics(qtFont(style, currentTextScale(), weight)).horizontalAdvance(qtString(text));
}

void drawSymbol(QPainter& painter, const QRect& rect, std::string_view symbol, int size, ui::NamedColour tint,
                const QPalette& palette, double opacity)
{
    const QImage image = ui::symbolImage(symbol, QSize(size * 2, size * 2), ui::namedColour(tint, palette), opacity);
    if (image.isNull()) return;
    // Centred in rect, also when rect is the smaller: a 16-point symbol in a 10-point rect starts
    // 3 before it and overhangs both sides.
    const QRect target(rect.x() + (rect.width() - size) / 2, rect.y() + (rect.height() - size) / 2, size, size);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image);
    painter.restore();
}

// The 10 extra leave 5 on each side, as drawBadge centres the text.
int badgeWidth(std::string_view text) { return textWidth(text, TextStyle::caption2, FontWeight::semibold) + 10; }

int drawBadge(QPainter& painter, QPoint leftCentre, std::string_view text, ui::NamedColour textColour,
              ui::NamedColour fill, const QPalette& palette)
{
    const int width = badgeWidth(text);
    const int height = lineHeight(TextStyle::caption2, FontWeight::semibold) + 2;
    const QRect rect(leftCentre.x(), leftCentre.y() - height / 2, width, height);
    QColor background = ui::namedColour(fill, palette);
    background.setAlphaF(0.15f);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    painter.drawRoundedRect(rect, height / 2.0, height / 2.0);
    painter.restore();
    drawTextLine(painter, rect, text, TextStyle::caption2, textColour, palette, FontWeight::semibold, Qt::ElideNone,
                 Qt::AlignCenter);
    return width;
}

void drawSectionHeader(QPainter& painter, const QRect& rect, std::string_view text, const QPalette& palette)
{
    // The text is elided to what the insets leave: a rect 200 wide has room for 180.
    drawTextLine(painter, rect.adjusted(10, 0, -10, 0), text, TextStyle::subheadline, ui::NamedColour::secondaryLabel,
                 palette, FontWeight::semibold, Qt::ElideRight, Qt::AlignLeft | Qt::AlignBottom);
}

}  // namespace corvane::app
