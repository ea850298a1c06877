/*
 * Draws the file-transfer popover from its model and passes button presses back to it. The widget
 * registers as the model's observer, and a change then arrives in one of three ways: new header
 * texts, a full rebuild of the rows, or an update of one row in place. A rebuild ends by
 * refreshing the header, and that in turn ends by fitting the popover to its content. Only an
 * update in place fades a cancel button; new rows get their opacity at once. The model is held
 * weakly, so each entry locks it first and does nothing when it is gone.
 */
#include "runner/window/widgets/transfer_popover_view.h"

#include "runner/window/widgets/popover_view.h"

#include <cmath>
#include <vector>

#include <QFont>
#include <QFontMetrics>
#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QTimeLine>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "platform/ui/qt_icons.h"
#include "runner/window/widgets/toolbar_view.h"
#include "runner/window/transfer_popover_model.h"

namespace corvane::runner {
namespace {

// The margins are inside this width: 320 less 16 on either side leaves 288 for a row. The name
// widths below are worked out from it.
constexpr int kWidth = 320;
constexpr int kMargin = 16;
// Both kinds of row use this height. The list's height comes from the model's listHeight(), so a
// change here or to the list's spacing of 8 has to be matched there.
constexpr int kRowHeight = 36;
// The fade of a cancel button whose transfer is being cancelled.
constexpr int kFadeMilliseconds = 250;

QString qstring(const std::string& text) { return QString::fromStdString(text); }

// Takes the caller's font by value and keeps its family. A fraction in the size is cut off, so
// 12.9 would give 12.
QFont sized(QFont font, double points, QFont::Weight weight = QFont::Normal) {
    font.setPixelSize(static_cast<int>(points));  // layout points are pixels
    font.setWeight(weight);
    return font;
}

// The named colour is looked up in `from`, not in the widget's own palette, so colouring a label
// again never builds on the colour it was given before. Only the text role changes.
void colour(QWidget* widget, NamedColour named, const QPalette& from) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, namedColour(named, from));
    widget->setPalette(palette);
}

// A QLabel left to itself guesses the format and would show "<b>report</b>.pdf" as a bold word.
QLabel* plainLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);  // names come from the guest
    return label;
}

QPixmap symbolPixmap(const std::string& name, int points, NamedColour tint, const QPalette& palette) {
    // Drawn at twice the size for sharp edges: 14 points become 28 by 28 pixels, and the ratio of
    // 2 set below brings them back to 14 on screen.
    const QImage image = ui::symbolImage(name, QSize(points, points) * 2, namedColour(tint, palette));
    if (image.isNull()) return QPixmap();  // no symbol: the place stays empty
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(2);
    return pixmap;
}

