#include "app/viewkit/widgets/live_drawing_views.h"

#include <cmath>

#include <QPainter>
#include <QPainterPath>

#include "app/viewkit/live_drawings.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

SparklineView::SparklineView(QWidget* parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(26);
}

void SparklineView::setValues(std::vector<double> values, int maxCount)
{
    if (values == values_ && maxCount == maxCount_) return;
    if (maxCount != maxCount_) {
        values_ = std::move(values);
        maxCount_ = maxCount;
        update();
        return;
    }
    // Only the columns whose line moved are drawn again: a new sample adds
    // one segment at the end (or shifts the line once the history is
    // full), and a move of less than a hundredth of a pixel shows nothing.
    const auto change = sparklineChange(values_, values, maxCount_, width(), height(), 0.01);
    values_ = std::move(values);
    if (!change) return;
    // The stroke's half width and its antialiased edge reach past the points.
    constexpr int reach = 2;
    const int from = static_cast<int>(std::floor(change->from)) - reach;
    const int to = static_cast<int>(std::ceil(change->to)) + reach;
    update(QRect(from, 0, to - from, height()).intersected(rect()));
}

void SparklineView::paintEvent(QPaintEvent*)
{
    const auto points = sparklinePoints(values_, maxCount_, width(), height());
    if (points.empty()) return;
    QPainter painter(this);
    const QColor accent = ui::namedColour(ui::NamedColour::accent, palette());
    QPainterPath line;
    line.moveTo(points.front().x, points.front().y);
    for (std::size_t i = 1; i < points.size(); ++i) line.lineTo(points[i].x, points[i].y);
    QPainterPath area = line;
    area.lineTo(points.back().x, height());
    area.lineTo(points.front().x, height());
    area.closeSubpath();
    QColor fill = accent;
    fill.setAlphaF(0.15);
    // The faint area is filled without antialiasing (the line drawn over
    // it smooths its edge): an antialiased fill comes to so many pieces
    // that Qt's painter hands it to its thread pool at every new sample.
    painter.fillPath(area, fill);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(accent, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    pen.setMiterLimit(10);
    painter.strokePath(line, pen);
}

SegmentedBarView::SegmentedBarView(QWidget* parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(6);
}

void SegmentedBarView::setSegments(std::vector<StorageBarSegment> segments, std::int64_t capacity)
{
    segments_ = std::move(segments);
    capacity_ = capacity;
    update();
}

void SegmentedBarView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double radius = height() / 2.0;
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(rect()), radius, radius);
    painter.setClipPath(capsule);
    QColor track = ui::namedColour(ui::NamedColour::secondaryLabel, palette());
    track.setAlphaF(0.15);
    painter.fillRect(rect(), track);
    std::vector<std::int64_t> bytes;
    for (const auto& segment : segments_) bytes.push_back(segment.bytes);
    const auto widths = segmentWidths(bytes, capacity_, width());
    double x = 0;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        painter.fillRect(QRectF(x, 0, widths[i], height()), segments_[i].color);
        x += widths[i] + 1;  // one point between segments
    }
}

}  // namespace corvane::app
