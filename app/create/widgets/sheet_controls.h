// The controls the New Virtual Machine sheet's sources share: labelled
// rows, segment strips, combo boxes filled from item lists, and writes to a
// control that don't echo back to the model. Private to this folder.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <QButtonGroup>
#include <QIcon>
#include <QString>

#include "app/create/widgets/create_vm_sheet.h"

class QAbstractButton;
class QFrame;
class QLabel;

namespace corvane::app::sheet_controls {

QString qs(std::string_view text);
std::string str(const QString& text);

// A row of a label and its control.
QWidget* labelledRow(const QString& label, QWidget* control, QWidget* parent);
// A field and its "Choose…" button.
QWidget* fieldWithButton(QLineEdit* field, QPushButton* button, QWidget* parent);

// A checkable segment strip; one segment is down at a time.
struct Segments {
    QWidget* widget = nullptr;
    QButtonGroup* group = nullptr;
    std::vector<QToolButton*> buttons;
};
Segments makeSegments(const std::vector<std::pair<QString, std::string>>& titles, QWidget* parent);

QIcon guestIcon(const std::string& name);

// kind (0 an item, 1 a header, 2 a divider), title, value, icon, tooltip.
using ComboItem = std::tuple<int, QString, QString, QIcon, QString>;
// The items again only when they differ from those shown.
void setComboItems(QComboBox* combo, const std::vector<ComboItem>& items);
void selectComboValue(QComboBox* combo, const QString& value);
void setText(QLineEdit* field, const std::string& text);
void setPlainText(QPlainTextEdit* field, const std::string& text);
void setChecked(QAbstractButton* button, bool checked);

}  // namespace corvane::app::sheet_controls

namespace corvane::app {

struct CreateVMSheet::Section {
    std::string name;
    QWidget* container = nullptr;
    QFrame* frame = nullptr;
    QVBoxLayout* body = nullptr;
    QLabel* header = nullptr;
    QLabel* footer = nullptr;
};

}  // namespace corvane::app
