/*
 * Draws the USB popover as one checkbox row per device, or a line of text when there is none. Rows
 * are drawn only through the model's onReload callback: the constructor installs it and asks for a
 * first reload, and each later reload drops the old rows and builds new ones. A click goes to the
 * model as a row index, and the box is then set to what the model's rows say.
 */
#include "runner/window/widgets/usb_popover_view.h"

#include "runner/window/widgets/popover_view.h"

#include <vector>

#include <QCheckBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "runner/window/widgets/toolbar_view.h"
#include "runner/window/usb_popover_model.h"

namespace corvane::runner {
namespace {

QFont sized(QFont font, double points, QFont::Weight weight = QFont::Normal) {
    font.setPixelSize(static_cast<int>(points));  // layout points are pixels
    font.setWeight(weight);
    return font;
}

// Changes the text colour alone, taken from the palette in `from`, so the widget's other colours
// stay as they are.
void colour(QWidget* widget, NamedColour named, const QPalette& from) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, namedColour(named, from));
    widget->setPalette(palette);
}

class USBWidget final : public QWidget {
public:
    USBWidget(const std::shared_ptr<USBPopoverModel>& model, QWidget* parent) : QWidget(parent), model_(model) {
        setObjectName("USBPopover");
        setFixedWidth(320);
        setMinimumHeight(80);
        auto* root = new QVBoxLayout(this);
        root->setContentsMargins(16, 14, 16, 14);
        root->setSpacing(10);
        auto* title = new QLabel(USBPopoverModel::title, this);
        title->setObjectName("title");
        title->setFont(sized(font(), 13, QFont::DemiBold));
        root->addWidget(title);
        empty_ = new QLabel(USBPopoverModel::emptyText, this);
        empty_->setObjectName("empty");
        empty_->setFont(sized(font(), 12));
        colour(empty_, NamedColour::secondaryLabel, palette());
        root->addWidget(empty_);
        stack_ = new QVBoxLayout;
        stack_->setSpacing(8);
        stack_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        root->addLayout(stack_);
        root->addStretch();
        // Installed before reloadRows(), or the first rows would not be drawn, and after empty_
        // and stack_ exist, because draw() uses both.
        model->onReload = [this] { draw(); };
        model->reloadRows();
    }

    ~USBWidget() override {
        // The callback holds a plain `this`. A model that outlives the widget would otherwise call
        // into a deleted object at its next reload.
        if (auto model = model_.lock()) model->onReload = nullptr;
    }

private:
    void draw() {
        const auto model = model_.lock();
        if (!model) return;
        for (QWidget* row : rows_) {
            // Deleted later: the click that led here may come from this row.
            stack_->removeWidget(row);
            // The old row lives on until the event loop deletes it, so it is hidden now to keep it
            // off the screen.
            row->hide();
            row->deleteLater();
        }
        rows_.clear();
        const auto& rows = model->shownRows();
        empty_->setVisible(rows.empty());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const USBPassthroughRow& row = rows[i];
            auto* line = new QWidget(this);
            line->setObjectName("usbRow");
            auto* across = new QHBoxLayout(line);
            across->setContentsMargins(0, 0, 0, 0);
            across->setSpacing(8);
            auto* box = new QCheckBox(line);
            box->setObjectName("toggle");
            box->setChecked(row.isOn);
            box->setEnabled(row.isEnabled);
            across->addWidget(box, 0, Qt::AlignVCenter);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(1);
            auto* title = new QLabel(QString::fromStdString(row.title), line);
            title->setObjectName("title");
            title->setFont(sized(font(), 12, QFont::Medium));
            title->setTextFormat(Qt::PlainText);
            colour(title, row.titleColour(), palette());
            auto* subtitle = new QLabel(QString::fromStdString(row.subtitle), line);
            subtitle->setObjectName("subtitle");
            subtitle->setFont(sized(font(), 10));
            subtitle->setTextFormat(Qt::PlainText);
            subtitle->setWordWrap(true);  // the isochronous note is long
            colour(subtitle, row.subtitleColour(), palette());
            texts->addWidget(title);
            texts->addWidget(subtitle);
            across->addLayout(texts, 1);
            const long index = static_cast<long>(i);
            // Connected to clicked, which setChecked() doesn't send, so putting the box back can't
            // count as another toggle. The index is copied and the box is held by a QPointer,
            // because a reload during the call may replace the rows.
            QObject::connect(box, &QCheckBox::clicked, box, [this, index, box = QPointer<QCheckBox>(box)] {
                const auto model = model_.lock();
                if (!model) return;
                model->rowToggled(index);
                // The box shows the owner's rows, not the click: put it back
                // when no new rows came.
                if (box && !box->isHidden() && static_cast<std::size_t>(index) < model->shownRows().size())
                    box->setChecked(model->shownRows()[static_cast<std::size_t>(index)].isOn);
            });
            stack_->addWidget(line);
            line->show();  // now, so that the size below counts it
            rows_.push_back(line);
        }
        // After the loop, when the rows and the empty text have their final visibility.
        fitPopoverToContent(*this);
    }

    std::weak_ptr<USBPopoverModel> model_;
    QLabel* empty_ = nullptr;
    QVBoxLayout* stack_ = nullptr;
    // Kept so that the next draw() can find and remove these rows.
    std::vector<QWidget*> rows_;
};

}  // namespace

QWidget* makeUSBPopoverWidget(const std::shared_ptr<USBPopoverModel>& model, QWidget* parent) {
    return new USBWidget(model, parent);
}

}  // namespace corvane::runner
