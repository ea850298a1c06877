// The snapshot timeline: an item model of the visible snapshots and the
// delegate that draws each as a stop on a vertical rail, no widget per row.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QImage>
#include <QListView>
#include <QStyledItemDelegate>

#include "app/snapshots/snapshot_browser_model.h"

namespace corvane::app {

struct SnapshotTimelineItem {
    runtime::Snapshot snapshot;
    SnapshotTimelineRowModel row;
    QImage screenshot;  // null: the placeholder
};

// A screenshot file as an image; a null image when missing or not one.
QImage loadSnapshotScreenshot(const std::optional<std::filesystem::path>& file);

class SnapshotTimelineModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;
    void setItems(std::vector<SnapshotTimelineItem> items);
    const std::vector<SnapshotTimelineItem>& items() const { return items_; }
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<SnapshotTimelineItem> items_;
};

class SnapshotTimelineDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The list of the timeline with its 16-point margin.
class SnapshotTimelineList : public QListView {
public:
    explicit SnapshotTimelineList(QWidget* parent);
    SnapshotTimelineModel* timeline() const { return model_; }

private:
    SnapshotTimelineModel* model_;
};

}  // namespace corvane::app
