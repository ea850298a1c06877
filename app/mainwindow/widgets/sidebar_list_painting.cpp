/*
 * Draws the pieces that sidebar rows are made of: text lines, symbols, badges, spinners and
 * section headers. Fonts come from the text style at the current text scale, and colours are
 * resolved against the palette passed in, so both are looked up anew on each call. The measuring
 * functions use the same font lookup as the drawing, which lets `drawBadge` size its capsule
 * before `drawTextLine` fills it. Functions that change the painter's state save and restore it.
 */
#include "app/mainwindow/widgets/sidebar_list_painting.h"

#include <cmath>

#include <QFontMetrics>
#include <QPainterPath>
#include <QPalette>

#include "app/mainwindow/widgets/view_support.h"
#include "app/tasks/widgets/scaled_font.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

// Passes the length along, so the view needs no terminating zero.
QString qtString(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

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
    // The width of the text after eliding, not of the full string, so a caller can place something
    // right behind it.
    return metrics.horizontalAdvance(shown);
}

int lineHeight(TextStyle style, std::optional<FontWeight> weight)
{
    return QFontMetrics(qtFont(style, currentTextScale(), weight)).height();
}

int textWidth(std::string_view text, TextStyle style, std::optional<FontWeight> weight)
{
    return QFontMetrics(qtFont(style, currentTextScale(), weight)).horizontalAdvance(qtString(text));
}

void drawSymbol(QPainter& painter, const QRect& rect, std::string_view symbol, int size, ui::NamedColour tint,
                const QPalette& palette, double opacity)
{
    // Rendered at twice the drawn size and scaled down into `target`, which keeps it sharp on
    // dense screens. A 16-point symbol in a 40 × 20 rect at the origin is drawn at (12, 2).
    const QImage image = ui::symbolImage(symbol, QSize(size * 2, size * 2), ui::namedColour(tint, palette), opacity);
    if (image.isNull()) return;
    const QRect target(rect.x() + (rect.width() - size) / 2, rect.y() + (rect.height() - size) / 2, size, size);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image);
    painter.restore();
}

// The 10 extra leave 5 on either side of the centred text.
int badgeWidth(std::string_view text) { return textWidth(text, TextStyle::caption2, FontWeight::semibold) + 10; }

int drawBadge(QPainter& painter, QPoint leftCentre, std::string_view text, ui::NamedColour textColour,
              ui::NamedColour fill, const QPalette& palette)
{
    const int width = badgeWidth(text);
    const int height = lineHeight(TextStyle::caption2, FontWeight::semibold) + 2;
    // `leftCentre` is the middle of the left edge: with a height of 16 and a y of 30, the badge
    // starts at 22.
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

void drawSpinner(QPainter& painter, const QRect& rect, int size, int step, const QPalette& palette)
{
    // Converted first because `QRect::center` rounds to whole pixels: a 16 × 16 rect at the origin
    // gives (7, 7) there and (8, 8) here.
    const QPointF centre = QRectF(rect).center();
    const double outer = size / 2.0;
    const double inner = outer * 0.45;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Eight spokes, 45 degrees apart. The remainder below runs from 0 to 7 and the opacity from
    // 0.25 to 1, as long as `step` is at most 8; a larger one can make the remainder negative.
    for (int spoke = 0; spoke < 8; ++spoke) {
        QColor colour = ui::namedColour(ui::NamedColour::secondaryLabel, palette);
        // The spoke at the current step is the darkest; the others fade behind it.
        colour.setAlphaF(static_cast<float>(0.25 + 0.75 * ((spoke - step + 8) % 8) / 7.0));
        // The width is 2 at size 16; the floor of 1.5 takes over below size 12.
        QPen pen(colour, std::max(1.5, size / 8.0), Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        const double angle = spoke * M_PI / 4.0;
        painter.drawLine(QPointF(centre.x() + inner * std::cos(angle), centre.y() + inner * std::sin(angle)),
                         QPointF(centre.x() + outer * std::cos(angle), centre.y() + outer * std::sin(angle)));
    }
    painter.restore();
}

void drawSectionHeader(QPainter& painter, const QRect& rect, std::string_view text, const QPalette& palette)
{
    drawTextLine(painter, rect.adjusted(10, 0, -10, 0), text, TextStyle::subheadline, ui::NamedColour::secondaryLabel,
                 palette, FontWeight::semibold, Qt::ElideRight, Qt::AlignLeft | Qt::AlignBottom);
}

}  // namespace corvane::app