// The model gets a plain pointer to this widget as its observer, so the destructor must withdraw
// it. The labels, buttons and rows belong to their Qt parents; the pointers kept here only borrow
// them.
class QueuedFilesWidget final : public QWidget, public QueuedFilesPopoverObserver {
public:
    QueuedFilesWidget(const std::shared_ptr<QueuedFilesPopoverModel>& model, QWidget* parent)
        : QWidget(parent), model_(model) {
        setObjectName("QueuedFilesPopover");
        setFixedWidth(kWidth);
        auto* root = new QVBoxLayout(this);
        root->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
        root->setSpacing(0);

        title_ = plainLabel(this);
        title_->setObjectName("title");
        title_->setFont(sized(font(), 13, QFont::DemiBold));
        root->addWidget(title_);
        root->addSpacing(2);
        subtitle_ = plainLabel(this);
        subtitle_->setObjectName("subtitle");
        subtitle_->setFont(sized(font(), 11));
        subtitle_->setWordWrap(true);  // three counts may not fit one line
        colour(subtitle_, NamedColour::secondaryLabel, palette());
        root->addWidget(subtitle_);
        root->addSpacing(10);

        scroll_ = new QScrollArea(this);
        scroll_->setObjectName("list");
        scroll_->setFrameShape(QFrame::NoFrame);
        // The list takes the width of the viewport, so with the horizontal bar off its rows never
        // scroll sideways.
        scroll_->setWidgetResizable(true);
        scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        scroll_->viewport()->setAutoFillBackground(false);
        // Has no parent yet: setWidget() below hands it to the scroll area, which then owns it.
        list_ = new QWidget;
        list_->setAutoFillBackground(false);
        listLayout_ = new QVBoxLayout(list_);
        listLayout_->setContentsMargins(0, 0, 0, 0);
        listLayout_->setSpacing(8);
        listLayout_->setAlignment(Qt::AlignTop);
        scroll_->setWidget(list_);
        root->addWidget(scroll_);
        root->addSpacing(10);

        info_ = plainLabel(this);
        info_->setObjectName("info");
        info_->setFont(sized(font(), 11));
        colour(info_, NamedColour::tertiaryLabel, palette());
        root->addWidget(info_);
        // A widget instead of layout spacing, because spacing can't be hidden together with the
        // parts it separates.
        infoGap_ = new QWidget(this);
        infoGap_->setFixedHeight(12);
        root->addWidget(infoGap_);

        buttons_ = new QWidget(this);
        buttons_->setObjectName("buttons");
        auto* buttons = new QHBoxLayout(buttons_);
        buttons->setContentsMargins(0, 0, 0, 0);
        buttons->setSpacing(8);
        buttons->addStretch();
        auto* decline = new QPushButton("Decline", buttons_);
        decline->setObjectName("decline");
        auto* saveAll = new QPushButton("Save All", buttons_);
        saveAll->setObjectName("saveAll");
        saveAll->setDefault(true);
        buttons->addWidget(decline);
        buttons->addWidget(saveAll);
        root->addWidget(buttons_);
        // The locked pointer keeps the model alive for the whole call, even if the click leads to
        // the popover being closed and its owner letting go.
        QObject::connect(decline, &QPushButton::clicked, this, [this] {
            if (auto model = model_.lock()) model->denyClicked();
        });
        QObject::connect(saveAll, &QPushButton::clicked, this, [this] {
            if (auto model = model_.lock()) model->allowClicked();
        });

        // Comes after the whole frame is built, since the observer methods use every part of it.
        // The two calls that follow draw the state the model already has.
        model->setObserver(this);
        queuedFilesHeaderChanged();
        queuedFilesListRebuilt();
    }

    ~QueuedFilesWidget() override {
        // Another widget may have registered with the same model in the meantime. Clearing the
        // observer without this check would cut that one off.
        if (auto model = model_.lock(); model && model->observer() == this) model->setObserver(nullptr);
    }

    void queuedFilesHeaderChanged() override {
        const auto model = model_.lock();
        if (!model) return;
        title_->setText(qstring(model->title()));
        subtitle_->setText(qstring(model->subtitle()));
        info_->setText(qstring(model->infoText()));
        info_->setVisible(!model->infoHidden());
        buttons_->setVisible(!model->buttonsHidden());
        // The gap stays while either neighbour shows: with the info hidden and the buttons visible
        // it still takes its 12 pixels.
        infoGap_->setVisible(!model->infoHidden() || !model->buttonsHidden());
        // Last, because the texts and the visibility set above decide the size.
        fit();
    }

    void queuedFilesListRebuilt() override {
        const auto model = model_.lock();
        if (!model) return;
        for (const auto& row : rows_) {
            // Deleted later: the click that led here may come from this row.
            listLayout_->removeWidget(row.row);
            // Deletion waits for the event loop, and without this the old row would stay on screen
            // beside the new ones until then.
            row.row->hide();
            row.row->deleteLater();
        }
        rows_.clear();
        for (const auto& row : model->rows()) {
            rows_.push_back(row.kind == QueuedFilesRow::Kind::transfer ? makeTransferRow(row) : makeOfferRow(row));
            listLayout_->addWidget(rows_.back().row);
            rows_.back().row->show();  // now, so that the size counts it
            update(rows_.back(), row);
        }
        // The model decides the height. When the rows need more than that, the vertical scroll bar
        // appears.
        scroll_->setFixedHeight(static_cast<int>(model->listHeight()));
        // Follows the height of the list, so that the fit at its end measures the final content.
        queuedFilesHeaderChanged();
    }

