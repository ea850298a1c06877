// The card of a Linux development VM: its set-up state, account, containers,
// shared folders, Rosetta, the tarn commands with their copy buttons, and the
// action bar. The card keeps only view state (the log shown, the running
// action's text, the last outcome); everything else follows the record.
#pragma once

#include <memory>

#include <QWidget>

#include "app/detail/dev_vm_card.h"

class QVBoxLayout;

namespace corvane::app {

class DevVMCard : public QWidget {
public:
    DevVMCard(VMLibrary& library, LibraryRecord record, QWidget* parent = nullptr);
    ~DevVMCard() override;
    void setRecord(LibraryRecord record);
    // For tests: the action state and the log toggle as the buttons leave them.
    const DevCardActionState& actionState() const { return *actions_; }
    void setActionStateForTesting(DevCardActionState state);
    bool showsLog() const { return showLog_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void rebuild();
    void press(const std::string& title);

    VMLibrary& library_;
    LibraryRecord record_;
    bool showLog_ = false;
    std::shared_ptr<DevCardActionState> actions_;
    std::shared_ptr<bool> alive_;
    QVBoxLayout* rows_ = nullptr;
};

}  // namespace corvane::app
