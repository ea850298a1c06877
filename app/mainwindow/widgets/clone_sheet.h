// The clone sheet: the new item's name and, with two or more storage
// locations, where it goes; a full clone, a linked clone or a VM from a
// template. A window-modal sheet on the sheet host; its primary button closes
// it and starts the library's copy.
#pragma once

#include <QDialog>

#include "app/mainwindow/vm_list_model.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace corvane::app {

class CloneSheet : public QDialog {
public:
    // Built from the presets and the source record held now; later changes
    // of the library's copy don't reach it.
    CloneSheet(VMLibrary& library, VMListSheetState presets, QWidget* parent);

    const CloneSheetContent& content() const { return content_; }
    QLineEdit* nameField() const { return name_; }
    QComboBox* locationPicker() const { return picker_; }
    QPushButton* primaryButton() const { return primary_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    void submit();

    VMLibrary& library_;
    VMListSheetState state_;
    CloneSheetContent content_;
    QLineEdit* name_ = nullptr;
    QComboBox* picker_ = nullptr;
    QPushButton* primary_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// Opens the sheet for the presets (their `cloneSource` set) on `window`.
CloneSheet* presentCloneSheet(VMLibrary& library, const VMListSheetState& presets, QWidget* window);

}  // namespace corvane::app