    void queuedFilesRowChanged(std::size_t index) override {
        const auto model = model_.lock();
        // An index outside either list is ignored. The row's widgets are kept, so a row that turns
        // from an offer into a transfer needs a rebuild, not this call.
        if (!model || index >= rows_.size() || index >= model->rows().size()) return;
        update(rows_[index], model->rows()[index], /*animated=*/true);
    }

private:
    // The widgets of one row, all owned by `row` and deleted with it. An offer leaves `cancel`,
    // `fade` and `bar` null, and update() goes by that to know which parts to fill.
    struct Row {
        QWidget* row = nullptr;
        QLabel* name = nullptr;
        QToolButton* cancel = nullptr;
        QGraphicsOpacityEffect* fade = nullptr;
        QProgressBar* bar = nullptr;
        // Pixels the name may take before it is shortened.
        int nameWidth = 0;
    };

    QLabel* icon(const std::string& name, NamedColour tint, const std::string& description, QWidget* parent) {
        auto* label = new QLabel(parent);
        label->setObjectName("icon");
        label->setPixmap(symbolPixmap(name, 14, tint, palette()));
        // A picture has no text for a screen reader, so the description stands in for it. Offer
        // rows pass an empty one.
        label->setAccessibleName(qstring(description));
        label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        return label;
    }

    Row makeTransferRow(const QueuedFilesRow& model) {
        Row row;
        row.row = new QWidget(list_);
        row.row->setObjectName("transferRow");
        row.row->setFixedHeight(kRowHeight);
        auto* column = new QVBoxLayout(row.row);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        line->addWidget(icon(model.symbol(), NamedColour::accent, model.symbolDescription(), row.row));
        row.name = plainLabel(row.row);
        row.name->setObjectName("name");
        row.name->setFont(sized(font(), 12, QFont::Medium));
        // From 320 go both margins, the icon of 14, the button of 20, two gaps of 8 and a further
        // 16, which leaves 222 for the name.
        row.nameWidth = kWidth - 2 * kMargin - 14 - 20 - 2 * 8 - 16;
        line->addWidget(row.name, 1);
        row.cancel = new QToolButton(row.row);
        row.cancel->setObjectName("cancel");
        row.cancel->setAutoRaise(true);
        row.cancel->setFixedSize(20, 20);
        row.cancel->setIconSize(QSize(14, 14));
        row.cancel->setIcon(QIcon(symbolPixmap("xmark.circle.fill", 14, NamedColour::secondaryLabel, palette())));
        row.cancel->setAccessibleName("Cancel");
        // The button carries the identifier itself, so the press handler doesn't need `model`, a
        // reference that may no longer hold by then.
        row.cancel->setProperty("transferIdentifier", qstring(model.cancelIdentifier()));
        // At opacity 0 the button still takes its place in the line, so the name beside it doesn't
        // shift as it would if the button were hidden.
        row.fade = new QGraphicsOpacityEffect(row.cancel);
        row.cancel->setGraphicsEffect(row.fade);
        // Fires on the press, before the row can change under the mouse.
        QObject::connect(row.cancel, &QToolButton::pressed, row.cancel, [this, button = row.cancel] {
            if (auto model = model_.lock())
                model->cancelTransferClicked(button->property("transferIdentifier").toString().toStdString());
        });
        line->addWidget(row.cancel);
        column->addLayout(line);
        auto* barLine = new QHBoxLayout;
        // The icon of 14 and the gap of 8 make 22, so the bar starts below the name.
        barLine->setContentsMargins(22, 0, 0, 0);
        row.bar = new QProgressBar(row.row);
        row.bar->setObjectName("progress");
        row.bar->setTextVisible(false);
        row.bar->setFixedHeight(10);
        barLine->addWidget(row.bar);
        column->addLayout(barLine);
        return row;
    }

