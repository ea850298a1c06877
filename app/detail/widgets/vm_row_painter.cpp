/*
 * Lays out, paints and hit-tests one VM's row: icon with state dot, name, optional symbols and
 * state line. layoutRow turns content, rectangle and scale into pixel rectangles; paintVMRow and
 * vmRowPartAt each call it afresh, so a point finds its part as long as both get the same
 * arguments. vmRowHelp turns that part into help text. vmRowHeight adds up the box, line and gap
 * measures on its own, so a change to them in layoutRow must be matched there.
 */
#include "app/detail/widgets/vm_row_painter.h"

#include <algorithm>
#include <cmath>

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include "app/viewkit/widgets/guest_icon_images.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

namespace {

using ui::NamedColour;

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// Rounds to the nearest whole pixel, halves away from zero: 9 points at scale 1.5 are 13.5, so 14.
int points(double value, double scale) { return static_cast<int>(std::lround(value * scale)); }

// Measuring and drawing share these fonts: a name measured in one and drawn in another would be
// cut or stand off from its symbols.
QFont nameFont(double scale) { return qtFont(TextStyle::title3, scale, FontWeight::medium); }
QFont stateFont(double scale) { return qtFont(TextStyle::caption, scale); }
QFont autoStartFont(double scale) { return qtFont(TextStyle::callout, scale, FontWeight::semibold); }
QFont diskFont(double scale) { return qtFont(TextStyle::subheadline, scale, FontWeight::semibold); }

// Where each part of a row lies.
struct RowLayout {
    // autoStart and diskSharing stay null rectangles when the row lacks them.
    QRect iconBox, icon, dot, name, autoStart, diskSharing, stateLine;
};

RowLayout layoutRow(const VMRowContent& row, const QRect& rect, double scale)
{
    RowLayout layout;
    const int box = points(34, scale);
    const int icon = points(32, scale);
    const int dot = points(9, scale);
    layout.iconBox = QRect(rect.left(), rect.center().y() - box / 2, box, box);
    // The icon sits at the box's top left, so the box's spare points lie to its right and below.
    layout.icon = QRect(layout.iconBox.topLeft(), QSize(icon, icon));
    // The dot's bottom-right corner on the icon's, then 2.5 right and down.
    const QPointF corner = QPointF(layout.icon.right() + 1, layout.icon.bottom() + 1) + QPointF(2.5, 2.5) * scale;
    // At scale 1 with the icon's left edge at 0, the corner is at 32 + 2.5 = 34.5 and the dot
    // spans 25.5 to 34.5, rounded to pixels 26 to 34. QRect's right() is the last pixel inside,
    // hence the + 1 above.
    layout.dot = QRectF(corner.x() - dot, corner.y() - dot, dot, dot).toRect();

    const QFontMetrics name(nameFont(scale));
    const QFontMetrics state(stateFont(scale));
    const int textLeft = layout.iconBox.right() + 1 + points(10, scale);
    // A flexible spacer of at least 4 points after the text column.
    const int textRight = rect.right() - points(4, scale);
    const int textHeight = name.height() + points(2, scale) + state.height();
    const int top = rect.center().y() - textHeight / 2;
    const int symbol = name.height();
    // The symbols' room is set aside before the name gets its width, so a long name is elided
    // rather than pushing them out.
    int symbolsWidth = 0;
    if (row.autoStart) symbolsWidth += points(4, scale) + symbol;
    if (row.diskSharing) symbolsWidth += points(4, scale) + symbol;
    // Whole pixels up, so that the painter's own measure never cuts a name
    // that fits.
    const int advance = static_cast<int>(std::ceil(QFontMetricsF(nameFont(scale)).horizontalAdvance(qs(row.name)))) + 1;
    const int nameWidth = std::max(0, std::min(advance, textRight - textLeft - symbolsWidth));
    layout.name = QRect(textLeft, top, nameWidth, name.height());
    int x = layout.name.right() + 1;
    if (row.autoStart) {
        x += points(4, scale);
        layout.autoStart = QRect(x, top, symbol, symbol);
        x += symbol;
    }
    // x moves on only past a symbol that is there, so without auto-start this one follows the name
    // directly.
    if (row.diskSharing) {
        x += points(4, scale);
        layout.diskSharing = QRect(x, top, symbol, symbol);
    }
    layout.stateLine = QRect(textLeft, top + name.height() + points(2, scale), std::max(0, textRight - textLeft),
                             state.height());
    return layout;
}

void drawSymbol(QPainter& painter, const QRect& rect, std::string_view symbol, const QColor& tint, int inset)
{
    // The image is asked for at twice the glyph's size and scaled into it, which leaves detail for
    // high-density screens.
    const QRect glyph = rect.adjusted(inset, inset, -inset, -inset);
    painter.drawImage(glyph, ui::symbolImage(symbol, glyph.size() * 2, tint));
}

}  // namespace

// Depends on the scale and fonts alone, not on a row's content. Text lines of 20 and 15 at scale 1
// give max(34, 37) + 4 = 41.
int vmRowHeight(double scale)
{
    const int text = QFontMetrics(nameFont(scale)).height() + points(2, scale) + QFontMetrics(stateFont(scale)).height();
    return std::max(points(34, scale), text) + 2 * points(2, scale);
}

