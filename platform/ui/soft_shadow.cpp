#include "platform/ui/soft_shadow.h"

#include <QColor>
#include <QPainter>
#include <QRect>

namespace corvane::ui {

void drawSoftShadow(QPainter& painter, const QRect& surface, int spread, int drop, const QColor& colour)
{
    if (spread <= 0) return;
    QColor layer = colour;
    // Each ring adds a little, so the shade falls off toward the edge.
    layer.setAlphaF(layer.alphaF() / static_cast<float>(spread));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(layer);
    for (int ring = spread; ring > 0; --ring)
        painter.drawRoundedRect(QRectF(surface.adjusted(-ring, -ring + drop, ring, ring + drop)), ring, ring);
    painter.restore();
}

}  // namespace corvane::ui