    Row makeOfferRow(const QueuedFilesRow& model) {
        Row row;
        row.row = new QWidget(list_);
        row.row->setObjectName("offerRow");
        row.row->setFixedHeight(kRowHeight);
        auto* line = new QHBoxLayout(row.row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        line->addWidget(icon(model.symbol(), NamedColour::secondaryLabel, "", row.row));
        row.name = plainLabel(row.row);
        row.name->setObjectName("name");
        row.name->setFont(sized(font(), 12));
        // There is no cancel button here and only one gap, so the name gets 250 instead of the 222
        // of a transfer row.
        row.nameWidth = kWidth - 2 * kMargin - 14 - 8 - 16;
        line->addWidget(row.name, 1);
        return row;
    }

    // `animated`: the row is already on screen, so its cancel button fades
    // to its new opacity instead of jumping there.
    void update(Row& row, const QueuedFilesRow& model, bool animated = false) {
        const QString text = qstring(model.text());
        // Measured with the label's own font, which must therefore be set before this. Cutting in
        // the middle keeps the start of the name and its file extension readable.
        row.name->setText(QFontMetrics(row.name->font()).elidedText(text, Qt::ElideMiddle, row.nameWidth));
        colour(row.name, model.textColour(), palette());
        if (row.bar != nullptr) {
            if (model.progressIndeterminate()) {
                row.bar->setRange(0, 0);  // a moving bar
            } else {
                // Restores the range a moving bar had replaced, before the value is set. Progress
                // is in percent and rounded, so 49.6 shows as 50, not 49.
                row.bar->setRange(0, 100);
                row.bar->setValue(static_cast<int>(std::lround(model.progressValue())));
            }
        }
        if (row.cancel != nullptr) {
            // Takes effect at once, also during a fade, so a button that is fading out no longer
            // takes presses.
            row.cancel->setEnabled(model.cancelEnabled());
            const double alpha = model.cancelAlpha();
            if (!animated || row.fade->opacity() == alpha) {
                row.fade->setOpacity(alpha);
            } else {
                // A time line of its own, parented to the effect so that it
                // goes with the row. (It runs on the object's own timer, which
                // keeps working when a test makes a new application.)
                auto* fading = new QTimeLine(kFadeMilliseconds, row.fade);
                fading->setEasingCurve(QEasingCurve::InOutQuad);
                // Starts from the opacity the button has now. Going from 1 to 0, a progress of
                // 0.25 gives 0.75.
                const double from = row.fade->opacity();
                QGraphicsOpacityEffect* effect = row.fade;
                QObject::connect(fading, &QTimeLine::valueChanged, effect,
                                 [effect, from, alpha](qreal progress) { effect->setOpacity(from + (alpha - from) * progress); });
                // Sets the exact target, free of rounding from the steps before. The time line is
                // still sending its signal here, so it is deleted later and not on the spot.
                QObject::connect(fading, &QTimeLine::finished, effect, [effect, fading, alpha] {
                    effect->setOpacity(alpha);
                    fading->deleteLater();
                });
                fading->start();
            }
        }
    }

    // A popover's window follows its content's size.
    void fit() {
        fitPopoverToContent(*this);
    }

    std::weak_ptr<QueuedFilesPopoverModel> model_;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    QLabel* info_ = nullptr;
    QWidget* infoGap_ = nullptr;
    QWidget* buttons_ = nullptr;
    // In the same order as the model's rows, which is what lets queuedFilesRowChanged() use one
    // index for both.
    std::vector<Row> rows_;
};

}  // namespace

// The model must not be null: the constructor registers with it and draws its rows before this
// returns.
QWidget* makeQueuedFilesPopoverWidget(const std::shared_ptr<QueuedFilesPopoverModel>& model, QWidget* parent) {
    return new QueuedFilesWidget(model, parent);
}

}  // namespace corvane::runner