// The result is up to twice size in pixels. A guest picture keeps its aspect, so 100 x 50 at size
// 32 gives 64 x 32, and callers must fit it again; the palette tints just the fallback symbol.
QImage guestIconPicture(const std::string& iconName, std::string_view fallbackSymbol, int size,
                        const QPalette& palette)
{
    if (const auto image = guestIconImage(iconName))
        return image->scaled(size * 2, size * 2, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return ui::symbolImage(fallbackSymbol, QSize(size * 2, size * 2),
                           ui::namedColour(NamedColour::secondaryLabel, palette));
}

// Draws no background. The selected flag changes just the secondary colour, which the disk symbol
// and state line use.
void paintVMRow(QPainter& painter, const QRect& rect, const VMRowContent& row, const QPalette& palette, double scale,
                bool selected)
{
    // On the selection the faint secondary colour turns into a blue of its
    // own: the caption takes the selection's text colour, a little softened.
    QColor secondary = ui::namedColour(NamedColour::secondaryLabel, palette);
    if (selected) {
        secondary = palette.color(QPalette::HighlightedText);
        secondary.setAlphaF(0.85);
    }
    const RowLayout layout = layoutRow(row, rect, scale);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QImage icon = guestIconPicture(row.iconName, row.fallbackSymbol, layout.icon.width(), palette);
    // Scaled to fit with its aspect kept, centred in the icon's square.
    const QSize fitted = icon.size().scaled(layout.icon.size(), Qt::KeepAspectRatio);
    // center() rounds down on an even side, hence the + 1: in a square from 0 to 31 it is 15, and
    // a 32 wide icon starts at 15 - 16 + 1 = 0.
    painter.drawImage(QRect(QPoint(layout.icon.center().x() - fitted.width() / 2 + 1,
                                   layout.icon.center().y() - fitted.height() / 2 + 1),
                            fitted),
                      icon);

    // Drawn after the icon to lie over its corner. The pen straddles the dot's edge, half inside
    // and half outside, so the ring parts the dot from the icon.
    const double ring = 1.5 * scale;
    painter.setPen(QPen(ui::namedColour(NamedColour::windowBackground, palette), ring));
    painter.setBrush(ui::namedColour(row.dotColour, palette));
    painter.drawEllipse(QRectF(layout.dot));

    painter.setPen(ui::namedColour(NamedColour::label, palette));
    painter.setFont(nameFont(scale));
    // The painter's metrics are those of the font just set, so setFont must come first.
    painter.drawText(layout.name, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     painter.fontMetrics().elidedText(qs(row.name), Qt::ElideRight, layout.name.width()));
    if (row.autoStart) {
        // Shrinks the square to about the font's ascent: 20 high with an ascent of 12 gives an
        // inset of 4 and a glyph of 12.
        const int inset = (layout.autoStart.height() - QFontMetrics(autoStartFont(scale)).ascent()) / 2;
        drawSymbol(painter, layout.autoStart, row.autoStart->symbol, ui::namedColour(NamedColour::systemGreen, palette),
                   std::max(0, inset));
    }
    if (row.diskSharing) {
        const int inset = (layout.diskSharing.height() - QFontMetrics(diskFont(scale)).ascent()) / 2;
        drawSymbol(painter, layout.diskSharing, row.diskSharing->symbol, secondary, std::max(0, inset));
    }
    painter.setPen(secondary);
    painter.setFont(stateFont(scale));
    painter.drawText(layout.stateLine, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     QFontMetrics(stateFont(scale))
                         .elidedText(qs(row.stateText), Qt::ElideRight, layout.stateLine.width()));
    painter.restore();
}

// Tests whole rectangles, so the dot answers for its square too. The name's is only as wide as its
// text, while the state line's runs to the text column's end.
VMRowPart vmRowPartAt(const VMRowContent& row, const QRect& rect, QPoint point, double scale)
{
    const RowLayout layout = layoutRow(row, rect, scale);
    // The dot lies over the icon's corner: it is asked first.
    if (layout.dot.contains(point)) return VMRowPart::stateDot;
    if (layout.icon.contains(point)) return VMRowPart::icon;
    if (row.autoStart && layout.autoStart.contains(point)) return VMRowPart::autoStart;
    if (row.diskSharing && layout.diskSharing.contains(point)) return VMRowPart::diskSharing;
    if (layout.name.contains(point)) return VMRowPart::name;
    if (layout.stateLine.contains(point)) return VMRowPart::stateLine;
    return VMRowPart::none;
}

std::optional<std::string> vmRowHelp(const VMRowContent& row, VMRowPart part)
{
    // A symbol part whose symbol the row lacks gives nullopt, so a part found before the content
    // changed can still be passed.
    switch (part) {
    case VMRowPart::stateDot: return row.dotHelp;
    case VMRowPart::autoStart: return row.autoStart ? std::optional<std::string>(row.autoStart->help) : std::nullopt;
    case VMRowPart::diskSharing:
        return row.diskSharing ? std::optional<std::string>(row.diskSharing->help) : std::nullopt;
    default: return std::nullopt;
    }
}

QLabel* makeAutoStartBadge(double scale, QWidget* parent)
{
    auto* badge = new QLabel(qs(kAutoStartBadgeText), parent);
    // The style sheet's selector names this object; the two must change together.
    badge->setObjectName("AutoStartBadge");
    badge->setFont(qtFont(TextStyle::caption2, scale, FontWeight::semibold));
    badge->setToolTip(qs(kAutoStartBadgeHelp));
    badge->setContentsMargins(points(6, scale), points(2, scale), points(6, scale), points(2, scale));
    QColor green = ui::namedColour(NamedColour::systemGreen, badge->palette());
    QColor fill = green;
    fill.setAlphaF(0.15f);
    // The size hint is read after text, font and margins are set, since half its height rounds the
    // ends into a pill. HexArgb keeps the fill's alpha, which the plain colour name would drop.
    badge->setStyleSheet(QStringLiteral("QLabel#AutoStartBadge { color: %1; background: %2; border-radius: %3px; }")
                             .arg(green.name(QColor::HexArgb), fill.name(QColor::HexArgb))
                             .arg(badge->sizeHint().height() / 2));
    return badge;
}

}  // namespace corvane::app
