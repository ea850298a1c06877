/*
 * Builds a modal form from a copied set of presets and turns it into a copy request for the
 * library. Edits to the name and location are written straight back into that private state, which
 * `submit` later converts to a request, so the widgets aren't read again at the end. The
 * constructor needs a clone source, which `presentCloneSheet` checks before it creates the sheet.
 */
#include "app/mainwindow/widgets/clone_sheet.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/library/vm_library.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/ui/sheet.h"

namespace corvane::app {

namespace {
constexpr int kSheetWidth = 480;
}

CloneSheet::CloneSheet(VMLibrary& library, VMListSheetState presets, QWidget* parent)
    : QDialog(parent), library_(library), state_(std::move(presets))
{
    setObjectName("CloneSheet");
    setAttribute(Qt::WA_DeleteOnClose);
    // Dereferenced unchecked: a caller that constructs the sheet directly must have set
    // `cloneSource`.
    const auto& source = *state_.cloneSource;
    content_ = cloneSheetContent(source, state_.cloneIsLinked, library_.storageLocations().size());
    setWindowTitle(QString::fromStdString(content_.title));
    setFixedWidth(kSheetWidth);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(14);
    stack->addWidget(styledLabel(content_.title, TextStyle::title3, ui::NamedColour::label, this, false,
                                 FontWeight::semibold));
    stack->addWidget(styledLabel(content_.explanation, TextStyle::callout, ui::NamedColour::secondaryLabel, this, true));

    auto* form = new QFormLayout();
    name_ = new QLineEdit(QString::fromStdString(state_.cloneName), this);
    name_->setObjectName("CloneName");
    form->addRow(QStringLiteral("Name"), name_);
    auto* sourceValue = new QLabel(QString::fromStdString(content_.sourceName), this);
    sourceValue->setTextFormat(Qt::PlainText);
    form->addRow(QString::fromStdString(content_.sourceLabel), sourceValue);
    form->addRow(QStringLiteral("OS"), new QLabel(QString::fromStdString(content_.osLabel), this));
    if (content_.showsLocationPicker) {
        picker_ = new QComboBox(this);
        picker_->setObjectName("CloneLocation");
        const auto current = clonePickerLocation(state_, library_.defaultStorageLocationID());
        for (const auto& location : library_.storageLocations()) {
            picker_->addItem(QString::fromStdString(location.name), QString::fromStdString(location.id.string()));
            // The item just added sits at `count() - 1`: if the second location is the current
            // one, the count is 2 and index 1 is selected. `activated` answers to the user's
            // choice and not to this call, so preselecting leaves `cloneLocationID` as the presets
            // had it.
            if (location.id == current) picker_->setCurrentIndex(picker_->count() - 1);
        }
        connect(picker_, &QComboBox::activated, this, [this](int index) {
            state_.cloneLocationID = UUID::parse(picker_->itemData(index).toString().toStdString());
        });
        form->addRow(QStringLiteral("Location"), picker_);
    }
    stack->addLayout(form);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    primary_ = new QPushButton(QString::fromStdString(content_.primaryButton), this);
    primary_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(primary_);
    stack->addLayout(buttons);

    const auto follow = [this] { primary_->setEnabled(clonePrimaryEnabled(name_->text().toStdString())); };
    connect(name_, &QLineEdit::textChanged, this, [this, follow](const QString& text) {
        state_.cloneName = text.toStdString();
        follow();
    });
    // The preset name went in through the constructor, before `textChanged` was connected, so the
    // button's first state has to be set by hand.
    follow();
    connect(cancel_, &QPushButton::clicked, this, [this] {
        // Nothing is sent; the next opener sets the presets again.
        state_.cloneSource.reset();
        reject();
    });
    connect(primary_, &QPushButton::clicked, this, &CloneSheet::submit);
    // Return reaches the primary button only while it is enabled.
    connect(name_, &QLineEdit::returnPressed, this, [this] {
        if (primary_->isEnabled()) submit();
    });
}

void CloneSheet::submit()
{
    // An empty result leaves the sheet open with its state for another try.
    auto request = submitCloneSheet(state_);
    if (!request) return;
    // Closing comes first. Deletion on close is deferred to the event loop, so `library_` can
    // still be used on the next line, and the request is a local of its own.
    accept();
    startCloneRequest(library_, std::move(*request));
}

// Returns null when there is nothing to clone. The sheet deletes itself on closing, so a caller
// must not hold the raw pointer beyond that.
CloneSheet* presentCloneSheet(VMLibrary& library, const VMListSheetState& presets, QWidget* window)
{
    if (!presets.cloneSource) return nullptr;
    auto* sheet = new CloneSheet(library, presets, window);
    ui::openSheet(sheet, window);
    return sheet;
}

}  // namespace corvane::app
