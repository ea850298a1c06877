// Small pieces the snapshot and storage views share: texts in a named style,
// a capsule badge, a segmented control, the two banners, and an
// unavailable-content panel with an optional button.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QWidget>

#include "app/snapshots/snapshot_browser_model.h"
#include "app/viewkit/text_size.h"
#include "app/viewkit/widgets/button_look.h"
#include "platform/ui/named_colour.h"

class QLabel;
class QPushButton;
class QToolButton;
class QButtonGroup;
class QAbstractButton;
class QProgressBar;

namespace corvane::app {

class RefreshBridge;

QString qs(std::string_view text);
QLabel* snapshotText(std::string_view text, TextStyle style, ui::NamedColour colour, QWidget* parent,
                     std::optional<FontWeight> weight = std::nullopt, bool wraps = false, bool digits = false);
QColor tinted(ui::NamedColour colour, double opacity, const QPalette& palette);

// A label with a symbol on a capsule filled with a colour at an opacity.
class CapsuleBadge : public QWidget {
public:
    CapsuleBadge(const SnapshotBadge& badge, TextStyle style, FontWeight weight, QWidget* parent);
    void setBadge(const SnapshotBadge& badge);
    const SnapshotBadge& badge() const { return badge_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    SnapshotBadge badge_;
    QFont font_;
};

// Checkable buttons of which one is on; `changed` gets the new index.
class SegmentedControl : public QWidget {
public:
    struct Segment {
        std::string title;
        std::string symbol;  // none when empty
    };
    SegmentedControl(const std::vector<Segment>& segments, int selected, QWidget* parent);
    int selected() const;
    void setSelected(int index);
    QToolButton* segment(int index) const;
    std::function<void(int)> changed;

private:
    QButtonGroup* group_;
    std::vector<QToolButton*> buttons_;
};

// The banner of one snapshot or revert operation; it follows the entry.
class SnapshotOperationBannerView : public QWidget {
public:
    SnapshotOperationBannerView(std::shared_ptr<VMOperationProgress> operation, QWidget* parent);
    ~SnapshotOperationBannerView() override;
    const std::shared_ptr<VMOperationProgress>& operation() const { return operation_; }
    const SnapshotOperationBannerModel& shown() const { return shown_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void refresh();
    std::shared_ptr<VMOperationProgress> operation_;
    std::size_t observer_ = 0;
    std::unique_ptr<RefreshBridge> bridge_;
    SnapshotOperationBannerModel shown_;
    QWidget* indicator_ = nullptr;
    QWidget* spinner_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QLabel* percent_ = nullptr;
};

// A spinner, a title and a detail: work the browser tracks itself.
class SnapshotLocalActivityBannerView : public QWidget {
public:
    SnapshotLocalActivityBannerView(const std::string& title, const std::string& detail, QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;
};

// The unavailable-content panel, with a prominent button under it when
// `buttonTitle` is given (the button is returned through `button`).
QWidget* unavailableContent(std::string_view title, std::string_view symbol, std::string_view description,
                            QWidget* parent, std::optional<std::string> buttonTitle = std::nullopt,
                            QPushButton** button = nullptr);

// Named colours and tinted symbols resolved again when the appearance
// changes: labels and buttons made through these keep their names.
void setTextColour(QLabel* label, ui::NamedColour colour);
QLabel* snapshotSymbol(std::string_view symbol, int size, ui::NamedColour tint, QWidget* parent);
void setSymbolIcon(QAbstractButton* button, std::string_view symbol, ui::NamedColour tint, int size);
// Makes `root` resolve its named colours again whenever the palette changes.
void followAppearance(QWidget* root);
void restyle(QWidget* root);

// A button whose title is drawn red: what it does can't be undone.
void makeDestructive(QPushButton* button);
// A line of text cut to its width when drawn.
void elideLabelToWidth(QLabel* label);

}  // namespace corvane::app
