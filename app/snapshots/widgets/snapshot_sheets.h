// The new-snapshot and revert sheets: window-modal dialogs that read the
// library as they are shown and hand their work to it.
#pragma once

#include <memory>

#include <QDialog>

#include "app/snapshots/snapshot_browser_model.h"

class QButtonGroup;
class QFormLayout;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

namespace corvane::app {

class VMLibrary;
class RefreshBridge;
class CapsuleBadge;
class SegmentedControl;

class NewSnapshotSheet : public QDialog {
public:
    // The library is held by reference, so it must outlive the sheet. The VM ID is copied into a
    // const member, which ties one sheet to one VM for its whole life.
    NewSnapshotSheet(VMLibrary& library, UUID vmID, QWidget* parent);
    // Defined out of line because RefreshBridge is only declared here, and deleting it through the
    // unique_ptr needs its full definition.
    ~NewSnapshotSheet() override;

    // Hands out a reference to the sheet's own member, so copy the result to keep it longer than
    // the sheet.
    const NewSnapshotSheetModel& shown() const { return shown_; }
    bool isTakingSnapshot() const { return taking_; }
    void takeSnapshot();
    // Refused while the snapshot is taken.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refresh();
    NewSnapshotSheetInputs inputs() const;

    VMLibrary& library_;
    const UUID vmID_;
    SnapshotCaptureMode captureMode_ = SnapshotCaptureMode::diskAndMemory;
    bool taking_ = false;
    NewSnapshotSheetModel shown_;
    std::size_t observer_ = 0;
    std::unique_ptr<RefreshBridge> bridge_;
    // A shared flag rather than a plain bool, so whoever holds a copy can still read it after the
    // sheet is destroyed.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    CapsuleBadge* badge_ = nullptr;
    QLabel* description_ = nullptr;
    QWidget* warning_ = nullptr;
    QLineEdit* name_ = nullptr;
    QPlainTextEdit* notes_ = nullptr;
    QFormLayout* form_ = nullptr;
    QWidget* modeRow_ = nullptr;
    SegmentedControl* mode_ = nullptr;
    QWidget* progress_ = nullptr;
    QLabel* progressText_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* take_ = nullptr;
};

class RevertSnapshotSheet : public QDialog {
public:
    RevertSnapshotSheet(VMLibrary& library, runtime::Snapshot snapshot, QWidget* parent);
    ~RevertSnapshotSheet() override;

    const RevertSheetModel& shown() const { return shown_; }
    void setResume(bool resume);
    void setTakeSafetyFirst(bool take);
    void revert();

private:
    void refresh();

    VMLibrary& library_;
    // A const copy taken by value, so changes to the library's list of snapshots don't alter what
    // this sheet refers to.
    const runtime::Snapshot snapshot_;
    // Both choices start on: resume afterwards, and take a safety snapshot first.
    bool resume_ = true;
    bool takeSafetyFirst_ = true;
    RevertSheetModel shown_;
    std::size_t observer_ = 0;
    std::unique_ptr<RefreshBridge> bridge_;
    QWidget* notesBox_ = nullptr;
    QVBoxLayout* notes_ = nullptr;
    QRadioButton* resumeChoice_ = nullptr;
    QRadioButton* powerOffChoice_ = nullptr;
    QCheckBox* safety_ = nullptr;
};

}  // namespace corvane::app
