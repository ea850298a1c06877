/*
 * Builds the rows, segment strips and combo boxes of the sheet, and writes the model's values into
 * its controls. The builders give what they make a Qt parent, so callers place the widgets but
 * don't delete them. The writers change a control with its signals blocked, so that a refresh from
 * the model isn't taken for input by the user. Refilling a combo box loses its selection, so
 * selectComboValue() belongs after setComboItems().
 */
#include "app/create/widgets/sheet_controls.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSlider>
#include <QStandardItemModel>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "app/create/cloud_image_sections.h"
#include "app/viewkit/guest_icon_picker.h"
#include "app/viewkit/guest_icons.h"
#include "app/viewkit/widgets/guest_icon_images.h"
#include "app/viewkit/widgets/model_bridge.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "base/utf8.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/sheet.h"
#include "platform/ui/spinner.h"
namespace corvane::app::sheet_controls {

namespace {
// One width for every labelledRow() title, so the controls of stacked rows start at the same
// column.
constexpr int kLabelWidth = 150;
}  // namespace

// The size is passed along because a string_view needn't end in a NUL.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }
std::string str(const QString& text) { return text.toStdString(); }

// A row of a label and its control.
QWidget* labelledRow(const QString& label, QWidget* control, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(label, row);
    title->setFixedWidth(kLabelWidth);
    layout->addWidget(title);
    // The row takes over the control from whatever parent it had, and deletes it with itself.
    control->setParent(row);
    layout->addWidget(control, 1);
    return row;
}

// A field and its "Choose…" button.
QWidget* fieldWithButton(QLineEdit* field, QPushButton* button, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    field->setParent(row);
    button->setParent(row);
    layout->addWidget(field, 1);
    layout->addWidget(button);
    return row;
}


Segments makeSegments(const std::vector<std::pair<QString, std::string>>& titles, QWidget* parent)
{
    Segments segments;
    segments.widget = new QWidget(parent);
    auto* layout = new QHBoxLayout(segments.widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The chosen segment in the accent colour, in either appearance.
    segments.widget->setStyleSheet(
        "QToolButton { padding: 3px 8px; } "
        "QToolButton:checked { background: palette(highlight); color: palette(highlighted-text); }");
    segments.group = new QButtonGroup(segments.widget);
    // Checking one segment releases the others. None is checked here, so the strip starts with no
    // choice until the caller sets one.
    segments.group->setExclusive(true);
    int id = 0;
    for (const auto& [title, symbol] : titles) {
        auto* button = new QToolButton(segments.widget);
        button->setText(title);
        button->setCheckable(true);
        button->setToolButtonStyle(symbol.empty() ? Qt::ToolButtonTextOnly : Qt::ToolButtonTextBesideIcon);
        if (!symbol.empty()) button->setIcon(ui::symbolIcon(symbol));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Ids count up from 0 in the order of `titles`, so the group's id is also the index into
        // `buttons`.
        segments.group->addButton(button, id++);
        layout->addWidget(button, 1);
        segments.buttons.push_back(button);
    }
    return segments;
}

QIcon guestIcon(const std::string& name)
{
    if (auto image = guestIconSmallImage(name)) return QIcon(QPixmap::fromImage(*image));
    return {};
}

// The combo box's items again when they differ from those it shows.
void setComboItems(QComboBox* combo, const std::vector<ComboItem>& items)
{
    // kind: 0 item, 1 header, 2 divider
    QStringList signature;
    // The signature covers kind, title, value and tooltip, joined by control characters so that
    // neighbouring fields can't run together. The icon isn't in it, so a change of icon alone
    // leaves the items as they are.
    for (const auto& [kind, title, value, icon, tip] : items)
        signature << QString::number(kind) + title + "\x1f" + value + "\x1f" + tip;
    const QString joined = signature.join("\x1e");
    // The list is left alone when nothing changed, which also keeps the selection. A combo never
    // filled has an empty signature, as an empty list does, hence the count.
    if (combo->property("itemsSignature").toString() == joined && combo->count() > 0) return;
    QSignalBlocker block(combo);
    combo->clear();
    for (const auto& [kind, title, value, icon, tip] : items) {
        if (kind == 2) {
            combo->insertSeparator(combo->count());
            continue;
        }
        // A header is added without a value, so its data is an invalid QVariant, while an item
        // whose value is "" holds a valid empty string. selectComboValue() relies on that
        // difference.
        if (kind == 1)
            combo->addItem(icon, title);
        else
            combo->addItem(icon, title, value);
        const int index = combo->count() - 1;
        if (kind == 1) {
            if (auto* model = qobject_cast<QStandardItemModel*>(combo->model())) {
                QStandardItem* item = model->item(index);
                item->setFlags(item->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled));
                QFont font = item->font();
                font.setBold(true);
                item->setFont(font);
            }
        }
        if (!tip.isEmpty()) combo->setItemData(index, tip, Qt::ToolTipRole);
    }
    combo->setProperty("itemsSignature", joined);
}

void selectComboValue(QComboBox* combo, const QString& value)
{
    QSignalBlocker block(combo);
    // Only an item the user can choose is a selection: a group's header
    // carries no value of its own, and "Image File or URL…" is the empty one.
    const auto* model = qobject_cast<const QStandardItemModel*>(combo->model());
    int index = -1;
    // Stops at the first match, and with none leaves -1, which clears the selection. Looking for
    // "" passes over the "Download" header, which isn't selectable, and stops at "Image File or
    // URL…".
    for (int i = 0; i < combo->count() && index < 0; ++i) {
        const QStandardItem* item = model ? model->item(i) : nullptr;
        if (item && !(item->flags() & Qt::ItemIsSelectable)) continue;
        const QVariant data = combo->itemData(i);
        if (data.isValid() && data.toString() == value) index = i;
    }
    combo->setCurrentIndex(index);
}

void setText(QLineEdit* field, const std::string& text)
{
    // Setting the same text again would move the cursor to the end, which would disturb someone
    // typing in the field.
    if (field->text() == qs(text)) return;
    QSignalBlocker block(field);
    field->setText(qs(text));
}

void setPlainText(QPlainTextEdit* field, const std::string& text)
{
    if (field->toPlainText() == qs(text)) return;
    QSignalBlocker block(field);
    field->setPlainText(qs(text));
}

void setChecked(QAbstractButton* button, bool checked)
{
    // Qt won't uncheck the checked button of an exclusive group, so a segment strip is changed by
    // checking the new segment.
    if (button->isChecked() == checked) return;
    QSignalBlocker block(button);
    button->setChecked(checked);
}

}  // namespace corvane::app::sheet_controls
