// For widget tests: what a widget tree paints, as the region of every paint
// event it gets, in the coordinates of its root.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPaintEvent>
#include <QRegion>
#include <QWidget>

namespace corvane::app::widget_testing {

class PaintRecorder final : public QObject {
public:
    // Watches `root` and every widget under it at the time of the call.
    explicit PaintRecorder(QWidget* root) : root_(root)
    {
        root->installEventFilter(this);
        for (QWidget* child : root->findChildren<QWidget*>()) child->installEventFilter(this);
    }
    const QRegion& painted() const { return painted_; }
    void clear() { painted_ = QRegion(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            auto* widget = static_cast<QWidget*>(watched);
            const QPoint offset = widget == root_ ? QPoint() : widget->mapTo(root_, QPoint(0, 0));
            painted_ += static_cast<QPaintEvent*>(event)->region().translated(offset);
        }
        return false;
    }

private:
    QWidget* root_;
    QRegion painted_;
};

}  // namespace corvane::app::widget_testing
