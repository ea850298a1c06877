// The sparkline and the segmented bar as widgets that fill what their layout
// gives them (the caller fixes the height). Both keep only what they draw.
#pragma once

#include <cstdint>
#include <vector>

#include <QColor>
#include <QString>
#include <QWidget>

namespace corvane::app {

// A line over a history of fractions, the area under it filled faintly, in
// the accent colour.
class SparklineView : public QWidget {
public:
    explicit SparklineView(QWidget* parent = nullptr);
    void setValues(std::vector<double> values, int maxCount);
    const std::vector<double>& values() const { return values_; }
    QSize sizeHint() const override { return {120, 26}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::vector<double> values_;
    int maxCount_ = 30;
};

// A capsule divided into coloured segments against a capacity.
struct StorageBarSegment {
    QString label;
    std::int64_t bytes = 0;
    QColor color;
    QString valueText;
};

class SegmentedBarView : public QWidget {
public:
    explicit SegmentedBarView(QWidget* parent = nullptr);
    void setSegments(std::vector<StorageBarSegment> segments, std::int64_t capacity);
    QSize sizeHint() const override { return {120, 6}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::vector<StorageBarSegment> segments_;
    std::int64_t capacity_ = 0;
};

}  // namespace corvane::app
