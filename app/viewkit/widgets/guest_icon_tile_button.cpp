/*
 * Paints the tile wholly by itself: the constructor looks the icon's image up once and keeps it in
 * image_, and paintEvent draws from that and from the checked, pressed and focused state, without
 * QToolButton's own painting. Colours are read from the palette at each paint. Later layers cover
 * earlier ones: fill, border, icon, focus ring.
 */
#include "app/viewkit/widgets/guest_icon_tile_button.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionFocusRect>

#include "app/viewkit/widgets/guest_icon_images.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

GuestIconTileButton::GuestIconTileButton(const std::string& name, const QString& help, QWidget* parent) : QToolButton(parent)
{
    setObjectName(QString::fromStdString(name));
    setProperty("iconName", QString::fromStdString(name));
    setCheckable(true);
    setAutoRaise(true);
    setToolTip(help);
    setAccessibleName(help);
    setFixedSize(kSide, kSide);
    setIconSize(QSize(kSide - 2 * kInset, kSide - 2 * kInset));
    if (const auto image = guestIconImage(name)) {
        image_ = *image;
        setIcon(QIcon(QPixmap::fromImage(image_)));
    }
}

void GuestIconTileButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const bool chosen = isChecked();
    const QColor accent = ui::namedColour(ui::NamedColour::accent, palette());
    QColor fill = chosen ? accent : ui::namedColour(ui::NamedColour::controlBackground, palette());
    if (chosen) fill.setAlphaF(0.18f);
    // The border is stroked inside the square's edge.
    const qreal width = chosen ? 2.0 : 1.0;
    // Half the stroke falls on either side of its path, so the corner radius shrinks with the
    // inset: chosen, 2 wide, the path is inset 1 with radius 7 and the outer edge still has radius
    // 8.
    const QRectF edge = QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2);
    QPainterPath square;
    square.addRoundedRect(edge, 8 - width / 2, 8 - width / 2);
    painter.fillPath(square, fill);
    QColor border = chosen ? accent : QColor(0, 0, 0);
    if (!chosen) border.setAlphaF(0.08f);
    painter.setPen(QPen(border, width));
    painter.drawPath(square);
    if (!image_.isNull()) {
        // Scaled to fit the inner square, its proportions kept.
        const QRectF inner = QRectF(rect()).adjusted(kInset, kInset, -kInset, -kInset);
        // A 128 × 64 image becomes 28 × 14 in the 28-point inner square and lands at x 8, y 15.
        QSizeF size = QSizeF(image_.size()).scaled(inner.size(), Qt::KeepAspectRatio);
        const QRectF target(inner.center() - QPointF(size.width() / 2, size.height() / 2), size);
        if (isDown()) painter.setOpacity(0.7);
        painter.drawImage(target, image_);
        // Back to full, or the focus ring of a pressed tile would fade too.
        painter.setOpacity(1.0);
    }
    if (hasFocus()) {
        QColor ring = accent;
        ring.setAlphaF(0.6f);
        painter.setPen(QPen(ring, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 7, 7);
    }
}

}  // namespace corvane::app
